#pragma once
// A thin client of the Docker Engine API over our HTTP client: containers
// made from a plain settings record (the image pulled first when the Engine
// lacks it), commands run inside them, their logs and port mappings, and
// start, stop, removal and listing.
//
//   auto docker = DockerClient::from_env();      // contacts nothing yet
//   auto id = (*docker)->create_container(ctx, "vexil-project-1a2b3c4d", config);
//   auto out = (*docker)->exec_in_container(ctx, *id, {"sh", "-c", "npm install"});
//
// The Engine is reached at DOCKER_HOST ("unix:///var/run/docker.sock" when
// unset, or "tcp://host:port", with TLS when DOCKER_CERT_PATH names a folder
// holding ca.pem, cert.pem and key.pem). The API version is
// DOCKER_API_VERSION, or else agreed with the Engine through /_ping on the
// first call that needs it. Every method is safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"

namespace orbana::sandbox {

inline constexpr std::string_view kErrServerNotFound = "project server not found";
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultDockerApiVersion = "1.45";

struct MountConfig {
  std::string source;  // host path
  std::string target;  // path inside the container
  bool read_only = false;
};

struct PortBinding {
  int container_port = 0;
  int host_port = 0;  // 0 or less: the Engine picks one; always on 127.0.0.1
};

struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> env;  // "NAME=value"
  std::string work_dir;
  std::int64_t memory_limit = 0;  // MiB; 0 means no limit
  std::int64_t cpu_quota = 0;     // handed over unchanged; 0 means none
  std::vector<MountConfig> mounts;
  std::vector<PortBinding> port_bindings;
};

struct ExecOutput {
  std::string out;
  std::string err;
};

// The settings the client is made from, as the environment gives them.
struct DockerSettings {
  std::string host;         // DOCKER_HOST; empty: the default socket
  std::string api_version;  // DOCKER_API_VERSION; empty: negotiate
  std::string cert_path;    // DOCKER_CERT_PATH
  bool tls_verify = false;  // DOCKER_TLS_VERIFY set

  static DockerSettings at(std::string host, std::string api_version = "") {
    DockerSettings s;
    s.host = std::move(host);
    s.api_version = std::move(api_version);
    return s;
  }
};

// Splits the Engine's multiplexed stream (an 8-byte header per frame: the
// stream, three zero bytes, the payload length big-endian) into standard
// output and error. Frames may be cut anywhere between feeds.
class StreamDemuxer {
 public:
  // Both streams into `out`, in arrival order (logs); else split.
  explicit StreamDemuxer(bool merged = false) : merged_(merged) {}
  // False once a frame names no known stream; later input is ignored.
  bool feed(std::string_view bytes);
  // True when no frame is left half-read.
  bool complete() const { return header_fill_ == 0 && remaining_ == 0; }
  bool failed() const { return failed_; }
  std::string& out() { return out_; }
  std::string& err() { return err_; }

 private:
  bool merged_;
  bool failed_ = false;
  unsigned char header_[8] = {};
  std::size_t header_fill_ = 0;
  std::size_t remaining_ = 0;
  std::string* target_ = nullptr;
  std::string out_;
  std::string err_;
};

class DockerClient {
 public:
  // NewDockerClient: reads the environment; "failed to create docker
  // client: <cause>" only when the settings cannot be used.
  static Result<std::unique_ptr<DockerClient>> from_env();
  static Result<std::unique_ptr<DockerClient>> make(const DockerSettings& settings);

  // Inspects the image, pulls it when that fails (the progress read to its
  // end), then creates the container. Gives the Engine's id.
  Result<std::string> create_container(const ContextPtr& ctx, const std::string& name, const ContainerConfig& config);
  // How long an attached command's output is read once it runs: to its
  // end whatever happens to the context, or until the context ends. The
  // command runs on in the container either way.
  enum class ExecRead { kToEnd, kWhileContext };
  // Runs `cmd` (no shell added) and collects its output until it exits.
  // Its exit status is not examined.
  Result<ExecOutput> exec_in_container(const ContextPtr& ctx, const std::string& container_id,
                                       const std::vector<std::string>& cmd, ExecRead read = ExecRead::kToEnd);
  // What the main command printed, both streams in arrival order.
  Result<std::string> get_container_logs(const ContextPtr& ctx, const std::string& container_id);
  // Container port -> host port, for every mapped port with a binding.
  Result<std::map<int, int>> get_container_ports(const ContextPtr& ctx, const std::string& container_id);
  Status start_container(const ContextPtr& ctx, const std::string& container_id);
  // `timeout_seconds`: how long the Engine waits before it kills.
  Status stop_container(const ContextPtr& ctx, const std::string& container_id, std::optional<int> timeout_seconds);
  // Without force, keeping volumes and links.
  Status remove_container(const ContextPtr& ctx, const std::string& container_id);
  // The Engine's list (running containers only unless `all`).
  Result<Json> list_containers(const ContextPtr& ctx, bool all);

  // The create body the Engine receives for `config`.
  static Json create_body(const ContainerConfig& config);

 private:
  struct Endpoint {
    std::string base_url;  // "http://localhost" for a unix socket
    std::string unix_socket;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
  };
  DockerClient(Endpoint endpoint, std::string fixed_version)
      : endpoint_(std::move(endpoint)), version_(std::move(fixed_version)) {}

  http::ClientRequest request(const std::string& method, const std::string& path_and_query,
                              const ContextPtr& ctx) const;
  // "/v1.45" once the version is known; negotiates on the first call.
  Result<std::string> prefix(const ContextPtr& ctx);
  // Sends a JSON request under the version prefix; an Engine error status
  // becomes "Error response from daemon: <message>".
  Result<http::ClientResponse> call(const ContextPtr& ctx, const std::string& method,
                                    const std::string& path_and_query, const Json* body = nullptr);

  Endpoint endpoint_;
  std::mutex mu_;
  std::string version_;  // empty until fixed or negotiated
};

}  // namespace orbana::sandbox
