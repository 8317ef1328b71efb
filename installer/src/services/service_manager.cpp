/*
 * Runs one installed server and asks it questions over HTTP. A process spawned here is kept in the
 * slot, and its being alive settles the question of health; without a live child the HTTP probe
 * decides, so a server started by someone else counts too. start only spawns and does not wait for
 * the server to answer, which is why a later check_health or status call has to confirm it.
 * Methods that touch the slot hold its mutex, while the HTTP helpers take no lock.
 */
#include "services/service_manager.h"

#include <filesystem>

#include "services/config_file.h"
#include "services/debug_form.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/http_get.h"
#include "services/layout.h"

namespace orbana::installer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void manager_info(const Host& host, const std::string& text) { host.log(LogLevel::Info, kTargetServiceManager, text); }

// The path must begin with a slash, because nothing is put between it and the port.
std::string url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// The slot is allocated even though it holds no child yet, so the methods can use slot_ without a
// null check.
ServiceManager::ServiceManager(std::string install_dir)
    : install_dir_(std::move(install_dir)), slot_(std::make_shared<Slot>()) {}

std::string ServiceManager::server_path() const { return (fs::path(install_dir_) / kServerExe).string(); }
std::string ServiceManager::config_file() const { return config_path(install_dir_); }

// A configuration that yields no port is not an error here; the default port is used.
std::uint16_t ServiceManager::port() const {
  auto p = read_server_port(install_dir_);
  return p ? p->first : kDefaultPort;
}

bool ServiceManager::child_alive() {
  std::lock_guard lock(slot_->mu);
  return slot_->child && slot_->child->alive();
}

// Takes no lock, so start can call it while holding the mutex. An answer outside 2xx, such as 404,
// counts as not running.
bool ServiceManager::probe(const Host&) const {
  const auto r = http_get(url(port(), "/health"), 1s);
  return r.answered && r.status >= 200 && r.status <= 299;
}

IStatus ServiceManager::start(const Host& host, orbana::platform::ChildReaper& reaper) {
  manager_info(host, "ServiceManager::start() called, install_dir=" + install_dir_);
  std::lock_guard lock(slot_->mu);
  // Calls probe and not check_health, which would lock the same non-recursive mutex again. The
  // lock is held until the spawn is done, so two callers cannot both find the slot empty and start
  // a server each.
  if ((slot_->child && slot_->child->alive()) || probe(host)) {
    manager_info(host, "Service already running, skipping");
    return {};
  }
  const std::string server = server_path();
  const std::string config = config_file();
  manager_info(host, "Server path: " + debug_text(server));
  manager_info(host, "Config path: " + debug_text(config));
  // Both files are checked before the spawn so that each gets its own message. With both missing,
  // the program is the one reported.
  if (!path_exists(server)) {
    host.log(LogLevel::Error, kTargetServiceManager, "Server exe not found at " + debug_text(server));
    return ifail(InstallerError::Kind::Process, "服务程序不存在");
  }
  if (!path_exists(config)) {
    host.log(LogLevel::Error, kTargetServiceManager, "Config file not found at " + debug_text(config));
    return ifail(InstallerError::Kind::Config, "配置文件不存在");
  }
  manager_info(host, "Spawning server process...");
  auto started = orbana::platform::spawn_detached_errno({server, {"-config", config}, install_dir_}, reaper);
  if (started.error != 0) {
    const std::string text = sys_error(started.error).to_string();
    host.log(LogLevel::Error, kTargetServiceManager, "Failed to spawn process: " + text);
    return ifail(InstallerError::Kind::Process, text);
  }
  manager_info(host, "Process spawned successfully, PID: " + std::to_string(started.process.pid()));
  // Any child still in the slot is dead at this point, since a live one would have ended the call
  // at the first test.
  slot_->child = std::move(started.process);
  manager_info(host, "Service start initiated, will verify status on next check");
  return {};
}

IStatus ServiceManager::stop(const Host& host) {
  std::lock_guard lock(slot_->mu);
  auto child = std::move(slot_->child);
  // Moving from an optional leaves it engaged with a moved-from process, so it has to be reset.
  // The slot is therefore empty even when terminate fails below.
  slot_->child.reset();
  if (child) {
    if (auto t = child->terminate(host.kill_grace); !t) {
      return ifail(InstallerError::Kind::Process, t.error().message());
    }
  }
  return kill_process(host, kServerExe, install_dir_);
}

// The inner block releases the mutex before the probe, so a slow answer does not hold up other
// users of the slot. A dead child is dropped, and later calls go straight to the probe.
bool ServiceManager::check_health(const Host& host) {
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->child) {
      if (slot_->child->alive()) return true;
      slot_->child.reset();
    }
  }
  return probe(host);
}

std::string ServiceManager::status(const Host& host) { return check_health(host) ? "running" : "stopped"; }

// A missing or null "instances" gives an empty list, while another type there, such as
// {"instances": 5}, is an error. One unreadable element rejects the whole list.
tl::expected<std::vector<RunningAgentInstance>, std::string> parse_running_agents(std::string_view body) {
  auto j = parse_strict(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return tl::unexpected("invalid type: " + std::string(j->type_name()) + ", expected an object");
  std::vector<RunningAgentInstance> out;
  auto it = j->find("instances");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return tl::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a sequence at `instances`");
  for (const Json& e : *it) {
    auto a = read_running_agent(e);
    if (!a) return tl::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

IResult<std::vector<RunningAgentInstance>> ServiceManager::fetch_running_agents(const Host&) const {
  const auto r = http_get(url(port(), "/api/v1/invocations/running"), 5s);
  // The status is tested before the body error, so a 500 whose body broke off is still an empty
  // list and not a Network error.
  if (!r.answered || r.status < 200 || r.status > 299) return std::vector<RunningAgentInstance>{};
  if (r.error) return ifail(InstallerError::Kind::Network, "error reading response body: " + *r.error);
  auto agents = parse_running_agents(r.body);
  if (!agents) return ifail(InstallerError::Kind::Network, "error decoding response body: " + agents.error());
  return std::move(*agents);
}

}  // namespace orbana::installer
