// The WebSocket frame reader of a real session over a socket pair, fed the
// input in random pieces, against a plain reading of the frame rules: the
// same messages in the same order, a pong for every ping, the close code
// the rules call for, and on_close exactly once.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <optional>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "http/ws_session.h"

using orbana::fuzz::Input;
using orbana::fuzz::Splitter;
namespace asio = boost::asio;

namespace {

// Shared by the model and the session's options, so both give up on a message at the same size;
// exactly 512 bytes still passes.
constexpr std::size_t kMaxMessage = 512;

struct Frame {
  std::uint8_t opcode;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

struct Model {
  std::vector<std::string> messages;
  std::vector<Frame> replies;  // what the server sends after its handshake
};

// Codes 1004 to 1006 and 1015 to 2999 are refused, so a peer that sends 1005 is expected to get
// 1002 back.
bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The code goes out big-endian with no reason text: 1002 becomes the bytes 0x03 0xEA.
Frame close_with(unsigned code) {
  return {0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}};
}

// Walks the stream frame by frame. Wherever the bytes run out it returns what it has so far,
// without a close frame, since a reader would still be waiting for more.
Model reference(std::string_view s) {
  Model m;
  bool in_message = false;
  bool is_text = false;
  std::string message;
  const auto fail = [&](unsigned code) {
    m.replies.push_back(close_with(code));
    return m;
  };
  for (;;) {
    if (s.size() < 2) return m;
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    const auto b1 = static_cast<std::uint8_t>(s[1]);
    const bool fin = b0 & 0x80;
    const std::uint8_t op = b0 & 0x0F;
    if ((b0 & 0x70) || !(b1 & 0x80)) return fail(1002);
    const std::size_t len7 = b1 & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // The whole header has to be in before opcode and length are judged: a stream that ends inside
    // the mask gives no reply, not a 1002 or 1009.
    if (s.size() < 2 + ext + 4) return m;
    std::uint64_t len = len7;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len << 8 | static_cast<std::uint8_t>(s[2 + i]);
    }
    const std::string_view mask = s.substr(2 + ext, 4);
    s.remove_prefix(2 + ext + 4);
    // Control frames leave the open message alone, so they may come between its fragments.
    if (op & 0x8) {
      if (!fin || len > 125 || (op != 0x8 && op != 0x9 && op != 0xA)) return fail(1002);
    } else {
      if (op > 0x2 || (op == 0) != in_message) return fail(1002);
      // Judged from the header, before the payload is in. With 500 bytes gathered, 12 more pass
      // and 13 fail. The first test also keeps a huge 64-bit length from wrapping the sum.
      if (len > kMaxMessage || message.size() + len > kMaxMessage) return fail(1009);
    }
    if (s.size() < len) return m;
    std::string payload(s.substr(0, len));
    s.remove_prefix(len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (op == 0x9) {
      m.replies.push_back({0xA, payload});
      continue;
    }
    if (op == 0xA) continue;
    if (op == 0x8) {
      if (payload.size() == 1) return fail(1002);
      if (payload.size() >= 2) {
        const unsigned code = static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]);
        if (!valid_close_code(code)) return fail(1002);
        if (!orbana::is_valid_utf8(std::string_view(payload).substr(2))) return fail(1007);
      }
      // Echoes the code without the reason; an empty close is answered with an empty one.
      m.replies.push_back({0x8, payload.substr(0, 2)});
      return m;
    }
    if (op != 0) {
      in_message = true;
      is_text = op == 0x1;
    }
    message += payload;
    if (!fin) continue;
    in_message = false;
    // Checked on the whole message only, because a character may be split across fragments.
    if (is_text && !orbana::is_valid_utf8(message)) return fail(1007);
    m.messages.push_back(std::move(message));
    // The size limit above counts this string, and a moved-from string has no guaranteed content.
    message.clear();
  }
}

// The server's frames after its handshake; nullopt when they do not parse.
std::optional<std::vector<Frame>> server_frames(std::string_view out) {
  const std::size_t end = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/1.1 101 ") || end == std::string_view::npos) return std::nullopt;
  out.remove_prefix(end + 4);
  std::vector<Frame> frames;
  while (!out.empty()) {
    if (out.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    if (b0 & 0x70 || !(b0 & 0x80) || b1 & 0x80) return std::nullopt;  // unmasked, whole frames only
    std::size_t len = b1 & 0x7F;
    std::size_t at = 2;
    if (len >= 126) return std::nullopt;  // nothing the server echoes is that long
    if (out.size() < at + len) return std::nullopt;
    frames.push_back({static_cast<std::uint8_t>(b0 & 0x0F), std::string(out.substr(at, len))});
    out.remove_prefix(at + len);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::uint8_t seed = in.byte();
  const std::size_t max_piece = 1 + in.byte() % 64;
  std::string_view stream = in.rest();
  const Model want = reference(stream);

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int peer = fds[1];
  ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);

  asio::io_context io;
  // Jobs the session hands over wait here until settle() runs them, on this thread and in the
  // order they came.
  std::deque<std::function<void()>> jobs;
  orbana::http::WsOptions options;
  options.max_message_size = kMaxMessage;
  options.idle_timeout = std::chrono::milliseconds(0);
  auto session = orbana::http::detail::WsSession::create(
      io, options,
      [&jobs](std::function<void()> job) {
        jobs.push_back(std::move(job));
        return true;
      },
      "dGhlIHNhbXBsZSBub25jZQ==");
  asio::ip::tcp::socket socket(io);
  // From here the socket owns fds[0]; only the peer end is closed by hand.
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  session->attach(std::move(socket), nullptr);

  std::vector<std::string> messages;
  int closes = 0;
  session->start([&](std::string message) { messages.push_back(std::move(message)); }, [&] { ++closes; });

  std::string from_server;
  // Runs handlers and jobs in turns until a round does neither, since each may cause more of the
  // other. The server's bytes are read in every round, the last included.
  const auto settle = [&] {
    for (;;) {
      std::size_t ran = io.poll();
      // poll() leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing more.
      io.restart();
      while (!jobs.empty()) {
        // Taken off the queue before it runs, because a job may add others.
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        ++ran;
      }
      char buf[4096];
      for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) from_server.append(buf, static_cast<std::size_t>(n));
      if (ran == 0) return;
    }
  };

  settle();
  Splitter split(seed);
  while (!stream.empty()) {
    const std::size_t n = std::min(stream.size(), split.next(max_piece));
    // Without MSG_NOSIGNAL a write to a closed socket would end the process with SIGPIPE. After a
    // short write the rest goes out in a later round.
    const ssize_t wrote = ::send(peer, stream.data(), n, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the server closed its side
    stream.remove_prefix(static_cast<std::size_t>(wrote));
    settle();
  }
  // What the server has to say is said before the input ends: its closing
  // frame, if any, is already out.
  const auto frames = server_frames(from_server);
  ::shutdown(peer, SHUT_WR);
  settle();
  // A session that does not close at the end of its input is released by hand, so exactly one
  // on_close is due either way.
  if (closes == 0) {
    session->release_io();
    settle();
  }
  ::close(peer);

  FUZZ_CHECK(closes == 1);
  FUZZ_CHECK(messages == want.messages);
  FUZZ_CHECK(frames.has_value());
  FUZZ_CHECK(*frames == want.replies);
  return 0;
}
