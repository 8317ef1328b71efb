#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cancel_watch.h"

extern char** environ;

namespace orbana::platform {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string ExitStatus::to_string() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string out = "signal: ";
  const char* desc = sigdescr_np(signal);
  if (desc != nullptr) {
    std::string d(desc);
    if (!d.empty()) d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
    out += d;
  } else {
    out += std::to_string(signal);
  }
  if (core_dumped) out += " (core dumped)";
  return out;
}

// ---- the leader, as seen through its pidfd -------------------------------

struct Process::Child {
  pid_t pid = -1;
  UniqueFd pidfd;

  std::mutex mu;  // orders signals against the final reap
  bool reaped = false;
  std::optional<ExitStatus> status;
  // The group's record in the spawn's ledger; dropped once nothing of the
  // group is left to kill.
  std::unique_ptr<ChildLedger::Entry> record;

  static ExitStatus from_siginfo(const siginfo_t& info) {
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.core_dumped = info.si_code == CLD_DUMPED;
    }
    return st;
  }

  // The status once the leader has exited, without reaping it.
  Result<std::optional<ExitStatus>> peek() {
    std::lock_guard lock(mu);
    if (status) return status;
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0)
        break;
      if (errno != EINTR) return tl::unexpected(errno_error("wait", errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status = from_siginfo(info);
    return status;
  }

  Status signal_group(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return fail(ErrorKind::Unavailable, "kill: process already finished");
    // The unreaped leader holds the group id, so -pid is still our group.
    if (::kill(-pid, sig) != 0 && errno != ESRCH) return tl::unexpected(errno_error("kill", errno));
    return {};
  }

  // Kills what is left of the group and reaps the leader.
  void kill_and_reap() {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    if (!status && info.si_pid != 0) status = from_siginfo(info);
    reaped = true;
    record.reset();
  }

  // Waits for the leader's exit until `deadline` or until `wake_fd` fires;
  // nullopt when it has not exited by then.
  Result<std::optional<ExitStatus>> wait_until(std::optional<MonoTime> deadline, int wake_fd) {
    for (;;) {
      auto st = peek();
      if (!st || *st) return st;
      auto ready = wait_fd(pidfd.get(), POLLIN, wake_fd, deadline);
      if (!ready) return tl::unexpected(ready.error());
      if (*ready != FdReady::Fd) return peek();
    }
  }
};

Process::Process(std::shared_ptr<Child> child, UniqueFd in, UniqueFd out, UniqueFd err)
    : child_(std::move(child)), stdout_(std::move(out)), stderr_(std::move(err)) {
  if (in) stdin_ = std::make_shared<PipeWriter>(std::move(in));
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    child_ = std::move(other.child_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    kill_on_done_ = std::move(other.kill_on_done_);
  }
  return *this;
}

Process::~Process() {
  kill_on_done_.reset();
  if (child_) child_->kill_and_reap();
  if (stdin_) ignore_error(stdin_->close(), "a destructor has nobody to tell, and a closed pipe is what it wants");
}

pid_t Process::pid() const { return child_ ? child_->pid : -1; }

namespace {
tl::unexpected<Error> no_process() { return fail(ErrorKind::Invalid, "no process"); }
}  // namespace

Status Process::write_stdin(std::string_view data) {
  if (!stdin_) return fail(ErrorKind::Invalid, "write: standard input is not piped");
  return stdin_->write_all(data);
}

Status Process::close_stdin() {
  if (!stdin_) return fail(ErrorKind::Invalid, "close: standard input is not piped");
  return stdin_->close();
}

Result<ExitStatus> Process::wait() {
  if (!child_) return no_process();
  auto st = child_->wait_until(std::nullopt, -1);
  if (!st) return tl::unexpected(st.error());
  return **st;
}

Result<std::optional<ExitStatus>> Process::wait_for(milliseconds timeout) {
  if (!child_) return no_process();
  return child_->wait_until(steady_clock::now() + timeout, -1);
}

Result<ExitStatus> Process::wait(const ContextPtr& ctx) {
  if (!child_) return no_process();
  auto watch = CancelWatch::make(ctx);
  if (!watch) return tl::unexpected(watch.error());
  auto st = child_->wait_until(std::nullopt, watch->fd());
  if (!st) return tl::unexpected(st.error());
  if (*st) return **st;
  return tl::unexpected(watch->error());
}

Status Process::kill_group(int sig) {
  if (!child_) return no_process();
  return child_->signal_group(sig);
}

Result<ExitStatus> Process::terminate(milliseconds grace) {
  if (!child_) return no_process();
  if (auto st = child_->signal_group(SIGTERM); !st) return tl::unexpected(st.error());
  auto early = child_->wait_until(steady_clock::now() + grace, -1);
  if (!early) return tl::unexpected(early.error());
  if (auto st = child_->signal_group(SIGKILL); !st) return tl::unexpected(st.error());
  if (*early) return **early;
  return wait();
}

int Process::exit_fd() const { return child_ ? child_->pidfd.get() : -1; }

bool Process::alive() const {
  if (!child_) return false;
  auto st = child_->peek();
  return st && !*st;
}

// ---- starting ------------------------------------------------------------

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> look_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    // Empty and relative entries would find programs in whatever folder the
    // server happens to run in; only absolute entries count.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(ErrorKind::NotFound, "exec: \"" + program + "\": executable file not found in $PATH");
}

class SpawnSetup {
 public:
  SpawnSetup() {
    fa_ok_ = posix_spawn_file_actions_init(&fa_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (fa_ok_) posix_spawn_file_actions_destroy(&fa_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return fa_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* fa() { return &fa_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool fa_ok_ = false, attr_ok_ = false;
};

struct Spawned {
  std::shared_ptr<Process::Child> child;
  UniqueFd in, out, err;
};

// What the vfork child needs, made ready before it runs; it reports a
// failure through `error`, which the parent reads once the child has
// exec'd or exited.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  bool err_to_out = false;
  const char* dir = nullptr;
  pid_t parent = 0;
  volatile int error = 0;
};

// The child of vfork(): until it execs it runs in our memory on our
// suspended thread's stack, so it touches no library or sanitizer state
// and makes its system calls directly. It never returns.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined"))) void exec_in_child(ExecPlan& plan) {
  int err = 0;
  do {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      err = errno;
      break;
    }
    // The server died before the signal was armed: nobody would kill us.
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
    if (::syscall(SYS_setpgid, 0, 0) != 0) {
      err = errno;
      break;
    }
    // The server blocks its stop signals and ignores SIGPIPE; the tool
    // starts with neither (exec resets only caught signals).
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } default_action{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
      }
    }
    unsigned long no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    long null_fd = -1;
    const int from[3] = {plan.in, plan.out, plan.err_to_out ? STDOUT_FILENO : plan.err};
    for (int to = 0; to < 3 && err == 0; ++to) {
      long fd = from[to];
      if (fd < 0) {
        if (null_fd < 0) null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0);
        fd = null_fd;
      }
      if (fd < 0) {
        err = errno;
      } else if (fd == to) {
        // Already in place (a server started without that stream): only
        // the close-on-exec flag must go.
        if (::syscall(SYS_fcntl, fd, F_SETFD, 0) < 0) err = errno;
      } else if (::syscall(SYS_dup3, fd, to, 0) < 0) {
        err = errno;
      }
    }
    if (err != 0) break;
    if (plan.dir != nullptr && ::syscall(SYS_chdir, plan.dir) != 0) {
      err = errno;
      break;
    }
    // Descriptors a library opened without close-on-exec, or that another
    // thread's spawn holds for the moment.
    ::syscall(SYS_close_range, 3, ~0U, 0);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    err = errno;
  } while (false);
  plan.error = err != 0 ? err : EIO;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Starts the child through vfork, for the one thing posix_spawn cannot do
// between fork and exec: arm the parent-death signal. Like posix_spawn, it
// copies no memory and returns once the child has exec'd, or with the
// errno of the step that failed.
Result<pid_t> vfork_exec(ExecPlan& plan) {
  plan.parent = ::getpid();
  plan.error = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) exec_in_child(plan);
  if (pid < 0) return tl::unexpected(errno_error("vfork", errno));
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(errno_error(std::string("fork/exec ") + plan.path, plan.error));
  }
  return pid;
}

Result<pid_t> posix_spawn_child(const ProcessSpec& request, const std::string& path, char* const argv[],
                                char* const env[], const PipeEnds& in, const PipeEnds& out, const PipeEnds& err);

Result<Spawned> start_child(const ProcessSpec& request) {
  if (request.program.empty()) return fail(ErrorKind::Invalid, "exec: no command");
  auto path = look_path(request.program);
  if (!path) return tl::unexpected(path.error());
  if (!request.working_dir.empty()) {
    // Checked here so a missing folder is not reported as a missing program.
    struct stat st {};
    if (::stat(request.working_dir.c_str(), &st) != 0) return tl::unexpected(errno_error("chdir " + request.working_dir, errno));
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(errno_error("chdir " + request.working_dir, ENOTDIR));
  }

  PipeEnds in, out, err;
  auto make = [](PipeEnds& ends) -> Status {
    auto p = make_pipe();
    if (!p) return tl::unexpected(p.error());
    ends = std::move(*p);
    return {};
  };
  if (request.pipe_stdin) {
    if (auto st = make(in); !st) return tl::unexpected(st.error());
  }
  if (request.pipe_stdout) {
    if (auto st = make(out); !st) return tl::unexpected(st.error());
  }
  if (request.pipe_stderr && !request.stderr_to_stdout) {
    if (auto st = make(err); !st) return tl::unexpected(st.error());
  }

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (request.env) {
    envp.reserve(request.env->size() + 1);
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (request.die_with_spawner) {
    ExecPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = env;
    plan.in = in.read.get();
    plan.out = out.write.get();
    plan.err = err.write.get();
    plan.err_to_out = request.stderr_to_stdout;
    plan.dir = request.working_dir.empty() ? nullptr : request.working_dir.c_str();
    auto started = vfork_exec(plan);
    if (!started) return tl::unexpected(started.error());
    pid = *started;
  } else {
    auto spawned = posix_spawn_child(request, *path, argv.data(), env, in, out, err);
    if (!spawned) return tl::unexpected(spawned.error());
    pid = *spawned;
  }

  auto child = std::make_shared<Process::Child>();
  child->pid = pid;
  // Our unreaped child cannot be recycled, so this pidfd is surely it.
  // (Glibc 2.36's <sys/pidfd.h> lacks C linkage guards: ask the kernel.)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(errno_error("pidfd_open", e));
  }
  child->pidfd = UniqueFd(pidfd);
  if (request.ledger != nullptr) {
    // Without its record the child would still run, but a killed server
    // could leave its group behind unseen: refuse it instead.
    auto record = request.ledger->note(pid);
    if (!record) {
      child->kill_and_reap();
      return tl::unexpected(record.error());
    }
    child->record = std::move(*record);
  }
  // The child's ends close here as `in`, `out` and `err` go out of scope.
  return Spawned{std::move(child), std::move(in.write), std::move(out.read), std::move(err.read)};
}

Result<pid_t> posix_spawn_child(const ProcessSpec& request, const std::string& path, char* const argv[],
                                char* const env[], const PipeEnds& in, const PipeEnds& out, const PipeEnds& err) {
  SpawnSetup setup;
  if (!setup.ok()) return fail(ErrorKind::Unavailable, "posix_spawn: cannot initialise attributes");
  auto* fa = setup.fa();
  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (in.read) {
    check(posix_spawn_file_actions_adddup2(fa, in.read.get(), STDIN_FILENO));
  } else {
    check(posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  if (out.write) {
    check(posix_spawn_file_actions_adddup2(fa, out.write.get(), STDOUT_FILENO));
  } else {
    check(posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (request.stderr_to_stdout) {
    check(posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO));
  } else if (err.write) {
    check(posix_spawn_file_actions_adddup2(fa, err.write.get(), STDERR_FILENO));
  } else {
    check(posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (!request.working_dir.empty()) check(posix_spawn_file_actions_addchdir_np(fa, request.working_dir.c_str()));
  // Close-on-exec covers our own descriptors; this also covers any that a
  // library opened without it.
  check(posix_spawn_file_actions_addclosefrom_np(fa, 3));

  // A fresh group, an empty signal mask and default dispositions: the server
  // blocks SIGINT/SIGTERM in its threads and may ignore SIGPIPE, and a child
  // must not inherit either.
  auto* attr = setup.attr();
  check(posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(attr, 0));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(attr, &none));
  check(posix_spawnattr_setsigdefault(attr, &all));
  if (rc != 0) return tl::unexpected(errno_error("posix_spawn setup", rc));

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), fa, attr, argv, env);
  if (rc != 0) return tl::unexpected(errno_error("fork/exec " + path, rc));
  return pid;
}

}  // namespace

Result<Process> spawn(const ProcessSpec& request, const ContextPtr& ctx) {
  if (ctx && ctx->done()) {
    auto watch = CancelWatch::make(ctx);
    if (!watch) return tl::unexpected(watch.error());
    return tl::unexpected(watch->error());
  }
  auto s = start_child(request);
  if (!s) return tl::unexpected(s.error());
  Process proc(std::move(s->child), std::move(s->in), std::move(s->out), std::move(s->err));
  if (ctx) {
    std::weak_ptr<Process::Child> weak = proc.child_;
    proc.kill_on_done_.emplace(ctx->on_done([weak] {
      if (auto child = weak.lock()) ignore_error(child->signal_group(SIGKILL), "a group already reaped needs no kill");
    }));
    // A context that ended between the check above and the subscription.
    if (ctx->done()) ignore_error(proc.kill_group(SIGKILL), "a group already reaped needs no kill");
  }
  return proc;
}

// ---- run to completion ---------------------------------------------------

struct CaptureRun {
  static Result<Capture> run(const ProcessSpec& given, const ContextPtr& ctx, milliseconds timeout,
                             const CaptureOptions& options) {
    auto watch = CancelWatch::make(ctx);
    if (!watch) return tl::unexpected(watch.error());
    if (watch->done()) return tl::unexpected(watch->error());

    ProcessSpec request = given;
    request.pipe_stdin = !options.input.empty();
    request.pipe_stdout = true;
    request.pipe_stderr = !request.stderr_to_stdout;
    auto s = start_child(request);
    if (!s) return tl::unexpected(s.error());
    UniqueFd in = std::move(s->in), out = std::move(s->out), err = std::move(s->err);
    // Owns the group: whatever path we leave by, it is killed and reaped.
    Process proc(s->child, UniqueFd(), UniqueFd(), UniqueFd());
    Process::Child& child = *s->child;

    if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    std::string_view input = options.input;

    Capture cap;
    std::optional<MonoTime> deadline;
    if (timeout > milliseconds::zero()) deadline = steady_clock::now() + timeout;
    std::optional<MonoTime> stop_reading;  // set once the leader is gone or killed
    bool exited = false, killed = false;
    auto read_into = [&](UniqueFd& fd, std::string& buf, bool& truncated) {
      char chunk[64 * 1024];
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      std::size_t room = options.max_output - std::min(options.max_output, buf.size());
      std::size_t got = static_cast<std::size_t>(n);
      if (got > room) truncated = true;
      buf.append(chunk, std::min(got, room));
    };
    auto kill_now = [&](Error why) {
      ignore_error(child.signal_group(SIGKILL), "a group already reaped needs no kill");
      killed = true;
      cap.interrupted = std::move(why);
      stop_reading = steady_clock::now() + options.linger;
    };

    while (out || err || !exited) {
      auto now = steady_clock::now();
      if (stop_reading && now >= *stop_reading) break;
      if (!killed && deadline && now >= *deadline) {
        kill_now(Error(ErrorKind::Deadline, "context deadline exceeded"));
        continue;
      }
      pollfd fds[5];
      nfds_t n = 0;
      // The slot of `fd` in this round, or -1 when it is not watched.
      auto watch_fd = [&](bool wanted, int fd, short events) {
        if (!wanted) return -1;
        fds[n] = {fd, events, 0};
        return static_cast<int>(n++);
      };
      int i_out = watch_fd(bool(out), out.get(), POLLIN);
      int i_err = watch_fd(bool(err), err.get(), POLLIN);
      int i_in = watch_fd(bool(in), in.get(), POLLOUT);
      int i_pid = watch_fd(!exited, child.pidfd.get(), POLLIN);
      int i_ctx = watch_fd(!killed && watch->fd() >= 0, watch->fd(), POLLIN);

      std::optional<MonoTime> until = stop_reading;
      if (!killed && deadline && (!until || *deadline < *until)) until = deadline;
      int wait_ms = -1;
      if (until) {
        wait_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<milliseconds>(*until - now).count()));
      }
      if (::poll(fds, n, wait_ms) < 0) {
        if (errno == EINTR) continue;
        kill_now(errno_error("poll", errno));
        break;
      }
      auto fired = [&](int i) { return i >= 0 && fds[i].revents != 0; };
      if (fired(i_ctx) || (!killed && watch->done())) {
        kill_now(watch->error());
        continue;
      }
      if (fired(i_out)) read_into(out, cap.out, cap.out_truncated);
      if (fired(i_err)) read_into(err, cap.err, cap.err_truncated);
      if (fired(i_in)) {
        ssize_t w = write_no_sigpipe(in.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        // A child that stops reading its input just does not get the rest.
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
      }
      if (fired(i_pid)) {
        auto st = child.peek();
        if (st && *st) {
          exited = true;
          cap.status = **st;
          in.reset();
          if (!stop_reading) stop_reading = steady_clock::now() + options.linger;
        }
      }
    }
    // Descendants still holding the pipes after the linger die with `proc`.
    if (!exited) {
      // Only after the kill: the leader is on its way out.
      ignore_error(child.signal_group(SIGKILL), "the wait below reports how the leader ended");
      auto st = proc.wait();
      if (!st) return tl::unexpected(st.error());
      cap.status = *st;
    }
    return cap;
  }
};

Result<Capture> run_capture(const ProcessSpec& request, const ContextPtr& ctx, milliseconds timeout,
                            const CaptureOptions& options) {
  return CaptureRun::run(request, ctx, timeout, options);
}

bool can_start(const std::string& program) {
  if (program.empty()) return false;
  auto found = look_path(program);
  return found && is_executable_file(*found);
}

}  // namespace orbana::platform
