#pragma once
// How both agent CLI adapters start and watch their child: one child per
// run with all three standard streams piped, served by a
// platform::ChildSession on the run's own thread, and the handle through
// which the engine can kill it while the run is in progress.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/record_bounds.h"
#include "platform/child_session.h"
#include "platform/process.h"
#include "service/agent/adapter.h"
#include "service/agent/plugins/common/cli_support.h"

namespace orbana::agent::cli {

// The longest standard-output line a CLI may write, its line feed included
// (a longer one ends the run); standard-error lines are cut to the other.
inline constexpr std::size_t kMaxOutputLine = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxStderrLine = 64 * 1024;
// A tool's name, its call's id and its input are stored as one line holds them.
static_assert(kMaxOutputLine <= model::kMaxCliLineBytes);

// The session limits of a run's child.
platform::ChildSession::Limits session_limits();

// Starts `program` with `args` in `work_dir` (required: an empty one is
// refused, never taken for the server's own folder) with exactly
// `env`, its three standard streams piped, the child killed should the
// calling thread end (the run's thread waits for it), its group recorded in
// `ledger` while it runs (null: nowhere) and killed when `ctx` ends.
Result<std::shared_ptr<platform::Process>> start_cli(const std::string& program, std::vector<std::string> args,
                                                     const std::string& work_dir, const EnvMap& env,
                                                     const platform::ChildLedger* ledger, const ContextPtr& ctx);

// The system's temporary folder, where health probes run; "/tmp" when it
// cannot be found.
std::string temp_folder();

// The child of the run in progress, for the engine to kill. Safe from any
// thread.
class CurrentProcess {
 public:
  void set(std::shared_ptr<platform::Process> process);
  void clear();
  // Null before a run started and after it ended.
  std::shared_ptr<AgentProcess> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<AgentProcess> handle_;
};

}  // namespace orbana::agent::cli
