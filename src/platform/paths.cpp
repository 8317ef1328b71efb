/*
 * Path text is handled in two halves: a drive name is split off first, and the rest goes through
 * one shared cleaner that is told which bytes separate and which separator to write. Joining and
 * taking a parent reuse that cleaner under both rule sets, while the extension lookup only returns
 * a view into the caller's text. Listing drives is the part that asks the system: it queries drive
 * letters on Windows, and elsewhere reads the mount table and keeps the mount points that are
 * folders.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace orbana::platform {

namespace {

// Cleans the part after the volume name. `is_sep` says which bytes separate,
// `sep` is the one written.
template <class IsSep>
std::string clean_rest(std::string_view rest, IsSep is_sep, char sep) {
  // Must be read up front, because the collected elements no longer show a leading separator. It
  // decides both what becomes of a surplus ".." and whether the result opens with the separator.
  const bool rooted = !rest.empty() && is_sep(rest.front());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    const std::string_view elem = rest.substr(start, i - start);
    // An element is empty only when the text ends in separators, since runs are skipped above;
    // dropping it is what removes a trailing separator.
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be taken back. In "a/../.." the first ".." removes "a", and the
      // second finds nothing and is kept; in "../.." the second must stack on the first instead of
      // cancelling it.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }  // at the root: dropped
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result.push_back(sep);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(sep);
    result.append(out[k]);
  }
  // Reached with nothing for "" or "a/.."; a rooted path already holds its separator here and so
  // never turns into ".".
  if (result.empty()) result = ".";
  return result;
}

// Scans back from the end, so a separator met before any dot ends the search: "a.b/Makefile" gives
// an empty result. The view returned points into the path's own bytes and lasts only as long as
// they do.
template <class IsSep>
std::string_view ext_of(std::string_view path, IsSep is_sep) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (is_sep(c)) return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One `sep` between the two, then cleaned by the rule set's `clean`; an
// empty side is left out.
std::string join_with(std::string_view a, std::string_view b, char sep, std::string (*clean)(std::string_view)) {
  // Two empty sides give an empty string, not the "." that cleaning an empty text would give.
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string both(a);
  // Added even when a side already has a separator there, since cleaning folds the run:
  // "/srv/proj/" and "/src" become "/srv/proj///src", then "/srv/proj/src".
  both.push_back(sep);
  both.append(b);
  return clean(both);
}

}  // namespace

// ---- Windows ---------------------------------------------------------------

namespace winpath {

std::string_view volume(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && is_letter(path[0])) return path.substr(0, 2);
  return {};
}

std::string clean(std::string_view path) {
  const std::string_view vol = volume(path);
  const std::string_view rest = path.substr(vol.size());
  if (rest.empty()) return vol.empty() ? "." : std::string(vol) + ".";
  // The cleaner never sees the drive name, so no number of ".." elements can remove it, and its
  // letter keeps its case.
  return std::string(vol) + clean_rest(rest, is_separator, kSeparator);
}

std::string join(std::string_view a, std::string_view b) { return join_with(a, b, kSeparator, clean); }

std::string parent(std::string_view path) {
  const std::string_view vol = volume(path);
  const std::string_view rest = path.substr(vol.size());
  // The cut falls just after the last separator, so the separator stays in the head. For "C:\" the
  // head is "\", which makes the root its own parent; for "C:a" the head is empty.
  std::size_t last = rest.size();
  while (last > 0 && !is_separator(rest[last - 1])) --last;
  const std::string_view head = rest.substr(0, last);
  if (head.empty()) return std::string(vol) + ".";
  return std::string(vol) + clean_rest(head, is_separator, kSeparator);
}

std::string_view ext(std::string_view path) { return ext_of(path, is_separator); }

}  // namespace winpath

// ---- POSIX -----------------------------------------------------------------

namespace posixpath {

std::string clean(std::string_view path) { return clean_rest(path, is_separator, kSeparator); }

std::string join(std::string_view a, std::string_view b) { return join_with(a, b, kSeparator, clean); }

std::string parent(std::string_view path) {
  // A trailing separator counts as the end of the folder before it, so "/a/b/" gives "/a/b", not
  // "/a".
  std::size_t last = path.size();
  while (last > 0 && path[last - 1] != kSeparator) --last;
  return clean(path.substr(0, last));
}

std::string_view ext(std::string_view path) { return ext_of(path, is_separator); }

}  // namespace posixpath

// ---- drives ------------------------------------------------------------------

std::vector<std::string> probe_drive_letters(const std::function<bool(std::string_view drive)>& exists) {
  std::vector<std::string> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The braces select the list of characters and give "C:"; with parentheses the letter would be
    // taken as a repeat count.
    const std::string drive{letter, ':'};
    if (exists(drive)) drives.push_back(drive);
  }
  return drives;
}

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// /proc/self/mounts writes space, tab, newline and backslash in a mount
// point as three octal digits after a backslash.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits must still follow the backslash, otherwise it is copied as it stands. For
    // "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> list_drives() {
#ifdef _WIN32
  auto drives = probe_drive_letters([](std::string_view d) {
    struct _stat64 st {};
    return _stat64(std::string(d).c_str(), &st) == 0;
  });
#else
  std::vector<std::string> drives;
  if (is_folder("/")) drives.push_back("/");
  std::vector<std::string> mounts;
  // If the table cannot be opened the loop simply does not run, and "/" is still listed.
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    if (!device.starts_with("/dev/")) continue;  // proc, tmpfs, overlays and the like are no disks
    // Decoded only after the line was split at blanks; done earlier, a space in the mount point
    // would cut it in two.
    std::string point = unescape_mount_field(mount_point);
    if (point != "/" && is_folder(point)) mounts.push_back(std::move(point));
  }
  // unique() removes only neighbours that are equal, so the sort has to come first. "/" is kept
  // out of this list so that it stays at the front.
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  drives.insert(drives.end(), mounts.begin(), mounts.end());
#endif
  if (drives.empty()) return fail(ErrorKind::NotFound, "未找到可用驱动器");
  return drives;
}

}  // namespace orbana::platform
