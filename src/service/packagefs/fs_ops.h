#pragma once
// File-system steps shared by the zip and copy helpers: folders made
// without following symbolic links, whole writes, sorted listings.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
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

// One open folder of a walk down and back up a tree, so a walk of any
// depth holds one descriptor. Going down takes a child the caller opened
// (without following a link); going up opens ".." and checks it is the
// very folder the walk came down from, so a folder moved while the walk
// is below it fails the walk instead of leading it somewhere else. Keeps
// the identity (device, inode) of each folder above the current one.
class FolderCursor {
 public:
  explicit FolderCursor(platform::UniqueFd top) : fd_(std::move(top)) {}
  int fd() const { return fd_.get(); }
  std::size_t depth() const { return above_.size(); }
  // `shown` names the current folder in error texts.
  Status down(platform::UniqueFd child, const std::string& shown);
  Status up(const std::string& shown);

 private:
  platform::UniqueFd fd_;
  std::vector<std::pair<dev_t, ino_t>> above_;
};

}  // namespace orbana::packagefs::detail
