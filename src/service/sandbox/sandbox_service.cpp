/*
 * Runs project folders as previews, either as local child processes or in Docker containers, and
 * keeps the live ones in a table. A start checks the folder against the allowed roots, reserves
 * the thread's place under the cap, stops the thread's earlier previews, then launches the new one
 * and waits until its port accepts a connection. One mutex guards both the table and the set of
 * starts under way; it is not held while processes are killed, ports dialled or Docker called.
 * Whoever takes an entry out of the table to stop it is the one who ends that preview. Container
 * ids and process groups are also recorded on disk, so that a later run can clean up what an
 * earlier one left behind.
 */
#include "service/sandbox/sandbox_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>

#include "platform/dirs.h"
#include "platform/pipe.h"

namespace orbana::sandbox {
namespace {

namespace fs = std::filesystem;

std::string local_url(int port) { return "http://localhost:" + std::to_string(port); }

constexpr std::string_view kPreviewLimitPrefix = "preview limit reached: at most ";
// Lets is_preview_limit() recognise this refusal by its code, whatever the message says.
constexpr ErrorCode kPreviewLimit{"preview limit"};

// A container's stop (the Engine's own 5 seconds) and removal together.
constexpr std::chrono::seconds kContainerStopLimit{15};

// The Engine's ids are 64 lower-case hexadecimal digits; a record file name
// must be one.
bool is_container_id(std::string_view id) {
  // A name that passes holds no slash or dot, so appending it to the record folder always gives a
  // file directly inside that folder.
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Compares whole segments between slashes: "a/../b" is caught, "a..b" is not. The loop also runs
// with i equal to the size, so an empty path or one ending in a slash yields a last empty segment,
// and then i passes the end.
bool has_dot_dot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Absolute, with every link of the part that exists followed.
std::string real_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // An empty string stands for failure. inside() matches it with nothing, so a path that can't be
  // resolved is refused and a root that can't be resolved admits no folder.
  return ec ? std::string() : p.lexically_normal().string();
}

bool inside(const std::string& path, std::string root) {
  if (root.empty() || path.empty()) return false;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (path == root) return true;
  // The prefix must end at a segment border. With root "/srv/app", the path "/srv/app/x" has a
  // slash at index 8 and is inside, while "/srv/apple" has an "l" there and is not. The root "/"
  // is excepted because its only character is already that slash.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root == "/" || path[root.size()] == '/');
}

// "10s", "1.5s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  char buf[32];
  // %g drops trailing zeros, so 1500 ms prints as 1.5 and not as 1.500000.
  std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Tries one address. The socket is non-blocking, so connect() returns at once and poll() bounds
// the wait by `limit`; a timeout counts as no answer.
bool dial(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      // poll() also reports a socket as writable when its connect failed, so SO_ERROR has to tell
      // the two apart.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// A port the system hands out for loopback at this moment; nothing keeps it.
Result<int> available_port() {
  // Binds to port 0, which makes the system choose a free port, and reads the choice back with
  // getsockname(). Only the first address localhost resolves to is used.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo("localhost", "0", &hints, &res); rc != 0) {
    return fail(ErrorKind::Unavailable, std::string("lookup localhost: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(platform::errno_error("socket", errno));
  // Closes the socket on return, which frees the port for the container to publish.
  platform::UniqueFd sock(fd);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
    return tl::unexpected(platform::errno_error("listen tcp localhost:0", errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is stored in network byte order, in a structure that depends on the address family.
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

bool dial_localhost(int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // The limit holds for each address, so with two addresses that don't answer a call can take
  // twice `limit`.
  for (addrinfo* a = res; a && !ok; a = a->ai_next) ok = dial(a->ai_addr, a->ai_addrlen, limit);
  ::freeaddrinfo(res);
  return ok;
}

std::string docker_image(std::string_view type) {
  if (type == "react" || type == "vue") return "node:22-alpine";
  if (type == "python" || type == "static") return "python:3.11-slim";
  if (type == "go") return "golang:1.21-alpine";
  // Serves "node" as well as any type not named above; run_docker() turns "unknown" away before it
  // asks for an image.
  return "node:20-alpine";
}

std::string docker_start_script(std::string_view type, int container_port) {
  if (type == "go") return "cd /workspace && go run .";
  // The dev server must listen on all interfaces: a published port reaches the container through
  // its network interface, not through its own loopback.
  if (type == "react" || type == "vue") return "cd /workspace && npm run dev -- --host 0.0.0.0";
  if (type == "node") return "cd /workspace && npm start";
  // Served on the port the container publishes, so the preview answers.
  if (type == "python" || type == "static") {
    return "cd /workspace && python -m http.server " + std::to_string(container_port);
  }
  return "";
}

// An empty script means there is nothing to install, and run_docker() then skips the step.
std::string docker_install_script(std::string_view type) {
  if (type == "go") return "cd /workspace && go mod download";
  if (type == "react" || type == "vue" || type == "node") return "cd /workspace && npm install";
  if (type == "python") return "cd /workspace && pip install -r requirements.txt";
  return "";
}

SandboxService::SandboxService(std::shared_ptr<DockerClient> docker, LocalProcessRunner runner,
                               SandboxOptions options)
    : docker_(std::move(docker)), runner_(std::move(runner)), options_(std::move(options)) {
  // Parent of each container preview's script context, so cancelling it ends the scripts of all
  // previews together.
  std::tie(scripts_ctx_, end_scripts_) = with_cancel(background());
  // Without a record folder there is no process ledger and containers_dir_ stays empty, which
  // turns the container record methods into no-ops.
  if (!options_.record_dir.empty()) {
    processes_.emplace(options_.record_dir + "/processes");
    containers_dir_ = options_.record_dir + "/containers";
  }
}

SandboxService::~SandboxService() {
  // The previews are ended one by one first; the cancel after it reaches any script whose preview
  // is not in the table.
  stop_all();
  end_scripts_();
}

void SandboxService::stop_all() {
  std::map<Uuid, Entry> left;
  {
    std::lock_guard lk(table_->mu);
    // Empties the table under the lock and ends the previews after releasing it. A killed process
    // makes its exit watcher take the same lock, and the watcher then finds no entry and returns.
    left.swap(table_->entries);
  }
  for (auto& [id, entry] : left) {
    // The limit is set anew for each preview, so the time a full stop can take grows with their
    // number.
    auto [ctx, cancel] = with_timeout(background(), kContainerStopLimit);
    end_preview(ctx, id, entry);
    cancel();
  }
}

// Ends the recorded process groups and containers and reports how many there were. It goes by the
// records alone and doesn't look at the table, so it has to run before this service starts
// previews of its own.
SandboxService::Leftovers SandboxService::remove_leftovers() {
  Leftovers out;
  if (processes_) {
    const auto sweep = processes_->kill_leftovers();
    out.process_groups = sweep.groups;
    out.processes = sweep.processes;
  }
  if (containers_dir_.empty() || !docker_) return out;
  std::error_code ec;
  // A folder that doesn't exist sets `ec` and gives an empty range, so there is simply nothing to
  // remove.
  for (const auto& file : fs::directory_iterator(containers_dir_, ec)) {
    const std::string id = file.path().filename().string();
    if (!is_container_id(id)) {
      fs::remove(file.path(), ec);
      continue;
    }
    auto [ctx, cancel] = with_timeout(background(), kContainerStopLimit);
    ignore_error(docker_->stop_container(ctx, id, 5), "the forced removal below decides");
    auto removed = docker_->remove_container(ctx, id);
    cancel();
    if (removed) ++out.containers;
    // A container Docker no longer knows loses its record as well, though it isn't counted. After
    // any other error the record stays, and the next sweep tries again.
    if (removed || removed.error().kind() == ErrorKind::NotFound) forget_container(id);
  }
  return out;
}

// The record is an empty file whose name is the container id. Failing to write it is not reported:
// the preview still runs, but a later sweep won't know of its container.
void SandboxService::note_container(const std::string& container_id) const {
  if (containers_dir_.empty() || !is_container_id(container_id)) return;
  if (!platform::make_dirs(containers_dir_, 0700)) return;
  const std::string path = containers_dir_ + "/" + container_id;
  // O_NOFOLLOW refuses a symbolic link at this name, so nothing outside the record folder gets
  // opened. The file needs no content.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Called only when the container has been removed or Docker doesn't know it; dropping the record
// earlier would hide a surviving container from the next sweep.
void SandboxService::forget_container(const std::string& container_id) const {
  if (containers_dir_.empty() || !is_container_id(container_id)) return;
  ::unlink((containers_dir_ + "/" + container_id).c_str());
}

Result<std::string> SandboxService::allowed_folder(const std::string& project_path) const {
  auto refuse = [&] { return fail(ErrorKind::Invalid, "project path not allowed: " + project_path); };
  // This must come before resolve(), which folds ".." away in the text. Behind a symbolic link,
  // the folded path and the one the system would follow can differ.
  if (has_dot_dot(project_path)) return refuse();
  const std::string folder = real_path(runner_.resolve(project_path));
  if (folder.empty()) return refuse();
  // Folder and roots are compared with their links followed. A link inside the work folder that
  // points elsewhere is therefore judged by its target.
  std::vector<std::string> roots{real_path(runner_.work_dir())};
  if (options_.extra_roots) {
    // Asked again on each call, so a change in the extra roots counts from the next start.
    for (const auto& r : options_.extra_roots()) {
      if (!r.empty()) roots.push_back(real_path(r));
    }
  }
  for (const auto& root : roots) {
    // Returns the resolved folder, and the start goes on with that one, so what runs is the path
    // that was checked and not the text of the request.
    if (inside(folder, root)) return folder;
  }
  return refuse();
}

bool is_preview_limit(const Error& e) {
  return e.has_code(kPreviewLimit);
}

// Gives the thread's place back on whichever path run_project() returns. It may be built only
// after reserve_start() succeeded: after a Conflict its destructor would erase the mark of the
// other start still under way.
class SandboxService::StartSlot {
 public:
  StartSlot(std::shared_ptr<Table> table, const Uuid& thread_id) : table_(std::move(table)), thread_id_(thread_id) {}
  // A copy would release the place when the first of the two is destroyed.
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;
  ~StartSlot() {
    std::lock_guard lk(table_->mu);
    table_->starting.erase(thread_id_);
  }

 private:
  std::shared_ptr<Table> table_;
  Uuid thread_id_;
};

// Takes the thread's place among the starts under way; the previews it
// replaces, to be stopped before the new one starts.
Result<std::vector<SandboxService::Replaced>> SandboxService::reserve_start(const Uuid& thread_id) {
  const std::size_t cap = options_.max_previews > 0 ? options_.max_previews : kDefaultMaxPreviews;
  std::lock_guard lk(table_->mu);
  if (table_->starting.contains(thread_id)) return fail(ErrorKind::Conflict, std::string(kThreadStartingText));
  std::vector<Replaced> replaced;
  // Each start under way holds one place, its preview's once in the table.
  std::size_t held = table_->starting.size();
  // The thread's own previews are not counted, since they are about to be replaced. Say the cap is
  // 3, A and B run, and C is starting with its entry already in the table. A new thread D finds 1
  // + 2 = 3 places held and is refused; a restart of A finds C and B, that is 2, and goes ahead.
  for (const auto& [id, e] : table_->entries) {
    if (e.server.thread_id == thread_id) {
      // Only a local preview has a fixed port worth waiting for; 0 tells run_project() to skip the
      // wait.
      replaced.push_back({id, e.server.mode == kModeLocal ? e.server.port : 0});
    } else if (!table_->starting.contains(e.server.thread_id)) {
      ++held;
    }
  }
  if (held >= cap) {
    return fail(ErrorKind::Unavailable, kPreviewLimit, std::string(kPreviewLimitPrefix) + std::to_string(cap) +
                                            " previews run at once; stop one first");
  }
  // Counted and inserted under one lock, so two starts can't both take the last place.
  table_->starting.insert(thread_id);
  return replaced;
}

Result<ProjectServer> SandboxService::run_project(const ContextPtr& ctx, RunProjectRequest request) {
  if (request.mode.empty()) request.mode = kModeLocal;
  if (request.project_path.empty()) return fail(ErrorKind::Invalid, "project path is required");
  if (request.mode != kModeLocal && request.mode != kModeDocker) {
    return fail(ErrorKind::Invalid, "unsupported run mode: " + request.mode);
  }
  // Everything that can refuse the request up to and including the reservation comes before the
  // earlier preview is stopped, so a bad folder or a full cap leaves that preview running.
  auto folder = allowed_folder(request.project_path);
  if (!folder) return tl::unexpected(folder.error());
  auto replaced = reserve_start(request.thread_id);
  if (!replaced) return tl::unexpected(replaced.error());
  const StartSlot slot(table_, request.thread_id);
  // The thread's earlier preview goes first, so the two never hold memory
  // and ports at once.
  for (const auto& r : *replaced) {
    // From here on the earlier preview is gone even if the new start fails.
    ignore_error(stop_project(ctx, r.id), "a preview that ended meanwhile is gone either way");
    // Its fixed port is no longer ours to claim once it left the table.
    if (r.local_port > 0 && !port_released(r.local_port)) {
      std::printf("Warning: port %d still answers after its preview was stopped\n", r.local_port);
      std::fflush(stdout);
    }
  }
  if (request.mode == kModeLocal) return run_local(request, *folder);
  return run_docker(ctx, request, *folder);
}

// Only drops the entry. The caller has to end the process or container itself, as the failure
// paths of both starts do.
void SandboxService::remove(const Uuid& id) {
  std::lock_guard lk(table_->mu);
  table_->entries.erase(id);
}

void SandboxService::set_status(const Uuid& id, const std::string& status) {
  std::lock_guard lk(table_->mu);
  // An id that has left the table is ignored, so a late update can't bring a stopped preview back.
  if (auto it = table_->entries.find(id); it != table_->entries.end()) it->second.server.status = status;
}

Result<ProjectServer> SandboxService::run_local(const RunProjectRequest& request, const std::string& folder) {
  ProjectServer server;
  server.id = Uuid::random();
  server.thread_id = request.thread_id;
  server.project_path = request.project_path;
  server.mode = std::string(kModeLocal);
  server.status = "starting";
  server.started_at = options_.clock->now();

  const StartCommand start = runner_.get_start_command(folder);
  if (start.command.empty()) {
    return fail(ErrorKind::Invalid, "unable to determine start command for project (detected type: " +
                                        runner_.detect_project_type(folder) + ", path: " + request.project_path +
                                        "). Please ensure the project has package.json, requirements.txt, go.mod, "
                                        "or .html files");
  }
  // Has to come before the entry is added: claim_port() stops the local previews on this port and
  // would otherwise find this one among them.
  if (auto st = claim_port(start.port); !st) return tl::unexpected(st.error());
  server.port = start.port;
  server.url = local_url(start.port);
  // The preview outlives the request that started it.
  auto [run_ctx, cancel] = with_cancel(background());
  {
    std::lock_guard lk(table_->mu);
    // The entry goes in before the process starts, so a stop arriving in between finds it. It has
    // no process yet, and its cancel function is then what ends the run.
    table_->entries[server.id] = Entry{server, cancel, nullptr};
  }
  auto cmd = runner_.run_with_output(run_ctx, folder, start.command, nullptr, start.args,
                                     processes_ ? &*processes_ : nullptr);
  if (!cmd) {
    cancel();
    remove(server.id);
    return tl::unexpected(cmd.error());
  }
  {
    std::lock_guard lk(table_->mu);
    // No entry here means it was stopped meanwhile. That stop has cancelled the run's context, so
    // the process needs no further handling.
    if (auto it = table_->entries.find(server.id); it != table_->entries.end()) it->second.process = *cmd;
  }
  // The exit watcher: a preview whose process ended leaves the table.
  std::weak_ptr<Table> weak = table_;
  // The table lock must not be held while registering: if the process has already ended, the
  // callback runs at once on this thread and takes that lock itself.
  const Uuid id = server.id;
  (*cmd)->on_result([weak, id](const LocalRunResult& result) {
    auto table = weak.lock();
    if (!table) return;
    std::lock_guard lk(table->mu);
    auto it = table->entries.find(id);
    if (it == table->entries.end()) return;
    it->second.server.status = result.wrote_stderr ? "error" : "stopped";
    table->entries.erase(it);
  });

  if (auto st = wait_for_server(server.port, options_.local_wait); !st) {
    // Cancelling ends the whole process group. The exit watcher may have dropped the entry
    // already, and removing it again does nothing.
    cancel();
    remove(server.id);
    return tl::unexpected(st.error());
  }
  std::lock_guard lk(table_->mu);
  // Looked up again because the lock was free during the wait, and a stop or the exit watcher may
  // have taken the entry.
  auto it = table_->entries.find(server.id);
  if (it == table_->entries.end()) {
    // It answered once and ended right after.
    server.status = "stopped";
    return server;
  }
  it->second.server.status = "running";
  return it->second.server;
}

// Creates an idle container with the folder mounted, installs the dependencies in it, then runs
// the start script in the background and waits for the published port. Container calls use the
// request's context; only the script gets one that lives longer.
Result<ProjectServer> SandboxService::run_docker(const ContextPtr& ctx, const RunProjectRequest& request,
                                                 const std::string& folder) {
  std::printf("[runProjectInDocker] Starting docker project, path: %s\n", request.project_path.c_str());
  ProjectServer server;
  server.id = Uuid::random();
  server.thread_id = request.thread_id;
  server.project_path = request.project_path;
  server.mode = std::string(kModeDocker);
  server.status = "starting";
  server.started_at = options_.clock->now();

  const std::string type = runner_.detect_project_type(folder);
  std::printf("[runProjectInDocker] Detected project type: %s\n", type.c_str());
  std::fflush(stdout);
  if (type == "unknown") return fail(ErrorKind::Invalid, "unable to detect project type for path: " + request.project_path);
  if (!docker_) return fail(ErrorKind::Unavailable, "failed to create container: no Docker client");
  const std::string image = docker_image(type);
  std::printf("[runProjectInDocker] Using image: %s\n", image.c_str());
  auto host_port = available_port();
  if (!host_port) {
    std::printf("[runProjectInDocker] Failed to get port: %s\n", host_port.error().message().c_str());
    std::fflush(stdout);
    return fail_wrap("failed to get available port", host_port.error());
  }
  std::printf("[runProjectInDocker] Using host port: %d\n", *host_port);
  // The port the type's local start command would use, for example 5173 for react and 3001 for go.
  // It is published on the host port chosen above.
  const int container_port = runner_.get_start_command(folder).port;
  std::printf("[runProjectInDocker] Container port: %d\n", container_port);

  ContainerConfig config;
  config.image = image;
  // A command that never ends keeps the container up, so that the install and start scripts can be
  // run in it one after the other.
  config.cmd = {"tail", "-f", "/dev/null"};
  config.work_dir = "/workspace";
  config.memory_limit = 1024;
  // The scripts begin with "cd /workspace", so this mount target and that path have to stay the
  // same.
  config.mounts = {{folder, "/workspace", false}};
  config.port_bindings = {{container_port, *host_port}};

  const std::string name = "vexil-project-" + server.id.to_string().substr(0, 8);
  std::printf("[runProjectInDocker] Creating container: %s\n", name.c_str());
  std::fflush(stdout);
  auto container = docker_->create_container(ctx, name, config);
  if (!container) {
    std::printf("[runProjectInDocker] Failed to create container: %s\n", container.error().message().c_str());
    std::fflush(stdout);
    return fail_wrap("failed to create container", container.error());
  }
  server.container_id = *container;
  // Recorded before the container is started, so if the server dies anywhere after this, the next
  // sweep still finds it.
  note_container(*container);
  std::printf("[runProjectInDocker] Container created: %s\n", container->substr(0, 12).c_str());
  std::printf("[runProjectInDocker] Starting container...\n");
  std::fflush(stdout);
  if (auto st = docker_->start_container(ctx, *container); !st) {
    // The record goes only if the removal worked; otherwise it is kept for the next sweep.
    if (docker_->remove_container(ctx, *container)) forget_container(*container);
    std::printf("[runProjectInDocker] Failed to start container: %s\n", st.error().message().c_str());
    std::fflush(stdout);
    return fail_wrap("failed to start container", st.error());
  }
  std::printf("[runProjectInDocker] Container started\n");
  std::fflush(stdout);

  if (const std::string install = docker_install_script(type); !install.empty()) {
    // Waits for the install to finish, as the start script needs its result. A failure is only
    // printed, and the wait for the port decides whether the preview came up.
    auto out = docker_->exec_in_container(ctx, *container, {"sh", "-c", install});
    if (!out) {
      std::printf("Warning: failed to install dependencies: exec failed: %s\n", out.error().message().c_str());
    } else if (!out->err.empty()) {
      std::printf("Install output: %s\n", (out->out + out->err).c_str());
    }
    std::fflush(stdout);
  }

  int port = *host_port;
  // The port Docker reports takes precedence over the one requested; if the lookup fails or lists
  // no such port, the requested one stands.
  if (auto ports = docker_->get_container_ports(ctx, *container); ports) {
    if (auto it = ports->find(container_port); it != ports->end()) port = it->second;
  }
  server.port = port;
  server.url = local_url(port);

  // The script runs for the life of the preview, not of the request that
  // started it.
  auto [script_ctx, end_script] = with_cancel(scripts_ctx_);
  if (const std::string script = docker_start_script(type, container_port); !script.empty()) {
    start_script(script_ctx, *container, script);
  }
  {
    std::lock_guard lk(table_->mu);
    // Only now can the preview be listed or stopped. Until here the thread's mark among the starts
    // holds its place under the cap. The entry has no process, and its cancel function ends the
    // script.
    table_->entries[server.id] = Entry{server, end_script, nullptr};
  }
  if (auto st = wait_for_server(port, options_.docker_wait); !st) {
    // Taken out of the table first, so that from here on no stop picks up a container that is
    // already being removed.
    remove(server.id);
    end_script();
    ignore_error(docker_->stop_container(ctx, *container, 5), "the start's failure is what the caller hears");
    if (docker_->remove_container(ctx, *container)) forget_container(*container);
    return fail_wrap("failed to start project server", st.error());
  }
  std::lock_guard lk(table_->mu);
  auto it = table_->entries.find(server.id);
  if (it == table_->entries.end()) return server;  // stopped meanwhile
  it->second.server.status = "running";
  return it->second.server;
}

void SandboxService::start_script(const ContextPtr& ctx, const std::string& container_id, const std::string& script) {
  // The task holds its own copies and a share of the Docker client, not `this`. A dev server's
  // exec doesn't return by itself, so it runs in the background and reads until the context is
  // cancelled.
  const bool started = scripts_.start([docker = docker_, ctx, container_id, script] {
    ignore_error(docker->exec_in_container(ctx, container_id, {"sh", "-c", script},
                                           DockerClient::ExecRead::kWhileContext),
                 "the wait for the server tells whether it came up");
  });
  if (!started) std::printf("Warning: start script not run: the service is shutting down\n");
}

Status SandboxService::wait_for_server(int port, std::chrono::milliseconds timeout) const {
  // A timeout of 10 s with an interval of 500 ms gives 20 attempts, and a timeout shorter than the
  // interval still gives one. The interval must not be zero, as it is the divisor. Time spent in
  // failing dials comes on top, so the wait can last longer than `timeout`.
  const auto attempts = std::max<std::int64_t>(1, timeout / options_.wait_interval);
  for (std::int64_t i = 0; i < attempts; ++i) {
    std::this_thread::sleep_for(options_.wait_interval);
    if (dial_localhost(port, options_.connect_limit)) return {};
  }
  return fail(ErrorKind::Deadline,
              "server not ready on port " + std::to_string(port) + " within " + seconds_text(timeout));
}

// Makes sure nothing answers on the port before a local start. Previews of this service that hold
// it are stopped, including those of other threads; a program it didn't start is left alone and
// the start is refused.
Status SandboxService::claim_port(int port) {
  if (!dial_localhost(port, std::chrono::milliseconds(1000))) return {};
  std::vector<Uuid> ours;
  {
    // The ids are collected first and stopped later, because stop_project() takes this same lock.
    std::lock_guard lk(table_->mu);
    for (const auto& [id, e] : table_->entries) {
      if (e.server.mode == kModeLocal && e.server.port == port) ours.push_back(id);
    }
  }
  const std::string in_use = "port " + std::to_string(port) + " is in use";
  if (ours.empty()) return fail(ErrorKind::Conflict, in_use + " by a program this server did not start");
  std::printf("[killProcessOnPort] Port %d is in use, attempting to kill the process\n", port);
  std::fflush(stdout);
  for (const Uuid& id : ours) ignore_error(stop_project(background(), id), "the port check below decides");
  if (!port_released(port)) return fail(ErrorKind::Conflict, in_use);
  return {};
}

bool SandboxService::port_released(int port) const {
  // Measured on the monotonic clock, so a change of the system time neither shortens nor stretches
  // the wait.
  const auto until = options_.clock->mono_now() + options_.port_release_wait;
  // Dials before looking at the deadline, so a free port returns at once and even a wait of zero
  // gets one try.
  while (dial_localhost(port, options_.connect_limit)) {
    if (options_.clock->mono_now() >= until) return false;
    std::this_thread::sleep_for(options_.wait_interval);
  }
  return true;
}

// Taking the entry out under the lock makes this call its only owner: of two stops at the same
// time, the second gets NotFound. Success means the entry was taken, not that each step of ending
// the preview worked; those failures are printed or ignored.
Status SandboxService::stop_project(const ContextPtr& ctx, const Uuid& id) {
  Entry entry;
  {
    std::lock_guard lk(table_->mu);
    auto it = table_->entries.find(id);
    if (it == table_->entries.end()) return fail(ErrorKind::NotFound, std::string(kErrServerNotFound));
    entry = std::move(it->second);
    table_->entries.erase(it);
  }
  end_preview(ctx, id, entry);
  return {};
}

// Expects an entry already out of the table and runs without the lock, since killing and Docker
// calls can take long. A failed step doesn't stop the ones after it.
void SandboxService::end_preview(const ContextPtr& ctx, const Uuid& id, Entry& entry) {
  std::printf("[StopProject] Stopping server %s, mode: %s\n", id.to_string().c_str(), entry.server.mode.c_str());
  if (entry.process) {
    std::printf("[StopProject] Calling KillFunc\n");
    std::fflush(stdout);
    if (auto st = entry.process->kill(); !st) {
      std::printf("Warning: failed to kill process: %s\n", st.error().message().c_str());
    }
  } else {
    std::printf("[StopProject] KillFunc is nil!\n");
  }
  std::fflush(stdout);
  // Also reaches what is left of a local group once its leader has exited.
  if (entry.cancel) entry.cancel();
  if (!entry.server.container_id.empty() && docker_) {
    // Gives the container a chance to end in order; its outcome doesn't matter, as the removal
    // follows in any case.
    ignore_error(docker_->stop_container(ctx, entry.server.container_id, 5), "the forced removal below decides");
    if (docker_->remove_container(ctx, entry.server.container_id)) forget_container(entry.server.container_id);
  }
}

Result<ProjectServer> SandboxService::get_project_server(const ContextPtr&, const Uuid& id) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->entries.find(id);
  if (it == table_->entries.end()) return fail(ErrorKind::NotFound, std::string(kErrServerNotFound));
  // Hands out a copy, so the caller can read it without the lock while the entry changes or
  // disappears.
  return it->second.server;
}

Result<ProjectServer> SandboxService::get_project_server_by_thread(const ContextPtr&, const Uuid& thread_id) const {
  std::lock_guard lk(table_->mu);
  const Entry* newest = nullptr;
  for (const auto& [id, e] : table_->entries) {
    if (e.server.thread_id != thread_id) continue;
    // Should a thread have several entries, the latest start wins. On equal times the first in id
    // order stays, as the comparison is strict.
    if (!newest || e.server.started_at > newest->server.started_at) newest = &e;
  }
  if (!newest) return fail(ErrorKind::NotFound, std::string(kErrServerNotFound));
  return newest->server;
}

// Returns copies in id order, which is not the order they were started in.
std::vector<ProjectServer> SandboxService::list_project_servers() const {
  std::lock_guard lk(table_->mu);
  std::vector<ProjectServer> out;
  out.reserve(table_->entries.size());
  for (const auto& [id, e] : table_->entries) out.push_back(e.server);
  return out;
}

Result<std::string> SandboxService::get_server_logs(const ContextPtr& ctx, const Uuid& id) const {
  ProjectServer server;
  {
    std::lock_guard lk(table_->mu);
    auto it = table_->entries.find(id);
    if (it == table_->entries.end()) return fail(ErrorKind::NotFound, std::string(kErrServerNotFound));
    // Copied so that the lock is free during the Docker call, which may be slow.
    server = it->second.server;
  }
  if (server.mode == kModeDocker && !server.container_id.empty() && docker_) {
    return docker_->get_container_logs(ctx, server.container_id);
  }
  // A local preview gives an empty text and no error, as does a container preview without a Docker
  // client.
  return std::string();
}

bool SandboxService::is_docker_available() const {
  if (!docker_) return false;
  auto [ctx, cancel] = with_timeout(background(), std::chrono::seconds(5));
  // Listing containers serves as the probe: an empty list still counts as available, and the
  // five-second limit keeps an engine that doesn't answer from blocking the caller for long.
  const bool ok = docker_->list_containers(ctx, false).has_value();
  cancel();
  return ok;
}

}  // namespace orbana::sandbox
