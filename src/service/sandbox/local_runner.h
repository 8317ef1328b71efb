#pragma once
// The local project runner: what kind of project a generated folder holds,
// which command starts its development server and on which port, and that
// command run as a child process in the folder.
//
//   LocalProcessRunner runner("./repos");
//   auto start = runner.get_start_command("my-app");      // {"npm", {"run", "dev", "--", "--host", "127.0.0.1"}, 5173}
//   auto cmd = runner.run_with_output(ctx, "my-app", start.command, nullptr, start.args);
//   (*cmd)->on_result([](const LocalRunResult& r) { ... });  // once, when it ended
//
// Detection reads only the folder's top level, so it is safe from any
// thread; so is starting commands. The runner never decides whether a
// server is ready.
//
// Each command's output is read by a thread the runner owns. Commands do
// not outlive their runner: destroying it kills the group of each command
// still running and waits for its reader, which then publishes the result
// (also when a process that left the group still holds the pipes).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace orbana::sandbox {

// How much of each output stream a run keeps: the last bytes written.
inline constexpr std::size_t kOutputTailBytes = 64 * 1024;

struct StartCommand {
  std::string command;  // empty: no known way to start the project
  std::vector<std::string> args;
  int port = 0;
};

struct LocalRunResult {
  std::string id;  // "run_<start time in Unix nanoseconds>"
  int exit_code = 0;  // -1 when a signal ended the process
  std::string output;  // the tail of standard output
  std::string error;   // the tail of standard error
  bool wrote_stderr = false;  // anything at all reached standard error
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point ended_at;
};

// One started command. Shared between its owner and the reader thread that
// collects its output; every method is safe from any thread.
class LocalProcessCmd {
 public:
  struct State;
  explicit LocalProcessCmd(std::shared_ptr<State> state) : state_(std::move(state)) {}

  pid_t pid() const;
  // Blocks until the process has ended and both its streams are closed.
  LocalRunResult wait() const;
  // The result when the run is over.
  std::optional<LocalRunResult> try_result() const;
  // Runs `fn` exactly once with the result: at once on this thread when
  // the run is over, else on the reader thread when it ends.
  void on_result(std::function<void(const LocalRunResult&)> fn) const;

  // Ends the process and everything in its process group, printing one
  // line per step to standard output. Fails only when both the tree kill
  // and the direct kill failed, as after the process has exited.
  Status kill() const;

 private:
  std::shared_ptr<State> state_;
};

using OutputFn = std::function<void(std::string_view chunk)>;

class LocalProcessRunner {
 public:
  // Run times are read from `clock`, which must outlive the runner.
  explicit LocalProcessRunner(std::string work_dir, const Clock& clock = Clock::system());
  ~LocalProcessRunner();
  // A moved-from runner may only be destroyed or assigned to.
  LocalProcessRunner(LocalProcessRunner&&) noexcept;
  LocalProcessRunner& operator=(LocalProcessRunner&&) noexcept;

  const std::string& work_dir() const { return work_dir_; }

  // An absolute path as given; any other joined to the work folder and
  // cleaned lexically.
  std::string resolve(std::string_view project_path) const;

  // "react", "vue", "node", "python", "go", "static" or "unknown".
  std::string detect_project_type(std::string_view project_path) const;
  // The type's start command; where the tool takes a listening address
  // (the static file server, the dev servers, uvicorn) it is given the
  // loopback address, so a preview never serves the folder to the network.
  StartCommand get_start_command(std::string_view project_path) const;

  // Starts `cmd` (looked up on PATH, no shell) with `args` in the resolved
  // folder and returns at once. The child gets the server's environment
  // minus our configuration overrides (names holding a dot, which can carry
  // secrets). Cancelling `ctx` ends its whole process group. `on_output`
  // gets every piece read from either stream, from the reader thread.
  // With a ledger, the process group is recorded there while it runs.
  // "project path not found: <path>" when the folder does not exist.
  Result<std::shared_ptr<LocalProcessCmd>> run_with_output(const ContextPtr& ctx, std::string_view project_path,
                                                           const std::string& cmd, OutputFn on_output,
                                                           const std::vector<std::string>& args,
                                                           const platform::ChildLedger* ledger = nullptr);

 private:
  struct Readers;

  std::string work_dir_;
  const Clock* clock_;
  std::unique_ptr<Readers> readers_;
};

// The environment a preview inherits: ours without the variables whose
// names hold a dot.
std::vector<std::string> preview_environment();

}  // namespace orbana::sandbox
