#pragma once
// The files that carry the person's secrets, for routes that read files by
// a path from outside to refuse: the person's own (PersonHome::secret_files),
// and below the roles' folders in `data_dir` each role's state file
// (cli/.claude.json, with the person's key), and what each generation
// writes from the person's (settings.json, opencode.json) or the CLI wrote
// in place of the login link (.credentials.json). A role's login link
// leads to the person's file, which is covered itself.
//
// Files are compared by device and inode, looked up afresh at every check:
// a generation written after start-up is covered. A check costs a few
// stat calls per role and generation. Safe from any number of threads.

#include <sys/stat.h>

#include <string>

#include "service/configgen/person_home.h"

namespace orbana::configgen {

class SecretFiles {
 public:
  SecretFiles(PersonHome person, std::string data_dir);

  bool covers(const struct stat& st) const;

 private:
  PersonHome person_;
  std::string data_dir_;
};

}  // namespace orbana::configgen
