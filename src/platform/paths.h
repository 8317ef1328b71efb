#pragma once
// Path texts, handled purely as text (no file system access), under the two
// rule sets the server knows: Windows paths (both "/" and "\" separate,
// drive names such as "C:") and POSIX paths ("/" alone separates). The
// server uses the rules of the machine it runs on, `native`; the other set
// is kept whole so the folder browser behaves the same wherever it runs.
//
// Cleaning is lexical: "." elements go, ".." removes the element before it
// (and at the root of a rooted path is dropped), runs of separators become
// one, no trailing separator remains except in a root; an empty path is ".".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::platform {

namespace winpath {

inline constexpr char kSeparator = '\\';
inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// The drive name that opens the path ("C:"), else empty.
std::string_view volume(std::string_view path);
// Every separator becomes "\"; a bare drive name cleans to its current
// folder ("C:" -> "C:."); "C:\" stays a root.
std::string clean(std::string_view path);
// One separator between the two, then cleaned; an empty side is left out.
std::string join(std::string_view a, std::string_view b);
// Everything before the last element, cleaned; a drive root is its own
// parent ("C:\" -> "C:\"), a bare name's parent is ".".
std::string parent(std::string_view path);
// From the last dot of the last element (after the last "/" or "\") to the
// end, dot included; empty when that element has no dot.
std::string_view ext(std::string_view path);

}  // namespace winpath

namespace posixpath {

inline constexpr char kSeparator = '/';
inline bool is_separator(char c) { return c == '/'; }

// POSIX paths have no drive names.
inline std::string_view volume(std::string_view) { return {}; }
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
// "/" is its own parent.
std::string parent(std::string_view path);
std::string_view ext(std::string_view path);

}  // namespace posixpath

#ifdef _WIN32
namespace native = winpath;
#else
namespace native = posixpath;
#endif

// The drive names ("A:" .. "Z:", no separator) for which `exists` answers
// true, in letter order.
std::vector<std::string> probe_drive_letters(const std::function<bool(std::string_view drive)>& exists);

// The roots a folder picker starts from on this machine. Windows: the
// drive letters that answer a status query. POSIX: "/" and then every mount
// point of a block device (a real disk) listed in /proc/self/mounts that is
// a readable folder, sorted and without repeats. None at all: the error
// "未找到可用驱动器".
Result<std::vector<std::string>> list_drives();

}  // namespace orbana::platform
