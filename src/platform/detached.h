#pragma once
// A child that is meant to outlive whoever started it: the launcher starts
// the server, and closing the launcher must not end the server.
//
// The child runs in a session of its own (no terminal signals reach it from
// ours), with standard input, output and error on /dev/null and our
// environment. Unlike Process, dropping a DetachedProcess sends no signal:
// a child that still runs goes to the ChildReaper named at its start, which
// reaps it when it exits, so no zombie is left behind while we keep
// running. Until then the unreaped child holds its PID, which is why
// signals through the pidfd never reach a recycled process.
//
//   auto p = spawn_detached({"/opt/o/orbana-server.exe", {"-config", cfg}, "/opt/o"}, reaper);
//   if (!p) return p.error();          // errno text of the failed start
//   p->alive();                        // without waiting
//   p->terminate(10s);                 // SIGTERM, then SIGKILL after the grace
//
// Methods are not safe to call from several threads at once; callers that
// share a DetachedProcess guard it with their own lock.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/child_reaper.h"

namespace orbana::platform {

struct DetachedSpec {
  // Looked up on PATH when it holds no "/".
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  std::string working_dir;        // empty: ours
};

class DetachedProcess {
 public:
  DetachedProcess() = default;
  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  // Leaves the child running; the reaper collects it when it ends.
  ~DetachedProcess();

  pid_t pid() const { return pid_; }
  // Not yet exited. False for an empty handle.
  bool alive() const;
  // Sends `sig` to the child alone; an exited child is no error.
  Status signal(int sig);
  // SIGTERM, up to `grace` for it to exit, then SIGKILL; returns once the
  // child has exited. The child is reaped here.
  Status terminate(std::chrono::milliseconds grace);
  // Lets go of the child without signalling it (what the destructor does).
  void release();

 private:
  friend struct DetachedStart spawn_detached_errno(const DetachedSpec&, ChildReaper&);
  DetachedProcess(pid_t pid, int pidfd, ChildReaper* reaper) : pid_(pid), pidfd_(pidfd), reaper_(reaper) {}
  bool wait_exit(std::chrono::milliseconds timeout) const;
  static bool wait_exit_fd(int fd, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  ChildReaper* reaper_ = nullptr;
};

// A program that cannot be found or started is an error here (Unavailable,
// the errno text), not a child that exits 127; nothing is left running
// then. `reaper` takes the child should its handle be dropped while it
// runs, and must outlive the handle.
Result<DetachedProcess> spawn_detached(const DetachedSpec& launch, ChildReaper& reaper);

// The same start for callers that need the errno of a failure (`error`,
// 0 on success).
struct DetachedStart {
  DetachedProcess process;
  int error = 0;
};
DetachedStart spawn_detached_errno(const DetachedSpec& launch, ChildReaper& reaper);

}  // namespace orbana::platform
