#pragma once
// For tests and benchmarks only: a small blocking WebSocket client over a
// loopback TCP socket, written against the protocol rather than our server
// so it sees exactly what a browser would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::ws::testing {

class WsTestClient {
 public:
  struct Options {
    // Extra request header lines, each "Name: value".
    std::vector<std::string> headers;
    // Replaces "127.0.0.1:<port>" as the Host header.
    std::string host;
    // Leave out the WebSocket upgrade headers (a plain GET).
    bool plain = false;
    // A small receive buffer (SO_RCVBUF before connecting) makes a client
    // that stops reading back up quickly; 0 keeps the system's default.
    int receive_buffer = 0;
    std::chrono::milliseconds timeout{5000};
  };

  WsTestClient(std::uint16_t port, std::string_view target) : WsTestClient(port, target, Options{}) {}
  WsTestClient(std::uint16_t port, std::string_view target, Options options) : timeout_(options.timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (options.receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;

    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " +
                      (options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host) + "\r\n";
    if (!options.plain) {
      req +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    }
    for (const auto& h : options.headers) req += h + "\r\n";
    req += "\r\n";
    if (!write_all(req)) return;
    read_response();
  }

  ~WsTestClient() { hang_up(); }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The handshake's answer: 101 when upgraded, 0 when none arrived.
  int status() const { return status_; }
  // The body of a refusal.
  const std::string& body() const { return body_; }

  // One masked text frame.
  bool send_text(std::string_view text) { return write_all(frame(0x1, text)); }

  // The next text message, answering pings on the way; nullopt when none
  // arrives within the time-out or the server ends the connection.
  std::optional<std::string> next() { return next_within(timeout_); }
  std::optional<std::string> next_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::uint8_t opcode = 0;
      std::string payload;
      if (!read_frame(deadline, opcode, payload)) return std::nullopt;
      switch (opcode) {
        case 0x1:
          return payload;
        case 0x8:
          server_closed_ = true;
          return std::nullopt;
        case 0x9:
          write_all(frame(0xA, payload));
          break;
        default:
          break;
      }
    }
  }

  // True when the server ends the connection (close frame, end of stream or
  // reset) within the time-out; messages before that are skipped.
  bool wait_closed() {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!server_closed_ && !eof_) {
      std::uint8_t opcode = 0;
      std::string payload;
      if (!read_frame(deadline, opcode, payload)) break;
      if (opcode == 0x8) server_closed_ = true;
    }
    return server_closed_ || eof_;
  }

  // For event loops over many clients: the socket, and the number of text
  // messages completed by what can be read now without waiting (pings are
  // answered). Ended connections give 0 from then on; see ended().
  int fd() const { return fd_; }
  std::size_t drain_available() {
    std::size_t texts = 0;
    while (fd_ >= 0 && !eof_ && receive(MSG_DONTWAIT)) {
      std::uint8_t opcode = 0;
      std::string payload;
      // A deadline in the past: frames already buffered, no waiting.
      while (read_frame(std::chrono::steady_clock::time_point{}, opcode, payload)) {
        if (opcode == 0x1) ++texts;
        if (opcode == 0x8) server_closed_ = true;
        if (opcode == 0x9) write_all(frame(0xA, payload));
      }
    }
    return texts;
  }
  bool ended() const { return eof_ || server_closed_; }

  // Closes the socket without a close handshake, as a crashed tab would.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t len = payload.size();
    if (len < 126) {
      out.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(len >> 8));
      out.push_back(static_cast<char>(len & 0xFF));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    const char key[4] = {0x1f, 0x2e, 0x3d, 0x4c};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (fd_ < 0) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::size_t available() const { return buf_.size() - pos_; }
  const std::uint8_t* at(std::size_t i) const { return reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_ + i); }

  // Reads more bytes into the buffer; false on time-out, end or error.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    return receive(0);
  }

  bool receive(int flags) {
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
    if (n <= 0) {
      if (n == 0 || errno == ECONNRESET) eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool read_frame(std::chrono::steady_clock::time_point deadline, std::uint8_t& opcode, std::string& payload) {
    while (true) {
      if (available() >= 2) {
        const std::uint8_t b1 = *at(1);
        std::uint64_t len = b1 & 0x7F;
        std::size_t head = 2;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        if (available() >= head) {
          if (head > 2) {
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = (len << 8) | *at(i);
          }
          if (available() >= head + len) {
            opcode = *at(0) & 0x0F;
            payload.assign(buf_.data() + pos_ + head, static_cast<std::size_t>(len));
            pos_ += head + static_cast<std::size_t>(len);
            return true;
          }
        }
      }
      if (!fill(deadline)) return false;
    }
  }

  void read_response() {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
      if (!fill(deadline)) return;
    }
    const std::string head = buf_.substr(pos_, end + 4 - pos_);
    pos_ = end + 4;
    if (head.rfind("HTTP/1.1 ", 0) == 0) status_ = std::stoi(head.substr(9, 3));
    if (status_ == 101) return;
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
    }
    while (available() < length && fill(deadline)) {
    }
    body_ = buf_.substr(pos_, std::min(length, available()));
    pos_ += body_.size();
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  std::size_t pos_ = 0;
  int status_ = 0;
  std::string body_;
  bool eof_ = false;
  bool server_closed_ = false;
};

}  // namespace orbana::ws::testing
