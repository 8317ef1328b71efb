/*
 * Lets one process per folder own a file lock and passes the arguments of later starts to it over
 * a unix socket. acquire() decides by the lock alone: the winner replaces the socket file and
 * listens, the loser sends one line of JSON through hand_over() and gets nullptr. serve() then
 * reads such lines on its own thread until the destructor wakes it through an eventfd. The lock is
 * taken before the socket is touched and released after the socket is gone, so two instances do
 * not disturb each other's socket file.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/json.h"

namespace orbana::installer::shell {

namespace {

// Refuses a path that does not fit with its closing zero: with a 108-byte sun_path, 107 characters
// are the longest accepted.
bool fill_address(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends the start's arguments to the running instance; a running instance
// that does not answer within about two seconds gets nothing.
void hand_over(const std::string& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return;
  std::error_code ec;
  // The error_code form keeps a deleted working folder from throwing; `cwd` is then sent empty.
  Json msg{{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  const std::string text = dump_json(msg) + "\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The running instance holds the lock a moment before it listens, so a refused connect may only
  // be early. It is tried again every 50 ms, at most about 40 times, with a new socket each time.
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
      return;
    }
    ::close(fd);
    ::usleep(50 * 1000);
  }
}

}  // namespace

std::string SingleInstance::runtime_dir(const std::string& app_data_dir) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // An unset or empty variable, or one that names no folder, falls back to the app data folder.
  if (run && *run && std::filesystem::is_directory(run)) return run;
  return app_data_dir;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& dir, const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string base = dir + "/" + kAppIdentifier;
  int lock_fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a lock file the program still starts, as an instance with no descriptors: serve()
  // returns at once and the destructor closes nothing.
  if (lock_fd < 0) return std::unique_ptr<SingleInstance>(new SingleInstance(-1, -1, -1, {}));
  // LOCK_NB makes a second start fail here at once instead of waiting for the first to end.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    hand_over(base + ".sock", args);
    return nullptr;
  }
  // We hold the lock, so a socket file left behind is stale.
  const std::string socket_path = base + ".sock";
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  if (listen_fd >= 0 && (!fill_address(socket_path, addr) ||
                         ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                         ::listen(listen_fd, 8) != 0)) {
    ::close(listen_fd);
    // The lock is kept even when listening fails, so later starts still get nullptr, but their
    // arguments go nowhere.
    listen_fd = -1;
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, wake_fd, socket_path));
}

// Takes over the three descriptors, which the destructor closes; -1 marks one that is absent.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(wake_fd), socket_path_(std::move(socket_path)) {}

// The thread is joined before its descriptors are closed, because it polls them. The lock goes
// last: released earlier, a new start could bind its socket and have it unlinked here.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // An eventfd takes writes of exactly eight bytes.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Call it at most once, since assigning to a std::thread that is still running ends the program.
void SingleInstance::serve(std::function<void(Handover)> on_handover) {
  if (listen_fd_ < 0 || wake_fd_ < 0) return;
  thread_ = std::thread([this, cb = std::move(on_handover)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a shutdown does not wait for further connections.
      if (fds[1].revents) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The sender writes one short line and closes; read it with a bound.
      std::string text;
      char buf[4096];
      pollfd pc{c, POLLIN, 0};
      // Stops at end of input, after a second of silence, or once 65536 bytes are in; the last
      // read can take the text to 69631 bytes at most.
      while (text.size() < 65536 && ::poll(&pc, 1, 1000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      Handover h;
      // Text that does not parse leaves the handover empty, but the callback still runs, so the
      // start itself is reported.
      if (auto j = parse_json(text); j && j->is_object()) {
        if (auto a = j->find("args"); a != j->end() && a->is_array()) {
          for (const auto& s : *a) {
            if (s.is_string()) h.args.push_back(s.get<std::string>());
          }
        }
        if (auto d = j->find("cwd"); d != j->end() && d->is_string()) h.cwd = d->get<std::string>();
      }
      // Runs on this thread, so a slow callback delays the next connection and also the join in
      // the destructor.
      cb(std::move(h));
    }
  });
}

}  // namespace orbana::installer::shell
