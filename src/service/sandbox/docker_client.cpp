/*
 * Talks to a Docker Engine over its HTTP API, through a unix socket or TCP, optionally with TLS.
 * Settings are turned into an endpoint once; after that each operation puts a version prefix
 * before its path, agreed with the Engine on first use. Short exchanges go through one helper that
 * sends JSON and turns statuses from 400 up into errors, while image pulls and command runs handle
 * the answer as it streams in. Output of commands and logs arrives in frames, which a small state
 * machine splits into stdout and stderr.
 */
#include "service/sandbox/docker_client.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace orbana::sandbox {
namespace {

// An unset variable and an empty one come out the same, so callers need only test for empty.
// Building a string straight from a null pointer would be undefined.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Path segments and query values that come from names and ids.
std::string escape(std::string_view text, std::string_view keep = "") {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: a negative value would be invalid for
  // isalnum and would index outside the hex table.
  for (unsigned char c : text) {
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // Characters in keep pass through unescaped. With ":/@" the text "host:5000/app:1" stays as it
    // is; without it, each ":" becomes %3A and the "/" becomes %2F.
    if (plain || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Prefers the "message" field of a JSON answer and falls back to the raw body without its trailing
// line breaks. The parse is told not to throw, so a body that is not JSON simply fails the object
// test. Only 404 and 409 get kinds of their own; every other status becomes Unavailable.
Error daemon_error(const http::ClientResponse& resp) {
  std::string message;
  auto j = Json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    message = j["message"].get<std::string>();
  } else {
    message = resp.body;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  }
  const ErrorKind kind = resp.status == 404 ? ErrorKind::NotFound
                         : resp.status == 409 ? ErrorKind::Conflict
                                              : ErrorKind::Unavailable;
  return Error(kind, "Error response from daemon: " + message);
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// "1.43" < "1.45", compared number by number.
bool version_less(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    std::size_t i = 0;
    // The bound is inclusive so that the part after the last dot is read, and an empty string
    // still gives one part, 0. The loop ends because i is set one past the end after the last
    // part.
    while (i <= v.size()) {
      std::size_t j = v.find('.', i);
      if (j == std::string_view::npos) j = v.size();
      out.push_back(std::strtol(std::string(v.substr(i, j - i)).c_str(), nullptr, 10));
      i = j + 1;
    }
    return out;
  };
  // Vectors compare element by element, so {1, 9} is less than {1, 43}, where a text comparison
  // would say the opposite. A shorter version that matches so far is the lesser: "1" < "1.0".
  return parts(a) < parts(b);
}

}  // namespace

// Accepts chunks cut at any point, even inside a header, because the header bytes gathered and the
// payload still due are kept between calls. When remaining_ is 0 the next bytes belong to a
// header, otherwise to the current payload. Once a header is rejected, the failure lasts and
// further input is ignored.
bool StreamDemuxer::feed(std::string_view bytes) {
  while (!bytes.empty() && !failed_) {
    if (remaining_ == 0) {
      const std::size_t take = std::min(bytes.size(), sizeof header_ - header_fill_);
      std::copy_n(bytes.data(), take, header_ + header_fill_);
      header_fill_ += take;
      bytes.remove_prefix(take);
      // The chunk ended inside the header; what has come so far is kept and the next call
      // completes it.
      if (header_fill_ < sizeof header_) break;
      header_fill_ = 0;
      const unsigned char stream = header_[0];
      // Stream numbers above 2 are not part of the framing, so the input is not framed output or
      // its position has been lost. Nothing after this point could be split reliably.
      if (stream > 2) {
        failed_ = true;
        break;
      }
      target_ = (stream == 2 && !merged_) ? &err_ : &out_;
      // The payload length is big-endian in the last four header bytes: 00 00 01 02 gives 256 + 2
      // = 258.
      remaining_ = (std::size_t{header_[4]} << 24) | (std::size_t{header_[5]} << 16) |
                   (std::size_t{header_[6]} << 8) | std::size_t{header_[7]};
      // Back to the loop test, so a frame of length 0 leads straight to the next header and a
      // chunk that ends here is not read further.
      continue;
    }
    const std::size_t take = std::min(bytes.size(), remaining_);
    target_->append(bytes.data(), take);
    remaining_ -= take;
    bytes.remove_prefix(take);
  }
  return !failed_;
}

Result<std::unique_ptr<DockerClient>> DockerClient::from_env() {
  DockerSettings s;
  s.host = env_or_empty("DOCKER_HOST");
  s.api_version = env_or_empty("DOCKER_API_VERSION");
  s.cert_path = env_or_empty("DOCKER_CERT_PATH");
  // Any non-empty value turns verification on, even "0" or "false".
  s.tls_verify = !env_or_empty("DOCKER_TLS_VERIFY").empty();
  return make(s);
}

// Checks the settings and builds the endpoint without contacting the Engine, so a wrong address
// shows only at the first request. An empty host means the default one.
Result<std::unique_ptr<DockerClient>> DockerClient::make(const DockerSettings& settings) {
  const std::string host = settings.host.empty() ? std::string(kDefaultDockerHost) : settings.host;
  auto failure = [](const std::string& cause) {
    return fail(ErrorKind::Invalid, "failed to create docker client: " + cause);
  };
  Endpoint ep;
  const auto scheme_end = host.find("://");
  if (scheme_end == std::string::npos) return failure("unable to parse docker host `" + host + "`");
  const std::string scheme = host.substr(0, scheme_end);
  const std::string address = host.substr(scheme_end + 3);
  if (address.empty()) return failure("unable to parse docker host `" + host + "`");
  // A certificate folder alone is enough to switch to TLS, without the verify flag.
  const bool tls = !settings.cert_path.empty() || settings.tls_verify;
  if (scheme == "unix") {
    // The connection goes to the socket; the URL's host is there only because an HTTP request
    // needs one.
    ep.unix_socket = address;
    ep.base_url = "http://localhost";
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    // Request paths are appended straight to the base URL, so an address that brought a path of
    // its own would mix with them.
    if (address.find('/') != std::string::npos) return failure("unable to parse docker host `" + host + "`");
    ep.base_url = (tls || scheme == "https" ? "https://" : "http://") + address;
  } else {
    return failure("protocol not available: " + scheme);
  }
  if (tls) {
    // Without a certificate folder the three files are looked for in the process's working
    // directory.
    const std::string dir = settings.cert_path.empty() ? std::string(".") : settings.cert_path;
    ep.ca_file = dir + "/ca.pem";
    ep.cert_file = dir + "/cert.pem";
    ep.key_file = dir + "/key.pem";
    // All three files are required as soon as TLS is on, whatever the scheme. Testing them here
    // names the unreadable file at once rather than leaving it to a failed handshake later.
    for (const auto* f : {&ep.ca_file, &ep.cert_file, &ep.key_file}) {
      if (!readable(*f)) return failure("could not read TLS file " + *f);
    }
  }
  return std::unique_ptr<DockerClient>(new DockerClient(std::move(ep), settings.api_version));
}

// Fills in what all requests share. The path must already carry the version prefix, except for the
// ping that finds out the version.
http::ClientRequest DockerClient::request(const std::string& method, const std::string& path_and_query,
                                          const ContextPtr& ctx) const {
  http::ClientRequest r;
  r.method = method;
  r.url = endpoint_.base_url + path_and_query;
  r.unix_socket = endpoint_.unix_socket;
  r.ca_file = endpoint_.ca_file;
  r.client_cert_file = endpoint_.cert_file;
  r.client_key_file = endpoint_.key_file;
  r.context = ctx;
  r.follow_redirects = false;
  return r;
}

// Gives the "/v1.43" part of each path. A version already set is used without asking. Otherwise
// the first caller pings while holding the lock, so others wait and reuse its answer. A failed
// ping leaves version_ empty, and the next call tries again.
Result<std::string> DockerClient::prefix(const ContextPtr& ctx) {
  std::lock_guard lk(mu_);
  if (version_.empty()) {
    auto ping = http::fetch(request("GET", "/_ping", ctx));
    if (!ping) return tl::unexpected(ping.error());
    const std::string offered = ping->headers.get("Api-Version");
    // An Engine older than we are speaks its own version; a newer one
    // still speaks ours.
    version_ = !offered.empty() && version_less(offered, kDefaultDockerApiVersion) ? offered
                                                                                  : std::string(kDefaultDockerApiVersion);
  }
  return "/v" + version_;
}

// Takes a path without the version and returns the whole answer in memory. Statuses from 400 up
// come back as errors, so callers that get a response need not check for them. The content type is
// set only when there is a body.
Result<http::ClientResponse> DockerClient::call(const ContextPtr& ctx, const std::string& method,
                                                const std::string& path_and_query, const Json* body) {
  auto p = prefix(ctx);
  if (!p) return tl::unexpected(p.error());
  auto req = request(method, *p + path_and_query, ctx);
  if (body) {
    req.body = dump_json(*body);
    req.headers.add("Content-Type", "application/json");
  }
  auto resp = http::fetch(req);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status >= 400) return tl::unexpected(daemon_error(*resp));
  return resp;
}

Json DockerClient::create_body(const ContainerConfig& config) {
  Json mounts = Json::array();
  for (const auto& m : config.mounts) {
    mounts.push_back(Json{{"Type", "bind"}, {"Source", m.source}, {"Target", m.target}, {"ReadOnly", m.read_only}});
  }
  Json exposed = Json::object();
  Json port_map = Json::object();
  // A port bound as 3000 becomes the key "3000/tcp" in both maps: one exposes it, the other
  // publishes it. A second binding for the same container port replaces the first. A host port of
  // 0 or less is sent as "0", which lets the Engine choose a free one; get_container_ports reads
  // back the choice.
  for (const auto& b : config.port_bindings) {
    const std::string key = std::to_string(b.container_port) + "/tcp";
    exposed[key] = Json::object();
    // Published on loopback only: the preview is reached through this
    // server, never from other machines.
    port_map[key] = Json::array(
        {Json{{"HostIp", "127.0.0.1"}, {"HostPort", b.host_port > 0 ? std::to_string(b.host_port) : std::string("0")}}});
  }
  Json body = Json::object();
  body["Image"] = config.image;
  body["Cmd"] = config.cmd;
  body["Env"] = config.env;
  body["WorkingDir"] = config.work_dir;
  // Without a terminal the Engine frames its output, which is the form StreamDemuxer expects.
  body["Tty"] = false;
  body["ExposedPorts"] = exposed;
  // The memory limit is shifted from MiB to bytes: 512 becomes 536870912. AutoRemove stays off so
  // that a container that has exited can still be inspected and its logs read until
  // remove_container is called.
  body["HostConfig"] = Json{{"Mounts", mounts},
                            {"Memory", config.memory_limit << 20},
                            {"CpuQuota", config.cpu_quota},
                            {"AutoRemove", false},
                            {"PortBindings", port_map}};
  return body;
}

Result<std::string> DockerClient::create_container(const ContextPtr& ctx, const std::string& name,
                                                   const ContainerConfig& config) {
  // A reference keeps its registry, path, tag and digest separators: the
  // Engine's route takes the rest of the path as the name.
  if (call(ctx, "GET", "/images/" + escape(config.image, ":/@") + "/json")) {
    std::printf("[CreateContainer] Image %s found locally\n", config.image.c_str());
  } else {
    // Any failed lookup leads here, not only a 404, so an unreachable Engine is reported as a
    // failed pull.
    std::printf("[CreateContainer] Image %s not found locally, pulling...\n", config.image.c_str());
    // A pull can take minutes, and buffered output would otherwise hide the message until it ends.
    std::fflush(stdout);
    auto p = prefix(ctx);
    if (!p) return fail_wrap("failed to pull image", p.error());
    // Sent directly rather than through call, which would hold the whole progress stream in
    // memory. In the query no separators are kept, so "app:1.2" goes out as "app%3A1.2".
    auto req = request("POST", *p + "/images/create?fromImage=" + escape(config.image), ctx);
    int status = 0;
    std::string head;  // enough of an error answer to name the cause
    req.on_headers = [&](int s, const http::Headers&) {
      status = s;
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      // Progress output is read and dropped. The limit is tested before appending, so the kept
      // text can pass 4096 by part of one chunk.
      if (status >= 400 && head.size() < 4096) head.append(chunk);
      return true;
    };
    auto pulled = http::fetch(req);
    if (!pulled) return fail_wrap("failed to pull image", pulled.error());
    if (status >= 400) {
      // Rebuilt as a plain response so that daemon_error can word it like any other refusal; the
      // status and body were taken by the callbacks.
      http::ClientResponse r;
      r.status = status;
      r.body = head;
      return fail_wrap("failed to pull image", daemon_error(r));
    }
  }
  std::fflush(stdout);
  const Json body = create_body(config);
  auto resp = call(ctx, "POST", "/containers/create?name=" + escape(name), &body);
  if (!resp) return fail_wrap("failed to create container", resp.error());
  auto j = Json::parse(resp->body, nullptr, false);
  // The id is what later calls address the container by, so an answer without one counts as a
  // failure even though the status was good.
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) {
    return fail(ErrorKind::Unavailable, "failed to create container: the Engine gave no id");
  }
  return j["Id"].get<std::string>();
}

// Takes two requests: the first registers the command and returns an exec id, the second starts it
// and streams its output until the command ends. The command's exit status is not asked for, so a
// command that fails still yields a normal result with its output.
Result<ExecOutput> DockerClient::exec_in_container(const ContextPtr& ctx, const std::string& container_id,
                                                   const std::vector<std::string>& cmd, ExecRead read) {
  const Json create{{"AttachStdin", false}, {"AttachStdout", true}, {"AttachStderr", true},
                    {"Tty", false},         {"Cmd", cmd}};
  auto made = call(ctx, "POST", "/containers/" + escape(container_id) + "/exec", &create);
  if (!made) return tl::unexpected(made.error());
  auto j = Json::parse(made->body, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) {
    return fail(ErrorKind::Unavailable, "exec create: the Engine gave no id");
  }
  auto p = prefix(ctx);
  if (!p) return tl::unexpected(p.error());
  // Only kWhileContext ties the reading to ctx. Otherwise the start request gets no context, so
  // the caller's cancellation does not cut the output short; the steps before this one still use
  // ctx.
  auto req = request("POST", *p + "/exec/" + escape(j["Id"].get<std::string>()) + "/start",
                     read == ExecRead::kWhileContext ? ctx : nullptr);
  req.headers.add("Content-Type", "application/json");
  req.body = dump_json(Json{{"Detach", false}, {"Tty", false}});
  StreamDemuxer demux;
  int status = 0;
  std::string error_body;
  req.on_headers = [&](int s, const http::Headers&) {
    status = s;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    // An error answer is ordinary text, not frames, so it must be kept away from the demuxer.
    if (status >= 400) {
      error_body.append(chunk);
      return true;
    }
    // The result can be ignored here because a failure sticks and is checked once after the stream
    // ends.
    demux.feed(chunk);
    return true;
  };
  auto started = http::fetch(req);
  if (!started) return tl::unexpected(started.error());
  if (status >= 400) {
    http::ClientResponse r;
    r.status = status;
    r.body = error_body;
    return tl::unexpected(daemon_error(r));
  }
  if (demux.failed()) return fail(ErrorKind::Unavailable, "Unrecognized input header");
  return ExecOutput{std::move(demux.out()), std::move(demux.err())};
}

Result<std::string> DockerClient::get_container_logs(const ContextPtr& ctx, const std::string& container_id) {
  auto resp = call(ctx, "GET", "/containers/" + escape(container_id) + "/logs?stdout=1&stderr=1");
  if (!resp) return tl::unexpected(resp.error());
  // Merged mode puts stderr into the same text as stdout, in the order the Engine sent them.
  StreamDemuxer demux(true);
  if (!demux.feed(resp->body)) return fail(ErrorKind::Unavailable, "Unrecognized input header");
  return std::move(demux.out());
}

// Maps container ports to host ports: "3000/tcp" bound to "49153" gives {3000: 49153}. If the
// answer has no usable port section the map is empty rather than an error, so callers must look
// for the port they need.
Result<std::map<int, int>> DockerClient::get_container_ports(const ContextPtr& ctx, const std::string& container_id) {
  auto resp = call(ctx, "GET", "/containers/" + escape(container_id) + "/json");
  if (!resp) return fail_wrap("failed to inspect container", resp.error());
  auto j = Json::parse(resp->body, nullptr, false);
  std::map<int, int> out;
  if (!j.is_object() || !j.contains("NetworkSettings") || !j["NetworkSettings"].is_object()) return out;
  const Json& ports = j["NetworkSettings"].value("Ports", Json::object());
  if (!ports.is_object()) return out;
  // Text that is empty or holds anything but digits becomes 0, so 0 means that no port could be
  // read.
  auto number = [](std::string_view text) {
    int v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return text.empty() ? 0 : v;
  };
  for (const auto& [key, bindings] : ports.items()) {
    // A port that is exposed but not published has null instead of a list and is skipped. If there
    // are several bindings, only the first counts.
    if (!bindings.is_array() || bindings.empty() || !bindings[0].is_object()) continue;
    std::string_view k(key);
    if (k.size() >= 4 && k.substr(k.size() - 4) == "/tcp") k.remove_suffix(4);
    const Json& hp = bindings[0].value("HostPort", Json(""));
    out[number(k)] = number(hp.is_string() ? hp.get<std::string>() : std::string());
  }
  return out;
}

// The Engine answers 304 for a container that is already running; that is below 400, so starting
// it again succeeds.
Status DockerClient::start_container(const ContextPtr& ctx, const std::string& container_id) {
  auto r = call(ctx, "POST", "/containers/" + escape(container_id) + "/start");
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Without a timeout the Engine applies its own grace period before it kills the process. A
// container that has already stopped answers 304 and counts as success.
Status DockerClient::stop_container(const ContextPtr& ctx, const std::string& container_id,
                                    std::optional<int> timeout_seconds) {
  std::string path = "/containers/" + escape(container_id) + "/stop";
  if (timeout_seconds) path += "?t=" + std::to_string(*timeout_seconds);
  auto r = call(ctx, "POST", path);
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Removal is not forced, so the Engine refuses while the container runs, with a 409 that arrives
// as Conflict. Stop it first.
Status DockerClient::remove_container(const ContextPtr& ctx, const std::string& container_id) {
  auto r = call(ctx, "DELETE", "/containers/" + escape(container_id));
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Without all, the Engine lists running containers only. The entries are passed on as the Engine
// wrote them; only the outer array is checked.
Result<Json> DockerClient::list_containers(const ContextPtr& ctx, bool all) {
  auto r = call(ctx, "GET", std::string("/containers/json") + (all ? "?all=1" : ""));
  if (!r) return tl::unexpected(r.error());
  auto j = Json::parse(r->body, nullptr, false);
  if (!j.is_array()) return fail(ErrorKind::Unavailable, "the Engine's container list is not an array");
  return j;
}

}  // namespace orbana::sandbox
