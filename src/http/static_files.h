#pragma once
// Files from disk as HTTP answers, and the containment rule every path that
// comes from outside goes through.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace orbana::http {

// Resolves `relative` (already percent-decoded) under `root` and refuses
// anything that could leave it:
//   - "/" and "\" both separate components; empty and "." components are
//     dropped, so a leading "/" is harmless;
//   - a ".." component or a NUL byte is refused (Invalid);
//   - every existing component that is a symbolic link must resolve inside
//     the root (a dangling link is refused too, since creating through it
//     would land wherever it points);
//   - components that do not exist yet are appended as written.
// The result is absolute and free of links up to its last existing
// component. A missing root is NotFound.
Result<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view relative);

// Files that routes taking paths from the request must never hand out (the
// key that seals stored secrets, the database), whatever path names them:
// a link, a hard link, /proc/self/fd/N or a bind mount all reach the same
// device and inode, and that identity is what is compared. The paths are
// looked up on every check, so a file made or replaced after start-up (a
// database's -wal file) is covered; a path that does not exist covers
// nothing. Filled once before use, then only read: covers() is safe from
// any number of threads.
class ProtectedFiles {
 public:
  // Adds `file` alone.
  void add(std::string file);
  // Adds an SQLite database with the files SQLite keeps beside it while it
  // runs (-wal, -shm, -journal), which hold its pages too.
  void add_sqlite_database(const std::string& file);
  // Adds every file of the file system mounted at `dir` (compared by
  // device), such as "/proc" with every process's environment and memory.
  void add_file_system(std::string dir);
  // Adds every file `check` says is one of them, by what it is (`st`) or by
  // where it lies (`resolved`), such as every file below a folder; called
  // from any thread.
  using Check = std::function<bool(const struct stat& st, const std::string& resolved)>;
  void add_check(Check check);

  // Whether the file described by `st` (from stat or fstat), found at
  // `resolved` (absolute, with no link in it), is one of them.
  bool covers(const struct stat& st, const std::string& resolved) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> file_systems_;
  std::vector<Check> checks_;
};

// How the web client's own files are answered, beyond the plain file.
struct ServeOptions {
  // How long a browser may keep what it got, sent as Cache-Control with every
  // 200, 206 and 304 answer.
  enum class Caching {
    kUnsaid,     // no Cache-Control: the browser's own heuristics
    kNoCache,    // "no-cache": asked again each time (304 keeps it cheap)
    kImmutable,  // a year, never revalidated: the name changes with the content
  };
  Caching caching = Caching::kUnsaid;
  // Sends "<file>.br" or "<file>.gz" from beside the file, with
  // Content-Encoding, when the request's Accept-Encoding takes that coding
  // (Brotli preferred at equal weight) and the copy is a regular file no
  // older than the file itself; Vary: Accept-Encoding marks every answer.
  // The copy's bytes are the representation: its length, date and ranges.
  bool precompressed = false;
};

// Answers with the file the way a browser expects: Content-Type by
// extension, Last-Modified, If-Modified-Since / If-Unmodified-Since,
// single byte ranges (206; 416 when unsatisfiable; several ranges get the
// whole file), HEAD handled by the server. Refusals follow the usual file
// server texts: a request path with a ".." element is 400 "invalid URL
// path", one ending in "/index.html" is redirected 301 to "./", a missing
// file or anything that is not a regular file is 404 "404 page not found".
// Here and below, only regular files are ever opened, and never in a way
// that waits: a FIFO or a device cannot hold a worker.
void serve_file(const Request& req, Response& resp, const std::filesystem::path& file,
                const ServeOptions& options = {});

// Serves `relative` from `root` when it names a readable regular file
// inside the root, and returns true. Returns false and leaves the response
// untouched for anything else (missing, a folder, outside the root), so the
// caller can answer as if there were no route. Folders are never listed.
bool serve_from_dir(const Request& req, Response& resp, const std::filesystem::path& root,
                    std::string_view relative, const ServeOptions& options = {});

// For routes that take both the root and the relative path from the
// request: serves `relative` under `root` like serve_from_dir, but answers
// a missing file, anything that is not a regular file (a folder, a FIFO, a
// device) or a missing root itself, 404 "404 page not found". A path that
// would leave the root (a ".." element, a link leading out) or that names
// one of the `protected_files` fails Invalid with the response untouched,
// for the caller to refuse in its own words.
Status serve_contained(const Request& req, Response& resp, const std::filesystem::path& root,
                       std::string_view relative, const ProtectedFiles& protected_files);

// The precompressed codings an Accept-Encoding value takes, best first:
// "br" and "gzip" when weighed above zero ("*" stands for any not named),
// Brotli first at equal weight. Empty when it takes neither.
std::vector<std::string_view> accepted_codings(std::string_view accept_encoding);

// "text/css; charset=utf-8" for "site.css"; "" when the extension is unknown.
std::string_view content_type_for(std::string_view filename);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point t);
// Reads the three date forms HTTP allows; nullopt when none fits.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace orbana::http
