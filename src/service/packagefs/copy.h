#pragma once
// Copies between catalogue folders and package staging folders, and into
// folders that others can change (a project's configuration folder).
//
//   auto warn = [&](const std::string& path, std::string_view why) { log->warn(...); };
//   if (auto st = packagefs::copy_dir(skills + "/" + name, staging + "/skills/" + name, warn); !st) ...
//   if (auto st = packagefs::copy_file(commands + "/" + name + ".md", staging + "/commands/" + name + ".md"); !st) ...
//   if (auto st = packagefs::copy_dir_into(source, held_fd, shown, warn); !st) ...  // below an open folder
//
// Only regular files and folders are copied. A symbolic link, device, pipe
// or socket inside a copied tree is left out and reported to `on_skip`, so a
// link in a catalogue folder never pulls an outside file into a package; a
// link given as the source itself is refused.
//
// Below the target's top folder every folder and file is reached relative to
// its parent's open descriptor and opened without following a link, so a
// folder swapped for a link while the copy runs fails the copy instead of
// sending the rest of it elsewhere. A link in the target's place is an
// error, not a way out. The walk holds one open folder of each side
// whatever the tree's depth, and climbs back through ".." only to the very
// folder it came down from: a folder moved meanwhile fails the copy.
//
// New folders get 0755 and new files 0666 (both before the umask); a copied
// file then takes its source's permission bits. The first failure ends the
// call, and what was copied before it stays, except a file whose bytes could
// not all be copied: it is removed, so no half file is left. Stateless;
// concurrent calls on different folders are safe.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::packagefs {

// Told of each entry a copy leaves out: its source path and why
// ("symbolic link" or "not a regular file").
using SkipFn = std::function<void(const std::string& path, std::string_view why)>;

struct CopyOptions {
  // Flush each copied file to stable storage before closing it; a failed
  // flush fails the copy and leaves the file.
  bool sync_files = false;
};

// Copies the tree at `source` into `target` (made with its parents when
// missing; files already there are overwritten, others left). A missing
// source returns the file-information failure; a source that is not a
// folder (a link to one included) fails with "源路径不是目录".
Status copy_dir(const std::string& source, const std::string& target, const SkipFn& on_skip = {},
                CopyOptions options = {});

// As copy_dir, into the open folder `target_dir` (the caller keeps it);
// `shown_target` names it in error texts only.
Status copy_dir_into(const std::string& source, int target_dir, const std::string& shown_target,
                     const SkipFn& on_skip = {}, CopyOptions options = {});

// Copies one file, making the target's parent folders. A folder as source
// fails with "源路径是目录", a link or special file with "源路径不是普通文件";
// other failures carry the cause's own text.
Status copy_file(const std::string& source, const std::string& target, CopyOptions options = {});

// Removes the entry `name` of the open folder `parent` with everything
// below it. Every step is relative to an open folder and no link is
// followed: a link, wherever it stands, is removed itself. A missing entry
// is no failure. One folder is open at a time, at any depth, and a folder
// moved while the walk is below it fails the call. `shown` names the entry
// in error texts.
Status remove_tree_at(int parent, const std::string& name, const std::string& shown);

}  // namespace orbana::packagefs
