#pragma once
// The sandbox service: a generated project folder run as a preview that a
// browser can open, either as the project's own development command on
// this machine ("local") or in a Docker container reached through a free
// host port ("docker"), and the in-memory table of running previews.
//
//   SandboxService svc(docker, LocalProcessRunner("./repos"), {.extra_roots = registered_folders});
//   auto server = svc.run_project(ctx, {.thread_id = tid, .project_path = "app", .mode = ""});
//   // ... server->url is "http://localhost:5173"
//   svc.stop_project(ctx, server->id);
//
// A run returns only once the preview answers on its port, or with the
// error that stopped it. Project folders must lie, links followed, inside
// the runner's work folder or one of the extra roots. A local preview's
// fixed port is taken from an earlier preview of ours, never from a program
// this server did not start. Previews do not outlive the service: it ends
// them all when it goes, and with a record folder a later start ends what
// a killed server left (remove_leftovers). A container's start script is
// followed on a thread the service owns until the preview ends. Every
// method is safe from any thread; no lock is held across a process kill
// or an Engine call.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/uuid.h"
#include "service/sandbox/docker_client.h"
#include "service/sandbox/local_runner.h"

namespace orbana::sandbox {

inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeDocker = "docker";

// Default of SandboxOptions::max_previews: a Docker preview may take 1 GiB.
inline constexpr std::size_t kDefaultMaxPreviews = 8;

// A start refused because `max_previews` previews run or start already:
// kind Unavailable, "preview limit reached: at most <n> previews run at
// once; stop one first".
bool is_preview_limit(const Error& e);
// A start refused because another start of the same thread is under way:
// kind Conflict.
inline constexpr std::string_view kThreadStartingText = "a preview of this thread is already starting";

struct RunProjectRequest {
  Uuid thread_id;
  std::string project_path;
  std::string mode;  // "local" when empty
};

// One preview, as handed out: a copy of the table's record.
struct ProjectServer {
  Uuid id;
  Uuid thread_id;
  std::string project_path;  // as the request gave it
  std::string mode;
  int port = 0;
  std::string url;  // "http://localhost:<port>"
  std::string container_id;  // docker only
  std::string status;  // "starting", "running", "stopped" or "error"
  std::chrono::system_clock::time_point started_at;
};

struct SandboxOptions {
  // Waiting for a preview's port: an attempt every `wait_interval`, each
  // connect limited to `connect_limit`, for `local_wait` or `docker_wait`.
  std::chrono::milliseconds wait_interval{500};
  std::chrono::milliseconds connect_limit{1000};
  std::chrono::milliseconds local_wait{10000};
  std::chrono::milliseconds docker_wait{30000};
  // How long a port held by one of our previews may take to come free
  // once that preview is stopped.
  std::chrono::milliseconds port_release_wait{5000};
  // Folders besides the runner's work folder that previews may run from
  // (the registered projects' own folders); read at each run.
  std::function<std::vector<std::string>()> extra_roots;
  // Where running previews are recorded (local process groups and
  // containers); empty records nothing.
  std::string record_dir;
  // Previews running or starting at once, over all threads; 0 is the
  // default.
  std::size_t max_previews = kDefaultMaxPreviews;
  // Start times and the port-release deadline; must outlive the service.
  const Clock* clock = &Clock::system();
};

class SandboxService {
 public:
  // `docker` may be null: Docker runs then fail and the Engine counts as
  // unavailable.
  SandboxService(std::shared_ptr<DockerClient> docker, LocalProcessRunner runner, SandboxOptions options = {});
  // stop_all(), then waits for the start scripts' threads, whose reads
  // end with their previews.
  ~SandboxService();
  SandboxService(const SandboxService&) = delete;
  SandboxService& operator=(const SandboxService&) = delete;

  // A thread has one preview: a start first stops the thread's earlier
  // previews, and is refused (kThreadStartingText) while another start of
  // the thread is under way. Past `max_previews` previews a start is
  // refused (is_preview_limit) before anything is stopped or started.
  Result<ProjectServer> run_project(const ContextPtr& ctx, RunProjectRequest request);
  // NotFound "project server not found" for an id not in the table.
  Status stop_project(const ContextPtr& ctx, const Uuid& id);
  // Ends every preview in the table as stop_project does, each container
  // within 15 seconds. For shut-down.
  void stop_all();

  struct Leftovers {
    std::size_t process_groups = 0;  // recorded groups found
    std::size_t processes = 0;       // processes killed
    std::size_t containers = 0;      // containers stopped and removed
  };
  // Ends what a server before this one recorded and left running: its
  // previews' process groups (a process is killed only when it is provably
  // the one recorded, never one that took over its id) and containers. A
  // container record stays when the Engine cannot be asked. For start-up,
  // before the first run.
  Leftovers remove_leftovers();
  Result<ProjectServer> get_project_server(const ContextPtr& ctx, const Uuid& id) const;
  // The newest preview of the thread.
  Result<ProjectServer> get_project_server_by_thread(const ContextPtr& ctx, const Uuid& thread_id) const;
  std::vector<ProjectServer> list_project_servers() const;
  // The container's log for a Docker preview; empty for a local one.
  Result<std::string> get_server_logs(const ContextPtr& ctx, const Uuid& id) const;
  // The Engine answers a container list within 5 seconds.
  bool is_docker_available() const;

  const LocalProcessRunner& runner() const { return runner_; }

 private:
  struct Entry {
    ProjectServer server;
    // Local: ends the process group; docker: ends the start script's read.
    CancelFn cancel;
    std::shared_ptr<LocalProcessCmd> process;  // local only, once started
  };
  struct Table {
    mutable std::mutex mu;
    std::map<Uuid, Entry> entries;
    // Threads with a start under way; each holds one place of the cap.
    std::set<Uuid> starting;
  };
  // The place of a start under way, given back when it goes.
  class StartSlot;
  struct Replaced {
    Uuid id;
    int local_port = 0;  // the fixed port of a local preview, else 0
  };
  Result<std::vector<Replaced>> reserve_start(const Uuid& thread_id);

  // The folder the project path names, made absolute with links followed,
  // or "project path not allowed: <path>".
  Result<std::string> allowed_folder(const std::string& project_path) const;
  Result<ProjectServer> run_local(const RunProjectRequest& request, const std::string& folder);
  Result<ProjectServer> run_docker(const ContextPtr& ctx, const RunProjectRequest& request, const std::string& folder);
  // Runs the container's start script on a thread of ours, following it
  // until `ctx` ends; its output is not kept.
  void start_script(const ContextPtr& ctx, const std::string& container_id, const std::string& script);
  Status wait_for_server(int port, std::chrono::milliseconds timeout) const;
  // Frees a local preview's fixed port: a preview of ours on it is
  // stopped; anything else is left alone and the run fails with "port <n>
  // is in use by a program this server did not start".
  Status claim_port(int port);
  // Waits up to `port_release_wait` for nothing to answer on the port.
  bool port_released(int port) const;
  // Ends a preview taken out of the table.
  void end_preview(const ContextPtr& ctx, const Uuid& id, Entry& entry);
  void remove(const Uuid& id);
  void set_status(const Uuid& id, const std::string& status);
  // A file per running container, named by its id, in record_dir.
  void note_container(const std::string& container_id) const;
  void forget_container(const std::string& container_id) const;

  std::shared_ptr<DockerClient> docker_;
  LocalProcessRunner runner_;
  SandboxOptions options_;
  std::optional<platform::ChildLedger> processes_;  // with a record folder
  std::string containers_dir_;                      // "" without one
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  // The parent of every start script's context; ended when the service goes.
  ContextPtr scripts_ctx_;
  CancelFn end_scripts_;
  // Last: destroyed first, so no start script outlives the service.
  OwnedThreads scripts_;
};

// The image and the start and install scripts of a Docker preview.
std::string docker_image(std::string_view project_type);
std::string docker_start_script(std::string_view project_type, int container_port);
std::string docker_install_script(std::string_view project_type);

// Opens a TCP connection to some address of "localhost" and `port` within
// `limit`, trying each address the name resolves to.
bool dial_localhost(int port, std::chrono::milliseconds limit);

}  // namespace orbana::sandbox
