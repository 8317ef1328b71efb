/*
 * Spawns a child from a program, its arguments and an environment map, and keeps a handle to the
 * current one where other threads can read it. start_cli does not register what it starts: its
 * caller hands the result to CurrentProcess::set, and get returns null again once clear has run.
 */
#include "service/agent/plugins/common/cli_process.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace orbana::agent::cli {

platform::ChildSession::Limits session_limits() {
  return {.stdout_line = kMaxOutputLine, .stderr_line = kMaxStderrLine};
}

Result<std::shared_ptr<platform::Process>> start_cli(const std::string& program, std::vector<std::string> args,
                                                     const std::string& work_dir, const EnvMap& env,
                                                     const platform::ChildLedger* ledger, const ContextPtr& ctx) {
  // An empty folder would be the server's own, where its data lives.
  if (work_dir.empty()) return fail(ErrorKind::Invalid, "the agent tool has no working folder");
  platform::ProcessSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.working_dir = work_dir;
  launch.env = to_entries(env);
  launch.pipe_stdin = launch.pipe_stdout = launch.pipe_stderr = true;
  launch.die_with_spawner = true;
  launch.ledger = ledger;
  auto spawned = platform::spawn(launch, ctx);
  if (!spawned) return tl::unexpected(spawned.error());
  return std::make_shared<platform::Process>(std::move(*spawned));
}

std::string temp_folder() {
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing, which is what lets the
  // fallback below work.
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

void CurrentProcess::set(std::shared_ptr<platform::Process> process) {
  // Built before the lock is taken, so readers wait only for the pointer assignment.
  auto handle = make_process_handle(std::move(process));
  std::unique_lock lock(mu_);
  handle_ = std::move(handle);
}

void CurrentProcess::clear() {
  std::unique_lock lock(mu_);
  handle_.reset();
}

std::shared_ptr<AgentProcess> CurrentProcess::get() const {
  std::shared_lock lock(mu_);
  // The copy is made under the shared lock, so a caller's handle stays valid even if clear runs
  // right after.
  return handle_;
}

}  // namespace orbana::agent::cli
