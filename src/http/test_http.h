#pragma once
// For http's tests only: a server on an ephemeral loopback port with a real
// worker pool, and a raw socket for what an HTTP client library hides.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/executor.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"

namespace orbana::http::testing {

class TestServer {
 public:
  explicit TestServer(std::size_t workers = 8) : pool_(workers, "http-test") {}
  ~TestServer() {
    server_.reset();
    pool_.shutdown();
  }

  Router& router() { return router_; }
  Server& server() { return *server_; }
  TaskPool& pool() { return pool_; }

  void start(ServerOptions options = {}) {
    options.dispatch = [this](std::function<void()> fn) { return pool_.submit(std::move(fn)); };
    server_ = std::make_unique<Server>(router_, std::move(options));
    auto st = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_NE(server_->port(), 0);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // One request without following redirects.
  ClientResponse call(std::string method, std::string_view path, std::string body = {}, Headers headers = {}) {
    ClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.follow_redirects = false;
    // Generous: a sanitizer build parsing a 70 MB upload while the whole
    // suite runs beside it takes several times its quiet 3 s.
    req.timeout = std::chrono::seconds(60);
    auto r = fetch(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : ClientResponse{};
  }

 private:
  TaskPool pool_;
  Router router_;
  std::unique_ptr<Server> server_;
};

// A blocking TCP socket to the loopback port with a receive time-out.
class RawSocket {
 public:
  // `receive_buffer` (bytes, 0: the system's) bounds what the kernel reads
  // ahead for a client that does not read. `from`: the loopback address
  // the connection comes from ("127.0.0.2"), so one machine plays several
  // clients; empty: the system's choice.
  explicit RawSocket(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     int receive_buffer = 0, const char* from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (*from != '\0') {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Ends the sending side; the answer can still be read.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset rather than an orderly end.
  void abort() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads exactly n bytes; fewer when the peer closes or the time-out hits.
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Reads up to and including the blank line that ends a header block.
  std::string read_head() {
    std::string out;
    char c;
    while (out.size() < 65536 && out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }

  // True when the peer closed the connection (EOF or reset) within the
  // receive time-out; any bytes that arrive first are skipped.
  bool closed_by_peer() {
    char buf[4096];
    while (true) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace orbana::http::testing
