/*
 * Runs a real server and talks to it over raw sockets with hand-built frames, so the tests check
 * both the bytes on the wire and the session behind them. frame() encodes what a client sends,
 * illegal shapes included, and read_frame() decodes what the server answers. The fixture's start()
 * must come before connect(), which does the handshake; its route echoes messages, keeps
 * connections in conns_ and counts close callbacks in closes_. Those callbacks run on other
 * threads than the test, so effects on the server side are polled with eventually() rather than
 * checked at once.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/test_wait.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;
using testing::RawSocket;
using testing::TestServer;

// Opcodes fill the low four bits of a frame's first byte. Those with bit 0x8 set are control
// frames, which may arrive between the fragments of a message.
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// A client frame. `claimed` overrides the length written in the header.
std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                  std::optional<std::uint64_t> claimed = std::nullopt, std::uint8_t extra_bits = 0) {
  std::string out;
  // The top bit marks the last fragment and extra_bits lands in the reserved bits: a final text
  // frame starts with 0x81, and with extra_bits 0x40 it starts with 0xC1.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | extra_bits | opcode));
  // Only the header follows `claimed`; the loop at the end still appends the real payload, so a
  // frame can announce far more bytes than it carries.
  const std::uint64_t len = claimed.value_or(payload.size());
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest length form is used, big-endian: 5 is the single byte 5, 200 is 126 then 00 C8,
  // and 70000 is 127 then 00 00 00 00 00 01 11 70.
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(len)));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  // A fixed key will do, because the receiver takes the key from the frame and undoes the XOR with
  // it.
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

// Big-endian, as a close body starts: 1000 is 0x03E8 and gives the bytes 03 E8. The braces build a
// string of exactly these two characters, zero bytes included.
std::string close_code(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// Reads one server frame. Empty means the stream ended early or the frame was masked, so callers
// test the result before using it. The FIN bit is not looked at.
std::optional<ServerFrame> read_frame(RawSocket& sock) {
  std::string h = sock.read_exact(2);
  if (h.size() != 2) return std::nullopt;
  ServerFrame f;
  f.opcode = static_cast<std::uint8_t>(h[0]) & 0x0F;
  if ((static_cast<std::uint8_t>(h[1]) & 0x80) != 0) return std::nullopt;  // servers never mask
  std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
  if (len >= 126) {
    std::string ext = sock.read_exact(len == 126 ? 2 : 8);
    len = 0;
    // The cast matters where char is signed: in the length 00 CD (205), CD would otherwise widen
    // to a negative number and set all the higher bits.
    for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  f.payload = sock.read_exact(static_cast<std::size_t>(len));
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

// `extra` replaces the key and version headers together, so a caller can leave out or spoil either
// one. The default key belongs with the Accept value that connect() expects; change both or
// neither.
std::string upgrade_request(std::string_view extra = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                     "Sec-WebSocket-Version: 13\r\n",
                            std::string_view method = "GET") {
  return std::string(method) + " /ws?threadId=t1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         std::string(extra) + "\r\n";
}

class WebSocketTest : public ::testing::Test {
 protected:
  void start(WsOptions options = {}, ServerOptions server_options = {}) {
    // `options` is captured by value because the handler runs for later requests, after start()
    // has returned.
    server_.router().get("/ws", [this, options](RequestContext& ctx) {
      auto ws = ctx.upgrade_websocket(options);
      // Nothing is registered for a refused upgrade, so it adds nothing to conns_ and can never
      // count in closes_.
      if (!ws) return;
      std::shared_ptr<WsConnection> conn = *ws;
      // The message handler is handed to the connection itself; a strong pointer in it could make
      // the connection keep itself alive.
      std::weak_ptr<WsConnection> weak = conn;
      conn->start(
          [weak](std::string msg) {
            if (auto c = weak.lock()) c->try_send(std::make_shared<const std::string>("echo:" + msg));
          },
          [this] { ++closes_; });
      // The connection is started before it is listed, so a client may already be exchanging
      // messages while conns_ does not have it yet.
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
    });
    server_.router().get("/plain", [](RequestContext& ctx) { ctx.response().set_text(200, "plain"); });
    server_.start(std::move(server_options));
  }

  // Connects and completes the handshake.
  std::unique_ptr<RawSocket> connect() {
    auto sock = std::make_unique<RawSocket>(server_.server().port());
    EXPECT_TRUE(sock->send_all(upgrade_request()));
    const std::string head = sock->read_head();
    // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value. The
    // socket is returned even after a bad handshake. rfind with position 0 tests for a prefix.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    return sock;
  }

  // Polls because the client can see the 101 before the handler has stored the connection. Returns
  // null if none appears in time.
  std::shared_ptr<WsConnection> last_connection() {
    std::shared_ptr<WsConnection> c;
    eventually([&] {
      std::lock_guard lk(mu_);
      if (!conns_.empty()) c = conns_.back();
      return c != nullptr;
    });
    return c;
  }

  // Counts close callbacks over the whole test and is never reset, so tests with several
  // connections compare it with a running total.
  std::atomic<int> closes_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<WsConnection>> conns_;  // held, as a hub would
  TestServer server_;  // last: its handlers use the members above until it is gone
};

// Sessions take at most half of the connection budget: past it an upgrade
// is refused with 503 while plain requests are still served, and a session
// that ends gives its place back.
TEST_F(WebSocketTest, SessionsPastHalfTheConnectionBudgetAreRefused) {
  ServerOptions options;
  // Half of 8 leaves room for 4 sessions: the loop below takes them all and the fifth upgrade is
  // the one refused.
  options.max_connections = 8;
  start({}, std::move(options));
  std::vector<std::unique_ptr<RawSocket>> open;
  for (int i = 0; i < 4; ++i) open.push_back(connect());

  const auto try_upgrade = [&] {
    RawSocket sock(server_.server().port());
    EXPECT_TRUE(sock.send_all(upgrade_request()));
    const std::string head = sock.read_head();
    // Any other answer is returned without a body: after a 101 no body follows, and reading for
    // one would wait on a server with nothing to send.
    if (head.rfind("HTTP/1.1 503 ", 0) != 0) return head;
    return head + sock.read_exact(std::string_view("websocket: too many connections").size());
  };
  const std::string refused = try_upgrade();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("websocket: too many connections"), std::string::npos) << refused;
  EXPECT_EQ(server_.call("GET", "/plain").body, "plain");

  // The place is freed only once the server notices the hang-up, hence the repeated attempts. Each
  // attempt uses a socket of its own, which goes away with the call.
  open.front()->abort();
  EXPECT_TRUE(eventually([&] { return try_upgrade().rfind("HTTP/1.1 101 ", 0) == 0; }));
}

TEST_F(WebSocketTest, EchoesMessagesAnswersPingsAndClosesCleanly) {
  start();
  auto sock = connect();

  ASSERT_TRUE(sock->send_all(frame(kText, "hello")));
  auto echo = read_frame(*sock);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, kText);
  EXPECT_EQ(echo->payload, "echo:hello");

  // Fragments are joined; a ping between them is answered at once.
  ASSERT_TRUE(sock->send_all(frame(kText, "hel", false) + frame(kPing, "p") + frame(kContinuation, "lo")));
  // The pong comes first because the text message is not complete, and so not delivered, until the
  // continuation after the ping.
  auto pong = read_frame(*sock);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "p");
  auto joined = read_frame(*sock);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->payload, "echo:hello");
  // UTF-8 is checked on the whole message, so a character may straddle fragments.
  ASSERT_TRUE(sock->send_all(frame(kText, "caf\xC3", false) + frame(kContinuation, "\xA9")));
  auto accented = read_frame(*sock);
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->payload, "echo:caf\xC3\xA9");

  // Both longer length encodings, in and out.
  for (std::size_t size : {std::size_t{200}, std::size_t{70000}}) {
    // The echo adds five bytes, so the replies are 205 and 70005 long and use the two-byte and
    // eight-byte forms as well. The default message limit has to admit 70000 bytes.
    const std::string big(size, 'x');
    ASSERT_TRUE(sock->send_all(frame(kText, big)));
    auto back = read_frame(*sock);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, "echo:" + big);
  }

  ASSERT_TRUE(sock->send_all(frame(kClose, close_code(1000))));
  auto reply = read_frame(*sock);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, kClose);
  EXPECT_EQ(reply->payload, close_code(1000));
  EXPECT_TRUE(sock->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return closes_ == 1; }));
  EXPECT_TRUE(last_connection()->closed());
  EXPECT_FALSE(last_connection()->try_send(std::make_shared<const std::string>("late")));
}

TEST_F(WebSocketTest, RefusesOversizedAndMalformedFrames) {
  WsOptions options;
  // With 64, a single 100-byte frame is too big by itself, while two fragments of 40 pass one by
  // one and fail on their sum of 80.
  options.max_message_size = 64;
  start(options);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  // Each case gives the bytes sent and the code expected back: 1009 for too big, 1002 for a
  // protocol error, 1007 for invalid data. The huge claimed length has no payload behind it, so it
  // is answered only if the session decides from the header.
  const Case cases[] = {
      {"message over the limit", frame(kText, std::string(100, 'a')), 1009},
      {"fragments over the limit", frame(kText, std::string(40, 'a'), false) + frame(kContinuation, std::string(40, 'a')),
       1009},
      {"huge claimed length", frame(kText, "", true, true, std::uint64_t{1} << 62), 1009},
      {"unmasked frame", frame(kText, "hi", true, false), 1002},
      {"continuation first", frame(kContinuation, "hi"), 1002},
      {"long ping", frame(kPing, std::string(126, 'p')), 1002},
      {"reserved bit", frame(kText, "hi", true, true, std::nullopt, 0x40), 1002},
      {"unknown opcode", frame(0x3, "hi"), 1002},
      {"text that is not UTF-8", frame(kText, "caf\xC3("), 1007},
      {"text holding a surrogate", frame(kText, "\xED\xA0\x80"), 1007},
      {"text fragments ending mid-character", frame(kText, "caf\xC3", false) + frame(kContinuation, ""), 1007},
      {"close reason that is not UTF-8", frame(kClose, close_code(1000) + "\xFF"), 1007},
      {"one-byte close body", frame(kClose, "\x03"), 1002},
      {"close code below the defined ones", frame(kClose, close_code(999)), 1002},
      {"close code 1004 (reserved)", frame(kClose, close_code(1004)), 1002},
      {"close code 1005 (never sent)", frame(kClose, close_code(1005)), 1002},
      {"close code 1006 (never sent)", frame(kClose, close_code(1006)), 1002},
      {"close code 1015 (never sent)", frame(kClose, close_code(1015)), 1002},
      {"close code 2999 (unassigned)", frame(kClose, close_code(2999)), 1002},
      {"close code 5000", frame(kClose, close_code(5000)), 1002},
      // Valid codes are echoed as for any close.
      {"close code 1011", frame(kClose, close_code(1011) + "oops"), 1011},
      {"close code 3000", frame(kClose, close_code(3000)), 3000},
      {"close code 4999", frame(kClose, close_code(4999)), 4999},
  };
  // closes_ adds up over the cases, as each one ends its own connection. Waiting for the count
  // before the next case keeps the two in step.
  int expected_closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = connect();
    sock->send_all(c.bytes);
    auto f = read_frame(*sock);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kClose);
    // The whole payload is compared, so a reply that sent back the reason \"oops\" along with 1011
    // would fail.
    EXPECT_EQ(f->payload, close_code(c.code));
    EXPECT_TRUE(sock->closed_by_peer());
    ++expected_closes;
    EXPECT_TRUE(eventually([&] { return closes_ == expected_closes; }));
  }
}

TEST_F(WebSocketTest, DropsPeersThatStopAnsweringPings) {
  WsOptions options;
  // An idle time-out far above the ping interval: a busy machine may keep
  // the lively peer below from answering for a few hundred milliseconds.
  options.ping_interval = 100ms;
  options.idle_timeout = 1s;
  start(options);

  // A peer that answers every ping outlives the idle time-out several times.
  auto lively = connect();
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto f = read_frame(*lively);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, kPing);
    ++pings;
    // Incoming frames are what restart the idle clock; the pong is the only traffic this peer
    // sends during the loop.
    ASSERT_TRUE(lively->send_all(frame(kPong, f->payload)));
  }
  // About 25 pings fit in 2.5 seconds at 100 ms each; the low bound leaves room for a slow
  // machine.
  EXPECT_GE(pings, 5);
  ASSERT_TRUE(lively->send_all(frame(kText, "still here")));
  std::optional<ServerFrame> f;
  // Pings may already be queued ahead of the echo, so they are skipped. An ended stream also
  // leaves the loop and fails the assertion below.
  do {
    f = read_frame(*lively);
  } while (f && f->opcode == kPing);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "echo:still here");
  EXPECT_EQ(closes_, 0);
  lively.reset();  // hanging up is noticed too
  EXPECT_TRUE(eventually([&] { return closes_ == 1; }));

  // A silent peer is cut off without a close handshake.
  auto silent = connect();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->closed_by_peer());
  // Idleness is checked on ping ticks and must exceed 1 s, so the cut comes at roughly 1.1 s. The
  // rest of the 4 s is slack.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(eventually([&] { return closes_ == 2; }));
}

TEST_F(WebSocketTest, SendQueueIsBoundedAndCloseWakesWaitingSenders) {
  WsOptions options;
  options.send_queue_size = 2;
  start(options);
  auto sock = connect();  // never reads from here on
  auto conn = last_connection();
  ASSERT_TRUE(conn);

  auto chunk = std::make_shared<const std::string>(1 << 20, 'z');
  // Fill the queue until it stays full: the socket buffers are then full too.
  int accepted = 0;
  do {
    while (accepted < 500 && conn->try_send(chunk)) ++accepted;
    // A refusal may only mean that the writer has not caught up yet. The queue counts as full when
    // a send is still refused after this pause; one that succeeds is counted and filling goes on.
    // The cap of 500 ends the loop if the peer's side somehow keeps absorbing data.
    std::this_thread::sleep_for(100ms);
  } while (accepted < 500 && conn->try_send(chunk) && ++accepted);
  ASSERT_LT(accepted, 500) << "the queue never filled up";

  auto blocked = std::async(std::launch::async, [&] { return conn->send_text(chunk); });
  // Still waiting after 100 ms shows that send_text blocks where try_send returns at once.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // Closing marks the session closed and wakes every waiting sender, which then returns false with
  // its message unsent.
  conn->close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(conn->try_send(chunk));
  // The close frame cannot get through to a peer that does not read; the session's one-second
  // grace timer ends it and brings the callback.
  EXPECT_TRUE(eventually([&] { return closes_ == 1; }));
}

// A peer that never reads fills its socket buffers and then the queue; the
// stalled write and the waiting sender each give up at the send deadline,
// and the connection goes, so nobody waits on that peer for good.
TEST_F(WebSocketTest, PeerThatNeverReadsIsDroppedAtTheSendDeadline) {
  WsOptions options;
  options.send_queue_size = 2;
  // The same deadline limits a sender's wait for queue room and a socket write that makes no
  // progress, so either may end the session first.
  options.send_timeout = 500ms;
  start(options);
  auto sock = connect();  // never reads from here on
  auto conn = last_connection();
  ASSERT_TRUE(conn);

  auto chunk = std::make_shared<const std::string>(1 << 20, 'z');
  int accepted = 0;
  while (accepted < 500 && conn->try_send(chunk)) ++accepted;
  ASSERT_LT(accepted, 500) << "the queue never filled up";

  auto blocked = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    // Queued or refused, the wait ends; waiting past the deadline would hang here.
    while (conn->send_text(chunk)) {
    }
    return std::chrono::steady_clock::now() - t0;
  });
  // Checked before get(), which would otherwise block without limit on a sender that is stuck.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "a sender is still waiting on a peer that never reads";
  EXPECT_LT(blocked.get(), 5s);
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(eventually([&] { return closes_ == 1; }));
  EXPECT_TRUE(sock->closed_by_peer());
}

TEST_F(WebSocketTest, RefusesBadHandshakes) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* must_contain;
  };
  const Case cases[] = {
      {"no key", upgrade_request("Sec-WebSocket-Version: 13\r\n"), "HTTP/1.1 400", "Sec-WebSocket-Key"},
      {"short key", upgrade_request("Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n"), "HTTP/1.1 400",
       "Sec-WebSocket-Key"},
      {"old version", upgrade_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 426", "Sec-WebSocket-Version: 13"},
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "'upgrade' token not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server_.server().port());
    ASSERT_TRUE(sock.send_all(c.request));
    const std::string head = sock.read_head();
    EXPECT_EQ(head.rfind(c.status_line, 0), 0u) << head;
    const std::size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    // 16 is the length of \"Content-Length: \", and stoul stops at the line end after the digits.
    // Head and body are searched together because the 426 case looks for a header.
    const std::string body = sock.read_exact(std::stoul(head.substr(at + 16)));
    EXPECT_NE((head + body).find(c.must_contain), std::string::npos) << head << body;
  }
  EXPECT_EQ(closes_, 0);
}

TEST_F(WebSocketTest, ShutdownClosesConnectionsWithoutWaiting) {
  start();
  auto a = connect();
  auto b = connect();
  // Both handlers must have stored their connections first, or the loop at the end could miss one.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return conns_.size() == 2;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_.server().shutdown(5s));
  // Finishing well inside the 5 s allowance shows that open sessions do not make shutdown wait it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(a->closed_by_peer());
  EXPECT_TRUE(b->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return closes_ == 2; }));
  std::lock_guard lk(mu_);
  // Connections held beyond the shutdown stay callable and simply refuse to send.
  for (auto& c : conns_) EXPECT_FALSE(c->try_send(std::make_shared<const std::string>("x")));
}

}  // namespace
}  // namespace orbana::http
