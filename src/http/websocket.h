#pragma once
// A WebSocket connection as the rest of the server sees it: no sockets, no
// Asio. Outgoing text is shared bytes, so a broadcast is encoded once and
// handed to every client without copying.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orbana::http {

struct WsOptions {
  // A message (all its fragments together) longer than this closes the
  // connection with status 1009 before the bytes are buffered.
  std::size_t max_message_size = 1 << 20;
  // Outgoing messages waiting to be written; try_send refuses beyond it.
  // What the source (set_source) holds is its owner's to bound.
  std::size_t send_queue_size = 256;
  // How long send_text waits for room in the queue, and how long one frame
  // may take to reach the socket. A peer that is not reading misses one of
  // the two and loses its connection, as a slow client does, so no sender
  // and no worker waits on it for good.
  std::chrono::milliseconds send_timeout{10000};
  // A ping goes out every ping_interval; a peer from which nothing (not even
  // a pong) has arrived for idle_timeout is dropped. Zero idle_timeout turns
  // both off.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds idle_timeout{60000};
};

class WsConnection {
 public:
  using MessageHandler = std::function<void(std::string message)>;
  using CloseHandler = std::function<void()>;
  // Gives the next text frame to write, or null when it has none now.
  using Source = std::function<std::shared_ptr<const std::string>()>;

  virtual ~WsConnection() = default;

  // Starts reading. Both handlers run on the server's worker pool, one at a
  // time for this connection: messages in arrival order, and the next one is
  // read only after the handler returned. on_close runs exactly once, after
  // the last on_message, whichever side ended the connection.
  virtual void start(MessageHandler on_message, CloseHandler on_close) = 0;

  // Queues one text frame. False when the queue is full or the connection
  // is closed; the message is then not sent.
  virtual bool try_send(std::shared_ptr<const std::string> text) = 0;
  // Queues one text frame, waiting for room up to the send time-out, after
  // which the connection is closed. False once the connection is closed.
  virtual bool send_text(std::shared_ptr<const std::string> text) = 0;

  // A second, pulled supply of text frames: once nothing queued by
  // try_send or send_text waits, the writer asks the source for more, on
  // an I/O thread and holding none of the connection's locks, and writes
  // what it gives until it gives null. So whatever the source keeps waits
  // where its owner can still merge or drop it, not in the connection.
  // Frames from the two supplies keep their order within each supply only.
  // Set it once, before the first wake(); the connection drops it when it
  // ends.
  virtual void set_source(Source source) = 0;
  // Tells the writer the source has something. Never waits; does nothing
  // once the connection is closed.
  virtual void wake() = 0;

  // Drops what is still queued, sends a close frame and closes the socket.
  virtual void close() = 0;
  virtual bool closed() const = 0;
  // Why this side dropped the connection because the peer did not read
  // (a frame, or room in the queue, not had within the send time-out);
  // empty when it ended otherwise. Final once the close handler runs.
  virtual std::string drop_reason() const { return {}; }
};

}  // namespace orbana::http
