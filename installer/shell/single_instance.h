#pragma once
// One running installer per user, keyed "com.orbana.installer": an flock on
// <dir>/com.orbana.installer.lock and a unix socket
// <dir>/com.orbana.installer.sock, dir being $XDG_RUNTIME_DIR or else the
// app data folder. Both descriptors are O_CLOEXEC, so a server the
// installer starts never holds the lock after the installer ends.
//
//   auto inst = SingleInstance::acquire(dir);
//   if (!inst) return 0;            // handed over to the running one
//   inst->serve([](Handover h) { ...focus the window... });

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orbana::installer::shell {

inline constexpr const char* kAppIdentifier = "com.orbana.installer";

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // The folder for the lock and the socket.
  static std::string runtime_dir(const std::string& app_data_dir);

  // Takes the lock and listens, or, when another instance holds it, sends
  // it `args` and the working folder and returns nullptr.
  static std::unique_ptr<SingleInstance> acquire(const std::string& dir, const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Calls `on_handover` on a thread of its own for each later start.
  void serve(std::function<void(Handover)> on_handover);

 private:
  SingleInstance(int lock_fd, int listen_fd, int wake_fd, std::string socket_path);

  int lock_fd_;
  int listen_fd_;
  int wake_fd_;  // eventfd that ends serve()'s thread
  std::string socket_path_;
  std::thread thread_;
};

}  // namespace orbana::installer::shell
