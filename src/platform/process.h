#pragma once
// Child processes: started from an argv array (never through a shell), each
// in a process group of its own, watched through a pidfd so a recycled PID
// is never waited for or signalled.
//
// The leader is reaped only when its Process is destroyed; until then wait()
// and friends read its status without reaping it. Keeping the zombie keeps
// its PID, and so the group id, from being reused, which is what makes
// kill_group() safe even after the leader has exited while descendants still
// hold its pipes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/child_ledger.h"
#include "platform/pipe.h"

namespace orbana::platform {

struct ProcessSpec {
  // Looked up on our PATH when it holds no "/" (empty and relative PATH
  // entries are skipped); otherwise taken as is, relative to working_dir.
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::string working_dir;        // empty: the server's own
  // The complete environment as "K=V" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // A stream that is not piped is connected to /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Standard error goes wherever standard output goes (combined output).
  bool stderr_to_stdout = false;
  // The child gets SIGKILL when the thread that spawned it ends, and so
  // when the server dies however it dies (the kernel ties this signal to
  // the creating thread, not to the process). Only for a child that its
  // spawning thread waits for or outlives. Only the child itself: what it
  // starts is reached through the ledger.
  bool die_with_spawner = false;
  // Records the child's group while it runs, for the next start to kill
  // what a killed server left behind; null records nothing. Must outlive
  // the Process.
  const ChildLedger* ledger = nullptr;
};

struct ExitStatus {
  int code = 0;    // the exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Unless already reaped: SIGKILL to the whole group (a Process owns its
  // group, so nothing it started outlives it), then reap the leader, so no
  // zombie is left behind. Destroying a Process while another thread still
  // calls it is a bug; a context subscription made by spawn() is released
  // first and is safe.
  ~Process();

  pid_t pid() const;

  // Standard input (when piped). The writer may be handed to another thread
  // and outlive the Process; the destructor closes it.
  std::shared_ptr<PipeWriter> stdin_pipe() const { return stdin_; }
  Status write_stdin(std::string_view data);
  Status close_stdin();

  // The read ends of standard output and error (when piped), once each; the
  // caller owns them from then on, typically as a LineReader or OutputDrain.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Blocks until the leader has exited. Safe from several threads at once.
  Result<ExitStatus> wait();
  // nullopt when the leader is still running after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Ends with the context's error if the context is done first.
  Result<ExitStatus> wait(const ContextPtr& ctx);

  // Signals every process of the group, the leader included, even when the
  // leader has already exited. Safe from any thread.
  Status kill_group(int sig);
  // SIGTERM to the group, up to `grace` for the leader to exit, then SIGKILL
  // to the group (also reaching members that outlived a leader which exited
  // in time); gives the leader's status.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);
  // The leader has not exited yet.
  bool alive() const;
  // Readable once the leader has exited (its pidfd), for a caller that
  // polls it beside other descriptors; -1 without a process. Owned by the
  // Process.
  int exit_fd() const;

  struct Child;  // shared with context callbacks, which may outlive a move

 private:
  friend Result<Process> spawn(const ProcessSpec&, const ContextPtr&);
  friend struct CaptureRun;
  Process(std::shared_ptr<Child> child, UniqueFd in, UniqueFd out, UniqueFd err);

  std::shared_ptr<Child> child_;
  std::shared_ptr<PipeWriter> stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<Subscription> kill_on_done_;
};

// Starts the child. A program that cannot be found or started, or a working
// folder that does not exist, is an error here rather than a child that
// exits 127. With a context, its end SIGKILLs the whole group; a context
// already done starts nothing and gives its error.
Result<Process> spawn(const ProcessSpec& request, const ContextPtr& ctx = nullptr);

// Whether spawn would find `program` as an executable regular file: a name
// with a "/" as it stands, a bare name on the absolute entries of PATH, as
// spawn searches them. Whether it then starts is spawn's to tell.
bool can_start(const std::string& program);

struct CaptureOptions {
  std::string input;  // written to standard input, which is then closed
  std::size_t max_output = 16 * 1024 * 1024;  // per stream; the rest is read and dropped
  // How long the pipes are still read after the leader has exited or the
  // group was killed, for output that descendants hold open; then the
  // group is killed and reading stops.
  std::chrono::milliseconds linger{2000};
};

struct Capture {
  ExitStatus status;
  std::string out;
  std::string err;  // empty with stderr_to_stdout: it is all in `out`
  bool out_truncated = false;
  bool err_truncated = false;
  // Set when the context or the time limit ended the run; the whole group
  // was killed then, and `status` tells how the leader ended.
  std::optional<Error> interrupted;
};

// Runs the child to its end, collecting standard output and error (the
// request's pipe flags are replaced; stdin is piped only for options.input).
// `timeout` of zero means no limit of its own. Errors are for a child that
// could not be started; how it ended is in the Capture.
Result<Capture> run_capture(const ProcessSpec& request, const ContextPtr& ctx, std::chrono::milliseconds timeout,
                            const CaptureOptions& options = {});

}  // namespace orbana::platform
