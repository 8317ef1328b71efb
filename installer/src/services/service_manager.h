#pragma once
// Starting, probing and stopping the installed server.
//
// A ServiceManager serves one install folder. Its child slot is shared by
// every copy of the manager and guarded by its own mutex; the lock order is
// AppState's manager slot first, then this mutex. The server is addressed on
// 127.0.0.1 at the port of the installed configuration (26305 when it names
// none): GET /health for the probe, GET /api/v1/invocations/running for the
// running agents.
//
// The server is started detached (own session, stdio on /dev/null), so it
// outlives the launcher; dropping a manager never stops it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/detached.h"
#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {

struct Host;

class ServiceManager {
 public:
  explicit ServiceManager(std::string install_dir);

  const std::string& install_dir() const { return install_dir_; }
  std::string server_path() const;
  std::string config_file() const;
  // The configured port, read on each call.
  std::uint16_t port() const;

  // Skips ("Service already running, skipping") when the slot's child lives
  // or the server already answers its health probe. Process("服务程序不存在"),
  // Config("配置文件不存在"), or Process with the start's error text.
  // `reaper` takes the server should the manager let go of it while it
  // runs; it outlives every copy of the manager.
  IStatus start(const Host& host, orbana::platform::ChildReaper& reaper);
  // Takes the child out of the slot, stops it (SIGTERM, SIGKILL after the
  // host's grace), then ends every orbana-server.exe that runs from the
  // install folder; a server of the same name elsewhere keeps running.
  IStatus stop(const Host& host);
  // "running" or "stopped".
  std::string status(const Host& host);
  // True while the slot's child lives; otherwise the health probe (1 s).
  bool check_health(const Host& host);
  // The running agents in the server's order; empty when the server does not
  // answer or answers outside 2xx; Network when the body is unreadable or
  // not the expected JSON.
  IResult<std::vector<RunningAgentInstance>> fetch_running_agents(const Host& host) const;
  // The kept child is still running.
  bool child_alive();

 private:
  struct Slot {
    std::mutex mu;
    std::optional<orbana::platform::DetachedProcess> child;
  };
  bool probe(const Host& host) const;

  std::string install_dir_;
  std::shared_ptr<Slot> slot_;
};

// The body of a running-agents answer: {"instances": [...] | null}.
tl::expected<std::vector<RunningAgentInstance>, std::string> parse_running_agents(std::string_view body);

}  // namespace orbana::installer
