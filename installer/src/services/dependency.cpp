/*
 * Checks for the command line tools the installer knows and installs two of them through npm. Both
 * functions run a child process and turn its result into plain data: probing folds failures into
 * "not installed", while installing reports them as errors and logs them.
 */
#include "services/dependency.h"

#include "base/utf8.h"
#include "platform/process.h"
#include "services/file_utils.h"
#include "services/host.h"

namespace orbana::installer {

namespace {

struct Tool {
  const char* key;
  const char* name;
};
// The key is both the lookup name and the program that is run, so a new entry needs a key that can
// be started as a command.
constexpr Tool kTools[] = {{"node", "Node.js"}, {"git", "Git"}, {"claude", "Claude CLI"}, {"opencode", "OpenCode"}};

}  // namespace

DependencyInfo probe_dependency(const std::string& key) {
  DependencyInfo info{key, "Unknown", false, std::nullopt};
  const Tool* tool = nullptr;
  for (const auto& t : kTools) {
    if (key == t.key) tool = &t;
  }
  // A key outside the table returns here, before anything is started.
  if (!tool) return info;
  info.name = tool->name;
  orbana::platform::ProcessSpec launch;
  launch.program = tool->key;
  launch.args = {"--version"};
  auto run = orbana::platform::run_capture(launch, nullptr, std::chrono::milliseconds(0));
  // A tool that cannot start or exits with a failure keeps its display name but stays marked as
  // not installed.
  if (!run || !run->status.success()) return info;
  const std::string out = to_valid_utf8(run->out);
  const std::string_view version = trim_space(out);
  if (version.empty()) return info;
  info.installed = true;
  info.version = std::string(version);
  return info;
}

IStatus run_npm_install(const Host& host, const std::string& key) {
  std::string package;
  if (key == "claude") {
    package = host.claude_npm_package;
  } else if (key == "opencode") {
    package = "opencode";
  } else {
    // Refused before the first log line, so an unknown key leaves no "Running" entry.
    return ifail(InstallerError::Kind::DependencyNotFound, key);
  }
  orbana::platform::ProcessSpec launch;
  launch.program = "npm";
  launch.args = {"install", "-g", package};
  const std::string command = "npm install -g " + package;
  host.log(LogLevel::Info, kTargetDependency, "Running " + command);
  // The lambda gathers the different exits into one value, so success or failure is logged in a
  // single place below.
  auto outcome = [&]() -> IStatus {
    auto run = orbana::platform::run_capture(launch, nullptr, host.npm_install_limit);
    if (!run) return ifail(InstallerError::Kind::Process, start_error_text(run.error()));
    // Offline, npm keeps retrying its registry for minutes: the limit ends
    // it (its whole process group) and says so.
    if (run->interrupted) {
      // The cast drops fractions: a limit of 90500 ms is reported as 90 s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(host.npm_install_limit).count();
      return ifail(InstallerError::Kind::Process, command + " did not finish within " + std::to_string(seconds) + " s");
    }
    // npm's error output becomes the message, made valid UTF-8 first because a child process may
    // print any bytes.
    if (!run->status.success()) return ifail(InstallerError::Kind::Process, to_valid_utf8(run->err));
    return {};
  }();
  if (outcome) {
    host.log(LogLevel::Info, kTargetDependency, command + " succeeded");
  } else {
    host.log(LogLevel::Error, kTargetDependency, command + " failed: " + to_string(outcome.error()));
  }
  return outcome;
}

}  // namespace orbana::installer
