/*
 * Starts a program in a session of its own and pairs its PID with a pidfd in a handle, which polls
 * that pidfd for the exit and signals through it. A child is reaped once: by terminate(), by
 * release() if it has already exited, or otherwise by the reaper that release() hands it to. A
 * pid_ of -1 marks an empty handle, and the code that gives a child up sets it.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace orbana::platform {

namespace {

int pidfd_open_(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Waits for the exit and reaps it, then closes the pidfd.
void reap(pid_t pid, int fd) {
  siginfo_t info{};
  // Only an interrupted wait is repeated; another error, such as ECHILD, ends the loop.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), reaper_(other.reaper_) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  // Without this check a self-move would release the child and leave the handle empty.
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaper_ = other.reaper_;
  }
  return *this;
}

DetachedProcess::~DetachedProcess() { release(); }

void DetachedProcess::release() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  const int fd = pidfd_;
  // Emptied before the child is handed on, so a second release() does nothing.
  pid_ = -1;
  pidfd_ = -1;
  if (wait_exit_fd(fd, std::chrono::milliseconds(0))) {
    reap(pid, fd);
  } else {
    // The reaper takes over the pidfd here, while reap() closes it in the other branch.
    reaper_->adopt(pid, UniqueFd(fd));
  }
}

bool DetachedProcess::wait_exit_fd(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // A pidfd turns readable when its process exits. A timeout of 0 only looks, -1 waits without
    // limit.
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool DetachedProcess::wait_exit(std::chrono::milliseconds timeout) const { return wait_exit_fd(pidfd_, timeout); }

// The pid_ test must stay: poll() skips a negative descriptor and reports nothing ready, which
// would make an empty handle look alive.
bool DetachedProcess::alive() const { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

Status DetachedProcess::signal(int sig) {
  if (pid_ <= 0) return {};
  // ESRCH counts as success so that terminate() still goes on to reap a child that is already
  // gone.
  if (pidfd_signal(pidfd_, sig) < 0 && errno != ESRCH) return fail(ErrorKind::Unavailable, std::strerror(errno));
  return {};
}

Status DetachedProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return {};
  if (auto s = signal(SIGTERM); !s) return s;
  if (!wait_exit(grace)) {
    if (auto s = signal(SIGKILL); !s) return s;
    wait_exit(std::chrono::milliseconds(-1));
  }
  // reap() closes the pidfd and frees the PID, so both fields are cleared before the destructor
  // could use them again.
  reap(pid_, pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  return {};
}

DetachedStart spawn_detached_errno(const DetachedSpec& launch, ChildReaper& reaper) {
  DetachedStart out;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!launch.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.working_dir.c_str());
  // A blocked mask and ignored signals survive exec; without this reset the child could start with
  // SIGTERM blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_default;
  sigfillset(&all_default);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool search = launch.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, launch.program.c_str(), &fa, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, launch.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself.
  if (rc != 0) {
    out.error = rc;
    return out;
  }
  const int fd = pidfd_open_(pid);
  if (fd < 0) {
    // Without a pidfd the child cannot be watched safely, so the start
    // fails as a whole. Until it is reaped, its PID is still ours to signal.
    out.error = errno;
    ::kill(pid, SIGKILL);
    // No handle or reaper knows this child yet, so it is reaped here or it would stay a zombie.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return out;
  }
  out.process = DetachedProcess(pid, fd, &reaper);
  return out;
}

Result<DetachedProcess> spawn_detached(const DetachedSpec& launch, ChildReaper& reaper) {
  auto s = spawn_detached_errno(launch, reaper);
  if (s.error != 0) return fail(ErrorKind::Unavailable, std::strerror(s.error));
  return std::move(s.process);
}

}  // namespace orbana::platform
