/*
 * Finds out what kind of project a folder holds, picks the command that previews it, and runs
 * commands as child processes with their output collected. A run starts in run_with_output, which
 * spawns the child and hands its pipes to a reader thread. That thread, in collect, keeps the tail
 * of both streams, waits for the exit and publishes the result in a State shared with the
 * LocalProcessCmd handle, where callers wait, poll or register a listener under its mutex.
 * Destroying the runner wakes its readers, which kill their process groups and are joined.
 */
#include "service/sandbox/local_runner.h"

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/owned_threads.h"
#include "platform/paths.h"

extern char** environ;

namespace orbana::sandbox {
namespace {

namespace paths = platform::native;

// Folders count as well as files. stat follows symbolic links, so a dangling link counts as
// absent, and so does a path that cannot be reached.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty file gives an empty string, not nullopt: copying nothing sets the fail bit of `s`,
// which is not looked at.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The names of the folder's own entries matching `pattern` (case-sensitive),
// in byte order.
std::vector<std::string> matching(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    // FNM_PERIOD keeps a leading dot from matching a wildcard, so "*.py" skips hidden files such
    // as ".setup.py".
    if (::fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Previews serve the project folder, its .git and .env included: only this
// machine may reach them. Commands whose program picks its own address
// (go run, node, npm start, a Flask script) get no host to pass.
constexpr const char* kLoopback = "127.0.0.1";

// The first script in byte order that mentions a framework wins, and unreadable ones are passed
// over. Within one file Flask is tested before FastAPI, so a script naming both is run as Flask.
// With no match, app.py is assumed, whether or not it exists.
StartCommand python_command(const std::string& dir) {
  for (const auto& name : matching(dir, "*.py")) {
    auto content = read_whole(paths::join(dir, name));
    if (!content) continue;
    if (contains(*content, "flask") || contains(*content, "Flask")) return {"python", {name}, 5000};
    if (contains(*content, "fastapi") || contains(*content, "FastAPI")) {
      // Dropping the three characters of ".py" gives the module name: main.py becomes "main:app",
      // so the script must call its application object `app`.
      return {"uvicorn", {name.substr(0, name.size() - 3) + ":app", "--reload", "--host", kLoopback}, 8000};
    }
  }
  return {"python", {"app.py"}, 5000};
}

// Cutting only past twice the limit means each erase follows at least a limit's worth of new
// bytes, instead of moving the buffer for every chunk. With a limit of 10, 18 bytes plus a chunk
// of 5 make 23, which is cut to the last 10. The buffer may therefore end above the limit, and
// trim_tail must finish the job.
void keep_tail(std::string& buf, std::string_view chunk) {
  buf.append(chunk);
  if (buf.size() > 2 * kOutputTailBytes) buf.erase(0, buf.size() - kOutputTailBytes);
}

void trim_tail(std::string& buf) {
  if (buf.size() > kOutputTailBytes) buf.erase(0, buf.size() - kOutputTailBytes);
}

}  // namespace

// Shared by the handles and the reader thread. `mu` guards the result and the listeners; `pid` is
// set before the thread starts and not changed afterwards, so it is read without the lock.
struct LocalProcessCmd::State {
  platform::Process process;
  pid_t pid = 0;

  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<LocalRunResult> result;
  std::vector<std::function<void(const LocalRunResult&)>> listeners;
};

pid_t LocalProcessCmd::pid() const { return state_->pid; }

// Blocks until collect publishes, which needs both streams ended or the readers stopped. It must
// not be called from the output callback: that runs on the reader thread, which would then wait
// for itself.
LocalRunResult LocalProcessCmd::wait() const {
  std::unique_lock lk(state_->mu);
  state_->done_cv.wait(lk, [&] { return state_->result.has_value(); });
  return *state_->result;
}

std::optional<LocalRunResult> LocalProcessCmd::try_result() const {
  std::lock_guard lk(state_->mu);
  return state_->result;
}

// Runs `fn` once: on the reader thread if the run is still going, or at once on the caller's
// thread if it is over.
void LocalProcessCmd::on_result(std::function<void(const LocalRunResult&)> fn) const {
  std::unique_lock lk(state_->mu);
  if (!state_->result) {
    state_->listeners.push_back(std::move(fn));
    return;
  }
  const LocalRunResult r = *state_->result;
  // The lock is dropped first so that `fn` can call back into this handle; the mutex is not
  // recursive.
  lk.unlock();
  fn(r);
}

Status LocalProcessCmd::kill() const {
  const pid_t pid = state_->pid;
  std::printf("[Kill] Attempting to kill process tree with PID: %d\n", static_cast<int>(pid));
  // The stand-in for `taskkill /F /T /PID`: the child leads its own process
  // group, so SIGKILL to the group reaches every descendant that stayed in it.
  std::string output;
  Status tree;
  // A process that has already ended is reported as an error, not as a success: both this step and
  // the fallback below then give NotFound.
  if (!state_->process.alive()) {
    output = "ERROR: The process \"" + std::to_string(pid) + "\" not found.\r\n";
    tree = fail(ErrorKind::NotFound, "exit status 128");
  } else {
    tree = state_->process.kill_group(SIGKILL);
  }
  std::printf("[Kill] taskkill output: %s, err: %s\n", output.c_str(),
              tree ? "<nil>" : tree.error().message().c_str());
  if (!tree) {
    std::printf("[Kill] taskkill failed, trying direct kill\n");
    // Liveness is asked again because the process may have ended between the two attempts.
    Status direct = state_->process.alive() ? state_->process.kill_group(SIGKILL)
                                            : Status(fail(ErrorKind::NotFound, "os: process already finished"));
    if (!direct) {
      std::printf("[Kill] direct kill error: %s\n", direct.error().message().c_str());
      std::fflush(stdout);
      return direct;
    }
  }
  std::printf("[Kill] Successfully killed process %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  return {};
}

// A path starting with a separator is taken as it is; others are joined to the work folder. The
// empty check comes first because front() on an empty view is undefined.
std::string LocalProcessRunner::resolve(std::string_view project_path) const {
  if (!project_path.empty() && paths::is_separator(project_path.front())) return std::string(project_path);
  return paths::join(work_dir_, project_path);
}

std::string LocalProcessRunner::detect_project_type(std::string_view project_path) const {
  const std::string dir = resolve(project_path);
  const std::string package_json = paths::join(dir, "package.json");
  // package.json is looked at before the other markers, so a folder that also has go.mod is still
  // a Node project. If the file cannot be read, the answer is plain "node".
  if (exists(package_json)) {
    auto content = read_whole(package_json);
    // The quotes are part of the search, so "react-dom" alone does not match. A package naming
    // both frameworks counts as React.
    if (content && contains(*content, "\"react\"")) return "react";
    if (content && contains(*content, "\"vue\"")) return "vue";
    return "node";
  }
  for (const char* marker : {"requirements.txt", "pyproject.toml", "setup.py"}) {
    if (exists(paths::join(dir, marker))) return "python";
  }
  if (exists(paths::join(dir, "go.mod"))) return "go";
  if (!matching(dir, "*.html").empty()) return "static";
  return "unknown";
}

StartCommand LocalProcessRunner::get_start_command(std::string_view project_path) const {
  const std::string dir = resolve(project_path);
  const std::string type = detect_project_type(project_path);
  if (type == "go") return {"go", {"run", "."}, 3001};
  if (type == "react" || type == "vue") {
    // npm needs the bare "--" to pass the remaining arguments on to the script; yarn is given them
    // directly.
    if (exists(paths::join(dir, "yarn.lock"))) return {"yarn", {"dev", "--host", kLoopback}, 5173};
    return {"npm", {"run", "dev", "--", "--host", kLoopback}, 5173};
  }
  if (type == "node") {
    auto content = read_whole(paths::join(dir, "package.json"));
    // This searches the text without parsing it: a quoted "start" anywhere in the file is enough,
    // while "prestart" does not match.
    if (content && contains(*content, "\"start\"")) return {"npm", {"start"}, 3000};
    return {"node", {"index.js"}, 3000};
  }
  if (type == "python") return python_command(dir);
  // The port stands here twice, as the server's argument and as the command's own port, and the
  // two must stay equal.
  if (type == "static") return {"python", {"-m", "http.server", "3002", "--bind", kLoopback}, 3002};
  return {};
}

std::vector<std::string> preview_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // Only the name is tested: "a.b=1" is dropped, while "FILE=a.b" is kept. An entry without an
    // equals sign is treated as all name.
    if (name.find('.') != std::string_view::npos) continue;
    env.emplace_back(entry);
  }
  return env;
}

// The output readers: a thread per command, and the waker that ends them
// all when the runner goes.
struct LocalProcessRunner::Readers {
  // This body runs before the members are destroyed, so the readers are woken before they are
  // joined. Without it the join would last until every command closed its output.
  ~Readers() { stop.notify(); }

  platform::Waker stop;
  OwnedThreads threads;  // after `stop`: joined while it is still there
};

// The clock is kept by address and read by the reader threads, so it must outlive the runner.
LocalProcessRunner::LocalProcessRunner(std::string work_dir, const Clock& clock)
    : work_dir_(std::move(work_dir)), clock_(&clock), readers_(std::make_unique<Readers>()) {}
// These are defaulted here because Readers must be a complete type where its unique_ptr is
// destroyed. Assigning over a runner destroys its old Readers, which ends the commands it still
// had running.
LocalProcessRunner::~LocalProcessRunner() = default;
LocalProcessRunner::LocalProcessRunner(LocalProcessRunner&&) noexcept = default;
LocalProcessRunner& LocalProcessRunner::operator=(LocalProcessRunner&&) noexcept = default;

namespace {

// What a command's reader thread owns.
struct Reading {
  std::shared_ptr<LocalProcessCmd::State> state;
  platform::UniqueFd out;
  platform::UniqueFd err;
  platform::Waker stop;
  OutputFn on_output;
  LocalRunResult result;
  const Clock* clock = nullptr;
};

// Reads both streams to their end, or until the runner stops its readers,
// which kills the group; then the exit status. Fills and publishes the
// result.
void collect(Reading& r) {
  const auto& state = r.state;
  auto& result = r.result;
  // poll waits without a time limit, so the waker in the third slot is what ends the wait when a
  // command stays silent.
  pollfd fds[3] = {{r.out.get(), POLLIN, 0}, {r.err.get(), POLLIN, 0}, {r.stop.fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error};
  char buf[1024];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      ignore_error(state->process.kill_group(SIGKILL), "the wait below tells how the leader ended");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream has descriptor -1, which poll ignores. Any other event, a hang-up
      // included, leads to a read, so output left in the pipe is still collected before the end is
      // seen.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        keep_tail(*sinks[i], chunk);
        if (i == 1) result.wrote_stderr = true;
        // The callback gets the chunks of both streams without being told which, including bytes
        // the kept tail later drops. The view points into `buf` and is valid only during the call.
        if (r.on_output) r.on_output(chunk);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a real error retires the stream; EINTR and EAGAIN leave it open for the
        // next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  trim_tail(result.output);
  trim_tail(result.error);
  auto status = state->process.wait();
  result.ended_at = r.clock->now();
  // Exit code 2 gives 2, and death by a signal gives -1. A success leaves the field at its initial
  // value.
  if (status && !status->success()) result.exit_code = status->exited() ? status->code : -1;
  if (!status) result.exit_code = -1;

  std::vector<std::function<void(const LocalRunResult&)>> listeners;
  {
    // Storing the result and taking the listeners under one lock means a listener being registered
    // meanwhile is either in this list or finds the result itself, so none is lost or called
    // twice.
    std::lock_guard lk(state->mu);
    state->result = result;
    listeners.swap(state->listeners);
  }
  state->done_cv.notify_all();
  // Called without the lock, after the result is published, so a listener may query the handle.
  for (auto& fn : listeners) fn(result);
}

}  // namespace

Result<std::shared_ptr<LocalProcessCmd>> LocalProcessRunner::run_with_output(const ContextPtr& ctx,
                                                                             std::string_view project_path,
                                                                             const std::string& cmd,
                                                                             OutputFn on_output,
                                                                             const std::vector<std::string>& args,
                                                                             const platform::ChildLedger* ledger) {
  const std::string dir = resolve(project_path);
  if (!exists(dir)) return fail(ErrorKind::NotFound, "project path not found: " + dir);
  if (!readers_->stop.valid()) return fail(ErrorKind::Unavailable, "no waker for the output reader");

  platform::ProcessSpec launch;
  launch.program = cmd;
  launch.args = args;
  launch.working_dir = dir;
  launch.env = preview_environment();
  launch.pipe_stdout = true;
  launch.pipe_stderr = true;
  launch.ledger = ledger;
  auto proc = platform::spawn(launch, ctx);
  if (!proc) return tl::unexpected(proc.error());

  const auto now = clock_->now();
  LocalRunResult result;
  result.id = "run_" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  result.started_at = now;

  auto state = std::make_shared<LocalProcessCmd::State>();
  // The pid and both pipes are taken before the process is moved into the state, and everything
  // the reader uses is in place before its thread starts.
  state->pid = proc->pid();
  auto reading = std::make_shared<Reading>();
  reading->out = proc->take_stdout();
  reading->err = proc->take_stderr();
  reading->stop = readers_->stop;
  reading->clock = clock_;
  reading->on_output = std::move(on_output);
  reading->result = std::move(result);
  state->process = std::move(*proc);
  reading->state = state;
  // The reader keeps the state, and so the process, alive until the run is
  // over; the process is reaped when the last holder lets go.
  if (!readers_->threads.start([reading] { collect(*reading); })) {
    return fail(ErrorKind::Unavailable, "the runner is shutting down");
  }
  return std::make_shared<LocalProcessCmd>(std::move(state));
}

}  // namespace orbana::sandbox
