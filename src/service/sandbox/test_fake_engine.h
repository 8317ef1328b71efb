/*
 * Serves each accepted connection on a thread of its own: serve() loops over read_request(), which
 * parses one request, and route(), which writes the canned answer for it. A constructor binds the
 * socket and then calls start(), so a client can connect as soon as the object exists. The threads
 * share the recorded requests, the images and the exec commands under one mutex. Requests build on
 * each other: a pull makes the next image inspect succeed, an exec create stores the command that
 * its start looks up, and a container create supplies the ports that an inspect echoes.
 */
#pragma once
// A fake Docker Engine for tests: a small HTTP/1.1 server over raw sockets
// on a temp unix socket or on loopback TCP, speaking the Engine API's
// routes that the sandbox uses. Exec and log streams are written in the
// Engine's multiplexed frame format, cut into pieces that arrive in
// separate reads. Every request is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace orbana::sandbox::testing {

// One parsed request as read_request() fills it. The query and version fields are written only
// when the target has them, so the struct must be fresh for each request.
struct EngineRequest {
  std::string method;
  std::string path;   // without the version prefix
  std::string query;  // without "?"
  std::string version;  // "1.45" from "/v1.45/...", empty for /_ping
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One frame of the multiplexed stream.
inline std::string frame(int stream, std::string_view payload) {
  // The header is 8 bytes: the stream number, three zero bytes, then the payload length with its
  // high byte first. A payload of 300 bytes on stream 1 gives 1 0 0 0 0 0 1 44, since 300 = 1 *
  // 256 + 44.
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  out.append(payload);
  return out;
}

class FakeEngine {
 public:
  // On a unix socket in a temp folder.
  FakeEngine() {
    // mkdtemp() replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // folder name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbana-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    socket_path_ = dir_ + "/docker.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    start();
  }
  // On loopback TCP.
  struct Tcp {};
  explicit FakeEngine(Tcp) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the kernel pick a free one. getsockname() below reads the
    // choice back, and a non-zero tcp_port_ is also what makes docker_host() return a TCP address.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    tcp_port_ = ntohs(addr.sin_port);
    start();
  }
  ~FakeEngine() {
    // The flag is set before the socket is shut down, so the acceptor finds it set when accept4()
    // fails and leaves its loop. Connection threads end when their client closes or a stream has
    // been sent, so clients must close kept-alive connections first or the joins below wait for
    // them.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has been joined, so no thread can be added any more. The list is moved out
    // under the lock and joined without it, because a connection thread may still need mu_ to
    // finish its request.
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conn_threads_);
    }
    for (auto& t : conns) t.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string docker_host() const {
    return tcp_port_ ? "tcp://127.0.0.1:" + std::to_string(tcp_port_) : "unix://" + socket_path_;
  }

  std::vector<EngineRequest> requests() {
    // Returns a copy, so the caller can read it while connections go on recording. The mutex is
    // not recursive: a caller that holds lock() must not call this.
    std::lock_guard lk(mu_);
    return requests_;
  }
  // "METHOD /path" of every request in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // What the fake holds and answers; set before use, or under lock().
  std::mutex& lock() { return mu_; }
  std::set<std::string> images;
  std::string api_version = "1.43";  // offered by /_ping
  // Host ports the inspect answers; empty: echo the create request's.
  std::map<std::string, std::string> port_map;
  // The multiplexed answer of an exec, by its command; pieces are sent
  // apart. The default writes nothing.
  std::function<std::vector<std::string>(const std::vector<std::string>& cmd)> exec_stream;
  std::string logs_stream;
  // Containers the Engine does not know: stop and removal answer 404.
  std::set<std::string> missing_containers;
  bool fail_start = false;
  bool fail_list = false;

 private:
  void start() {
    ::listen(listen_fd_, 64);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (stopping_) return;
          continue;
        }
        // The new thread may need mu_ at once to record a request; it then waits until its handle
        // is in the list.
        std::lock_guard lk(mu_);
        conn_threads_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static void answer(int fd, int status, const std::string& body, const std::string& extra = "") {
    // Content-Length tells the client where the body ends, so the connection can carry the next
    // request. Text passed as extra must be whole header lines, each with its own CRLF.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    send_all(fd, head + body);
  }

  // Sends a raw stream after the head, piece by piece, then closes: the
  // way the Engine hands over an attached connection.
  static void stream(int fd, bool upgrade, const std::vector<std::string>& pieces) {
    // Neither head gives a length: the end of the stream is the end of the connection. That is why
    // route() returns false after a stream and serve() then closes the socket.
    const std::string head = upgrade ? "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                                       "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n";
    send_all(fd, head);
    for (const auto& p : pieces) {
      send_all(fd, p);
      // Without the pause the kernel could join neighbouring pieces, and the client would not meet
      // frames split across reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool read_request(int fd, std::string& buf, EngineRequest& req) {
    char tmp[4096];
    std::size_t head_end;
    // buf outlives the call. One recv() can bring the end of this request together with the start
    // of the next, and what is left over is parsed on the next call.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query is cut off first, so that a slash inside it cannot be taken for the end of the
    // version prefix.
    if (auto q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    // For "/v1.45/containers/json" the second slash is at index 6, so the version is the 4
    // characters from index 2, "1.45", and the path becomes "/containers/json".
    if (target.rfind("/v", 0) == 0 && target.find('/', 1) != std::string::npos) {
      const auto slash = target.find('/', 1);
      req.version = target.substr(2, slash - 2);
      target.erase(0, slash);
    }
    req.path = target;
    // line_end stands on the CRLF before the next header. The last header has none after it, since
    // the head was cut before the blank line, so npos means "take the rest" and ends the loop. A
    // repeated header keeps its last value.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    // Only Content-Length announces a body; without it the body is empty.
    const std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  void serve(int fd) {
    std::string buf;
    EngineRequest req;
    while (read_request(fd, buf, req)) {
      {
        // Recorded before it is answered, so a test that has its reply will find the request in
        // requests().
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      if (!route(fd, req)) break;
      // Headers are added to the map and a missing query leaves the field alone, so without the
      // reset values would leak into the next request on this connection.
      req = EngineRequest();
    }
    ::close(fd);
  }

  static bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
  static bool ends_with(const std::string& s, std::string_view p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
  }

  // False when the connection was handed over to a stream and is done.
  bool route(int fd, const EngineRequest& req) {
    const std::string& p = req.path;
    if (p == "/_ping") {
      answer(fd, 200, "OK", "Api-Version: " + api_version + "\r\n");
    } else if (starts_with(p, "/images/") && ends_with(p, "/json")) {
      // 13 is the 8 characters of "/images/" plus the 5 of "/json". "/images/python%3A3/json" has
      // 23, which leaves the 10 of "python%3A3", decoded to "python:3".
      const std::string name = decode(p.substr(8, p.size() - 13));
      std::lock_guard lk(mu_);
      if (images.count(name)) {
        answer(fd, 200, "{}");
      } else {
        answer(fd, 404, R"({"message":"No such image: )" + name + "\"}");
      }
    } else if (p == "/images/create") {
      // Everything after the first "=" is taken as the name, so the image must be the only query
      // parameter.
      const std::string name = decode(req.query.substr(req.query.find('=') + 1));
      {
        std::lock_guard lk(mu_);
        images.insert(name);
      }
      stream(fd, false, {R"({"status":"Pulling from library"})" "\n", R"({"status":"Download complete"})" "\n"});
      return false;
    } else if (p == "/containers/create") {
      std::lock_guard lk(mu_);
      // A malformed body does not throw here; it leaves a value that is not an object, which the
      // inspect branch checks for.
      created_ = Json::parse(req.body, nullptr, false);
      answer(fd, 201, R"({"Id":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","Warnings":[]})");
    } else if (starts_with(p, "/containers/") && ends_with(p, "/start")) {
      answer(fd, fail_start ? 500 : 204, fail_start ? R"({"message":"cannot start"})" : "");
    } else if (starts_with(p, "/containers/") && (ends_with(p, "/stop") || req.method == "DELETE") &&
               missing(p.substr(12, p.find('/', 12) - 12))) {
      // "/containers/" has 12 characters, so the id runs from index 12 to the next slash, or to
      // the end for a DELETE without one. This branch must stand before the plain stop and DELETE
      // branches, which would answer 204 for the same paths.
      answer(fd, 404, R"({"message":"No such container: )" + p.substr(12, p.find('/', 12) - 12) + "\"}");
    } else if (starts_with(p, "/containers/") && ends_with(p, "/stop")) {
      answer(fd, 204, "");
    } else if (starts_with(p, "/containers/") && ends_with(p, "/exec")) {
      auto j = Json::parse(req.body, nullptr, false);
      std::lock_guard lk(mu_);
      // The position in exec_cmds_ is the number in the id: the first exec is "exec0". The push
      // and the size are under one lock, so parallel creates get different ids.
      exec_cmds_.push_back(j.value("Cmd", std::vector<std::string>{}));
      answer(fd, 201, R"({"Id":"exec)" + std::to_string(exec_cmds_.size() - 1) + "\"}");
    } else if (starts_with(p, "/exec/") && ends_with(p, "/start")) {
      // Takes the number back out of the id: "/exec/exec" is 10 characters and "/start" 6, so
      // "/exec/exec0/start" with 17 leaves the one character "0".
      const std::size_t index = std::stoul(p.substr(10, p.size() - 16));
      std::vector<std::string> cmd;
      decltype(exec_stream) producer;
      {
        std::lock_guard lk(mu_);
        cmd = exec_cmds_.at(index);
        // The function is copied and called after the lock is released, so it may take lock()
        // itself or run for long without blocking other connections.
        producer = exec_stream;
      }
      const bool upgrade = req.headers.count("upgrade") > 0;
      stream(fd, upgrade, producer ? producer(cmd) : std::vector<std::string>{});
      return false;
    } else if (starts_with(p, "/containers/") && ends_with(p, "/logs")) {
      std::string logs;
      {
        std::lock_guard lk(mu_);
        logs = logs_stream;
      }
      answer(fd, 200, logs);
    } else if (p == "/containers/json") {
      // This exact path also fits the prefix and suffix test of the inspect branch below, so it
      // has to be matched first.
      answer(fd, fail_list ? 500 : 200, fail_list ? R"({"message":"engine down"})" : "[]");
    } else if (starts_with(p, "/containers/") && ends_with(p, "/json")) {
      std::lock_guard lk(mu_);
      Json ports = Json::object();
      // An entry with an empty host port becomes null, a port that is not published; otherwise it
      // becomes a list with one binding. Before any container create there is nothing to echo and
      // the answer is an empty object.
      if (!port_map.empty()) {
        for (const auto& [k, v] : port_map) {
          ports[k] = v.empty() ? Json(nullptr) : Json::array({Json{{"HostIp", "0.0.0.0"}, {"HostPort", v}}});
        }
      } else if (created_.is_object()) {
        ports = created_["HostConfig"]["PortBindings"];
      }
      answer(fd, 200, dump_json(Json{{"Id", "x"}, {"NetworkSettings", Json{{"Ports", ports}}}}));
    } else if (req.method == "DELETE" && starts_with(p, "/containers/")) {
      answer(fd, 204, "");
    } else {
      answer(fd, 404, R"({"message":"page not found"})");
    }
    return true;
  }

  bool missing(const std::string& id) {
    std::lock_guard lk(mu_);
    return missing_containers.count(id) > 0;
  }

  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // An escape needs two characters after the "%"; a "%" nearer to the end is copied as it is,
      // and so is "+".
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

 public:
  // The body of the last container create.
  Json created() {
    std::lock_guard lk(mu_);
    return created_;
  }
  std::vector<std::vector<std::string>> exec_commands() {
    std::lock_guard lk(mu_);
    return exec_cmds_;
  }

 private:
  std::string dir_;
  std::string socket_path_;
  int tcp_port_ = 0;
  int listen_fd_ = -1;
  // Atomic because the acceptor reads it without holding mu_.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conn_threads_;
  std::vector<EngineRequest> requests_;
  std::vector<std::vector<std::string>> exec_cmds_;
  Json created_;
};

}  // namespace orbana::sandbox::testing
