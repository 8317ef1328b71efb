#pragma once
// Tells a run, at once and cheaply, that a login store its CLI reads was
// written: replaced by a rename (as a CLI refreshes its login, also over a
// link to the person's), written in place, or made anew. A file that is a
// link is watched where the link points as well, so a refresh by another
// CLI through the same login is seen too.
//
//   LoginWatch watch({home + "/.credentials.json"});
//   ...
//   if (watch.changed()) reread();   // before each line the CLI writes
//
// A CLI writes its new login before it uses it, and the model can repeat a
// token only after that use: asked before each line is read, changed()
// knows of every login a line could hold. One read that finds nothing when
// nothing changed (inotify); where inotify is not to be had, a look at each
// file's status instead.
//
// Not thread-safe: one run's thread asks.

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbana::agent::cli {

class LoginWatch {
 public:
  explicit LoginWatch(const std::vector<std::string>& files);
  ~LoginWatch();
  LoginWatch(const LoginWatch&) = delete;
  LoginWatch& operator=(const LoginWatch&) = delete;

  // Whether any of the files was written, replaced, made or removed since
  // the watch began or was last asked.
  bool changed();

 private:
  struct Watched {
    int wd = -1;
    std::string name;  // the file's name in the folder wd watches
  };
  // What a file's status was when last looked at (without inotify).
  struct Seen {
    std::string path;
    bool here = false;
    ino_t inode = 0;
    long long mtime_ns = 0;
    off_t size = 0;
    bool operator==(const Seen&) const = default;
  };
  void watch(const std::string& path);
  static Seen look(const std::string& path, bool follow);
  std::vector<Seen> looks() const;

  int fd_ = -1;
  std::vector<Watched> watched_;
  std::vector<std::string> files_;
  std::vector<Seen> seen_;  // without inotify only
};

}  // namespace orbana::agent::cli
