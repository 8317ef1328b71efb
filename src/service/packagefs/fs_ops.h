#pragma once
// File-system steps shared by the zip and copy helpers: folders made
// without following symbolic links, whole writes, sorted listings.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pipe.h"

namespace orbana::packagefs::detail {

// Opens the folder `root` (made with its parents, 0755, when missing), then
// walks `rel` ("a/b/c", clean, no "." or ".." parts, may be empty) below
// it, making each missing folder 0755 and refusing any part that is a
// symbolic link or not a folder. Returns the last folder, open.
Result<platform::UniqueFd> open_dirs(const std::string& root, std::string_view rel);

// Creates or truncates `name` in the folder `dir`, read-write, 0666 before
// the umask; a symbolic link in its place is refused.
Result<platform::UniqueFd> create_file_at(int dir, const std::string& name, const std::string& shown_path);

Status write_all(int fd, std::string_view data, const std::string& shown_path);

struct DirEntry {
  std::string name;
  struct stat st;  // lstat: a link is described as a link
};
// The entries of `dir` but "." and "..", in ascending byte order of name.
Result<std::vector<DirEntry>> list_dir(const std::string& dir);
// The same for the open folder `dir` (left open and unmoved); `shown` names
// it in error texts.
Result<std::vector<DirEntry>> list_dir_at(int dir, const std::string& shown);

}  // namespace orbana::packagefs::detail
