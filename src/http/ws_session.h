#pragma once
// Internal to src/http: the WebSocket protocol over a socket taken from an
// HTTP connection. Pulls in Asio, so only the transport's .cpp files
// include it.
//
// Our own framing rather than RESTinio's: theirs allocates whatever length
// a frame header claims before anything can refuse it, has no read limit,
// and leaves pings, fragments and queue bounds to the caller.

#include <utility>  // before Asio on g++ 12

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "http/message.h"
#include "http/websocket.h"

namespace orbana::http::detail {

using Dispatcher = std::function<bool(std::function<void()>)>;

// Checks a WebSocket handshake request. Gives the Sec-WebSocket-Accept value,
// or an Invalid error after writing the refusal into `resp`.
Result<std::string> check_handshake(const Request& req, Response& resp);

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::io_context& io, WsOptions options, Dispatcher dispatch, const std::string& accept_key);
  ~WsSession() override;

  // On an I/O thread: the socket taken over from the HTTP connection, and
  // whatever its previous owner needs kept alive while it is open.
  void attach(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> hold);
  // After the I/O threads have stopped: ends the session here and drops
  // every I/O object, so none outlives the io_context.
  void release_io();

  void start(MessageHandler on_message, CloseHandler on_close) override;
  bool try_send(std::shared_ptr<const std::string> text) override;
  bool send_text(std::shared_ptr<const std::string> text) override;
  void set_source(Source source) override;
  void wake() override;
  void close() override;
  bool closed() const override;

 private:
  struct Frame {
    std::shared_ptr<const std::string> payload;
    std::uint8_t opcode = 0;  // kRaw: bytes written as they are (the handshake)
  };
  static constexpr std::uint8_t kRaw = 0xFF;

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // Runs fn on the strand unless the I/O side is gone. Never call it with mu_ held.
  void io_post(std::function<void()> fn);
  bool queue_data(std::shared_ptr<const std::string> text, bool wait);

  // Strand only.
  void on_attached();
  void kick_writer();
  void write_next();
  // Fills batch_ from the queues, then from the source; false when there
  // is nothing to write.
  bool take_batch();
  void add_to_batch(Frame frame);
  void read_header();
  void on_header(const boost::system::error_code& ec);
  void on_extended(const boost::system::error_code& ec, std::size_t ext);
  void on_payload(const boost::system::error_code& ec);
  void resume_read();
  void arm_timer();
  // Once a close frame is queued: the peer gets a moment to take it, then
  // the socket closes whether or not it was written.
  void begin_closing();
  void fail_with(std::uint16_t code);
  void finish();

  // Worker side.
  void enqueue(std::function<void()> job);
  void drain();
  void deliver_close();

  const WsOptions opts_;
  const Dispatcher dispatch_;

  // I/O objects; touched on the strand, or by release_io once I/O stopped.
  std::optional<Strand> strand_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<boost::asio::steady_timer> close_timer_;
  std::optional<boost::asio::steady_timer> write_timer_;
  std::shared_ptr<void> hold_;

  // Shared between the strand and senders.
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Frame> data_;
  std::deque<Frame> control_;
  bool writing_ = false;
  bool woken_ = false;  // the source may have something the writer has not asked for
  bool attached_ = false;
  bool closed_ = false;  // no more sends; close frame queued or connection gone
  bool io_released_ = false;
  Source source_;  // set once, before has_source_; cleared when the session ends
  bool has_source_ = false;

  // Strand only.
  bool finished_ = false;
  bool closing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  // The frames of the write under way, one header each (none for raw
  // bytes), gathered into one socket write.
  std::vector<Frame> batch_;
  struct Header {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t size = 0;
  };
  std::vector<Header> batch_headers_;
  std::vector<boost::asio::const_buffer> batch_buffers_;
  std::size_t batch_bytes_ = 0;
  bool batch_closes_ = false;  // ends with our close frame
  std::uint64_t write_seq_ = 0;  // counts writes handed to the socket
  std::array<std::uint8_t, 14> in_header_{};
  std::array<std::uint8_t, 4> mask_{};
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::string frame_;
  std::string message_;
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::chrono::steady_clock::time_point last_rx_;

  // Delivery to the worker pool, one job at a time.
  std::mutex deliver_mu_;
  std::deque<std::function<void()>> inbox_;
  bool delivering_ = false;
  bool started_ = false;
  bool close_seen_ = false;
  bool close_queued_ = false;
  MessageHandler on_message_;
  CloseHandler on_close_;
};

}  // namespace orbana::http::detail
