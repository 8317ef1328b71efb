// Service and launcher commands of the control panel.
#include <cerrno>
#include <filesystem>

#include "commands/commands.h"
#include "commands/replies.h"
#include "platform/system.h"
#include "services/config_file.h"
#include "services/installer_error.h"

namespace orbana::installer::commands {

namespace fs = std::filesystem;

namespace {

// Joins the parts onto the install folder and opens the result in the desktop's default program.
// With /opt/app and {"data", "logs"} the target is /opt/app/data/logs. Success is a JSON null,
// since there is nothing to report.
CommandResult open_folder(AppState& state, std::initializer_list<const char*> parts, bool create) {
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  fs::path target(*dir);
  for (const char* p : parts) target /= p;
  if (create) {
    std::error_code ec;
    // A folder that already exists is not an error for create_directories, so opening the logs
    // repeatedly works.
    fs::create_directories(target, ec);
    if (ec) return tl::unexpected(sys_error(ec.value()).to_string());
  }
  // xdg-open reports a missing folder only in its own exit status, which we
  // do not wait for; so the missing folder is refused here, as an opener
  // that checks the path would.
  std::error_code ec;
  if (!fs::exists(target, ec)) return tl::unexpected(sys_error(ENOENT).to_string());
  if (auto r = platform::open_with_default(target.string(), state.child_reaper); !r) {
    return tl::unexpected(sys_error(r.error()).to_string());
  }
  return Json(nullptr);
}

}  // namespace

// Keeps at most one manager in the state. The start itself runs on a local manager with no lock
// held, so status queries are not blocked meanwhile, and a failed start leaves the state as it
// was.
CommandResult start_service(Host& host, AppState& state) {
  auto dir = state.get_install_dir();
  if (!dir) {
    host.log(LogLevel::Error, kTargetServiceManager, kNoInstallDir);
    return tl::unexpected(std::string(kNoInstallDir));
  }
  host.log(LogLevel::Info, kTargetServiceManager, "Starting service with install_dir: " + *dir);
  {
    // A kept server that still runs is not started twice.
    std::shared_lock lock(state.service_manager_mu);
    if (state.service_manager && state.service_manager->child_alive()) {
      host.log(LogLevel::Info, kTargetServiceManager, "Service already running, skipping");
      return success();
    }
  }
  ServiceManager fresh(*dir);
  if (auto r = fresh.start(host, state.child_reaper); !r) {
    const std::string text = to_string(r.error());
    host.log(LogLevel::Error, kTargetServiceManager, "Failed to start service: " + text);
    return tl::unexpected(text);
  }
  {
    std::unique_lock lock(state.service_manager_mu);
    // The manager is stored only after a successful start, and under the exclusive lock, because
    // other commands read it under the shared one.
    state.service_manager = std::move(fresh);
  }
  host.log(LogLevel::Info, kTargetServiceManager, "Service started successfully");
  return success();
}

// Succeeds when no manager is kept. If stopping fails, the function returns before the reset, so
// the manager stays and the stop can be tried again.
CommandResult stop_service(Host& host, AppState& state) {
  {
    // The shared lock keeps the manager in place during stop while still letting status queries
    // in. Its scope must close before the exclusive lock below is taken: a shared lock cannot be
    // upgraded, and holding both would block this thread for good.
    std::shared_lock lock(state.service_manager_mu);
    if (state.service_manager) {
      if (auto r = state.service_manager->stop(host); !r) return tl::unexpected(to_string(r.error()));
    }
  }
  std::unique_lock lock(state.service_manager_mu);
  state.service_manager.reset();
  return success();
}

CommandResult get_service_status(Host& host, AppState& state) {
  // Held across the whole status call, because stop_service could otherwise destroy the manager
  // while it is in use.
  std::shared_lock lock(state.service_manager_mu);
  Json j = Json::object();
  j["status"] = state.service_manager ? state.service_manager->status(host) : "stopped";
  return j;
}

// Asks the server for its agents only when a manager is kept; otherwise the list is empty and no
// request is made.
CommandResult get_running_agents(Host& host, AppState& state) {
  bool kept = false;
  {
    // Only the flag is read under the lock. The request can take seconds, so it runs on a
    // temporary manager built from the install folder and does not hold up a start or stop.
    std::shared_lock lock(state.service_manager_mu);
    kept = state.service_manager.has_value();
  }
  Json reply = Json::object();
  reply["instances"] = Json::array();
  if (!kept) return reply;
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  auto agents = ServiceManager(*dir).fetch_running_agents(host);
  if (!agents) return tl::unexpected(to_string(agents.error()));
  for (const auto& a : *agents) reply["instances"].push_back(to_json_sorted(a));
  return reply;
}

// Only the logs folder is created on demand. The other two are expected to exist and are refused
// with a "no such file" error when they do not.
CommandResult open_logs(AppState& state) { return open_folder(state, {"data", "logs"}, true); }
CommandResult open_data_dir(AppState& state) { return open_folder(state, {"data"}, false); }
CommandResult open_config(AppState& state) { return open_folder(state, {"data", "configs"}, false); }

CommandResult open_console(AppState& state) {
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  auto port = read_server_port(*dir);
  // A config whose port cannot be read does not stop the console from opening: the address then
  // uses the default port.
  const std::string address = "http://127.0.0.1:" + std::to_string(port ? port->first : kDefaultPort);
  if (auto r = platform::open_with_default(address, state.child_reaper); !r) {
    return tl::unexpected(sys_error(r.error()).to_string());
  }
  return Json(nullptr);
}

}  // namespace orbana::installer::commands
