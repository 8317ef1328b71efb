#pragma once
// What routes that read files by a path from outside refuse of the CLIs'
// own: their homes, as folders, the person's and every role's. A CLI keeps
// in them its logins, its state file and the backups it makes of it, the
// person's settings and keys, and its session transcripts (whatever the
// model repeated, unmasked), so nothing below them is answered:
//
//   - the Claude CLI's configuration folder (~/.claude, or the
//     CLAUDE_CONFIG_DIR the server was started with), with backups/ and
//     projects/ in it;
//   - its state file (~/.claude.json) and every file beside it whose name
//     begins so (its backups, its temporary and lock files);
//   - OpenCode's configuration, data and state folders (~/.config/opencode,
//     ~/.local/share/opencode with its login store auth.json and its
//     sessions, ~/.local/state/opencode, or their XDG_* places);
//   - the roles' root (agent_config.data_dir): every role's folder, the
//     generations it names, and what each role's CLI wrote there.
//
// A file is placed by its resolved path: it is below one of those folders
// when one of its path's folders is that folder (compared by device and
// inode, so another spelling of the path, a link to the folder or a bind
// mount of it is the same). The person's files that hold a secret are also
// compared by device and inode themselves, so a hard link to one elsewhere
// is refused too. A check costs a few stat calls for the folders and one
// per folder of the path, whatever the number of roles; paths are looked
// up afresh at every check, so a folder made after start-up is covered.
// Safe from any number of threads.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/configgen/person_home.h"

namespace orbana::configgen {

class SecretFiles {
 public:
  SecretFiles(PersonHome person, std::string data_dir);

  // Whether the file `st` describes, found at `resolved` (absolute, with no
  // link in it), is one the file routes refuse.
  bool covers(const struct stat& st, const std::string& resolved) const;

 private:
  PersonHome person_;
  std::vector<std::string> folders_;
};

}  // namespace orbana::configgen
