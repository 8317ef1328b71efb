#include <utility>  // before Asio on g++ 12

#include "http/ws_session.h"

#include <poll.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.h"

namespace orbana::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidData = 1007;
constexpr std::uint16_t kTooBig = 1009;

// A status code a peer may put in a close frame: the defined ones that are
// not reserved for local use (1004-1006, 1015), and the ranges for
// libraries and applications.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// How long a close frame may take to leave before the socket just closes.
constexpr std::chrono::seconds kCloseGrace{1};

std::shared_ptr<const std::string> close_payload(std::uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return std::make_shared<const std::string>(std::move(p));
}

}  // namespace

class WsSessionImpl final : public WsSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  WsSessionImpl(boost::asio::io_context& io, WsOptions options, Dispatcher dispatch, const std::string& accept_key);
  ~WsSessionImpl() override;

  void attach(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> hold) override;
  void release_io() override;

  void start(MessageHandler on_message, CloseHandler on_close) override;
  bool try_send(std::shared_ptr<const std::string> text) override;
  bool send_text(std::shared_ptr<const std::string> text) override;
  void set_source(Source source) override;
  void wake() override;
  void close() override;
  bool closed() const override;
  std::string drop_reason() const override;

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
  // Arms the deadline of the write numbered `seq`.
  void watch_write(std::uint64_t seq);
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
  // Notes why the peer is dropped for not reading; the first reason holds.
  void note_dropped(std::string reason);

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
  std::string drop_reason_;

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

WsSessionImpl::WsSessionImpl(asio::io_context& io, WsOptions options, Dispatcher dispatch, const std::string& accept_key)
    : opts_(options),
      dispatch_(std::move(dispatch)),
      strand_(asio::make_strand(io)),
      timer_(*strand_),
      close_timer_(*strand_),
      write_timer_(*strand_) {
  auto handshake = std::make_shared<const std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key + "\r\n\r\n");
  control_.push_back(Frame{std::move(handshake), kRaw});
}

WsSessionImpl::~WsSessionImpl() = default;

void WsSessionImpl::io_post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (io_released_) return;
  asio::post(*strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

void WsSessionImpl::attach(asio::ip::tcp::socket socket, std::shared_ptr<void> hold) {
  // The socket still belongs to the HTTP connection's strand here; hop onto ours.
  auto moved = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  io_post([this, moved, hold = std::move(hold)]() mutable {
    socket_.emplace(std::move(*moved));
    hold_ = std::move(hold);
    on_attached();
  });
}

void WsSessionImpl::on_attached() {
  last_rx_ = std::chrono::steady_clock::now();
  bool closed_early;
  {
    std::lock_guard lk(mu_);
    attached_ = true;
    closed_early = closed_;
  }
  kick_writer();
  if (closed_early) return begin_closing();
  arm_timer();
  bool start_reading;
  {
    std::lock_guard lk(deliver_mu_);
    start_reading = started_;
  }
  if (start_reading && !reading_) {
    reading_ = true;
    read_header();
  }
}

void WsSessionImpl::start(MessageHandler on_message, CloseHandler on_close) {
  bool closed_already;
  {
    std::lock_guard lk(deliver_mu_);
    if (started_) return;
    started_ = true;
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    closed_already = close_seen_;
  }
  if (closed_already) {
    deliver_close();
    return;
  }
  io_post([this] {
    if (finished_ || reading_ || !socket_) return;
    reading_ = true;
    read_header();
  });
}

bool WsSessionImpl::try_send(std::shared_ptr<const std::string> text) { return queue_data(std::move(text), false); }

bool WsSessionImpl::send_text(std::shared_ptr<const std::string> text) { return queue_data(std::move(text), true); }

bool WsSessionImpl::queue_data(std::shared_ptr<const std::string> text, bool wait) {
  if (!text) return false;
  {
    std::unique_lock lk(mu_);
    if (wait && !room_.wait_for(lk, opts_.send_timeout,
                                [&] { return closed_ || data_.size() < opts_.send_queue_size; })) {
      lk.unlock();
      note_dropped("the send queue stayed full past the send deadline");
      close();  // the peer stopped reading: drop it rather than wait on
      return false;
    }
    if (closed_ || data_.size() >= opts_.send_queue_size) return false;
    data_.push_back(Frame{std::move(text), kText});
    if (writing_ || !attached_) return true;
    writing_ = true;
  }
  io_post([this] { write_next(); });
  return true;
}

void WsSessionImpl::close() {
  bool attached;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    data_.clear();
    control_.push_back(Frame{close_payload(1000), kClose});
    room_.notify_all();
    attached = attached_;
  }
  // Before attach, on_attached sees closed_ and does this itself.
  if (attached) {
    io_post([this] {
      kick_writer();
      begin_closing();
    });
  }
}

bool WsSessionImpl::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void WsSessionImpl::set_source(Source source) {
  std::lock_guard lk(mu_);
  if (has_source_ || closed_) return;
  source_ = std::move(source);
  has_source_ = true;
}

void WsSessionImpl::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
    if (writing_ || !attached_ || closed_) return;
    writing_ = true;
  }
  io_post([this] { write_next(); });
}

void WsSessionImpl::kick_writer() {
  {
    std::lock_guard lk(mu_);
    if (writing_ || !attached_) return;
    writing_ = true;
  }
  write_next();
}

void WsSessionImpl::add_to_batch(Frame frame) {
  const std::string& payload = *frame.payload;
  Header& header = batch_headers_.emplace_back();
  auto& out = header.bytes;
  std::size_t& n = header.size;
  if (frame.opcode != kRaw) {
    out[n++] = static_cast<std::uint8_t>(0x80 | frame.opcode);
    const std::uint64_t len = payload.size();
    if (len < 126) {
      out[n++] = static_cast<std::uint8_t>(len);
    } else if (len <= 0xFFFF) {
      out[n++] = 126;
      out[n++] = static_cast<std::uint8_t>(len >> 8);
      out[n++] = static_cast<std::uint8_t>(len);
    } else {
      out[n++] = 127;
      for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(len >> shift);
    }
  }
  batch_bytes_ += n + payload.size();
  batch_closes_ = frame.opcode == kClose;
  batch_.push_back(std::move(frame));
}

bool WsSessionImpl::take_batch() {
  // One socket write carries what is waiting up to about this much, so a
  // burst costs a few system calls rather than one per frame.
  constexpr std::size_t kMaxFrames = 64;
  constexpr std::size_t kMaxBytes = 256 * 1024;
  const auto full = [&] { return batch_closes_ || batch_.size() >= kMaxFrames || batch_bytes_ >= kMaxBytes; };
  batch_.clear();
  batch_headers_.clear();
  batch_bytes_ = 0;
  batch_closes_ = false;
  while (true) {
    bool pull;
    {
      std::lock_guard lk(mu_);
      if (finished_) break;
      while (!control_.empty() && !full()) {
        add_to_batch(std::move(control_.front()));
        control_.pop_front();
      }
      while (!data_.empty() && !full()) {
        add_to_batch(std::move(data_.front()));
        data_.pop_front();
        room_.notify_one();
      }
      pull = has_source_ && !closed_ && !full();
      if (pull) woken_ = false;
    }
    if (!pull) break;
    // Outside our lock: the source takes its owner's.
    while (!full()) {
      auto next = source_();
      if (!next) break;
      add_to_batch(Frame{std::move(next), kText});
    }
    std::lock_guard lk(mu_);
    // A wake that came in while the source was asked may have been missed.
    if (!batch_.empty() || !woken_ || closed_) break;
  }
  std::lock_guard lk(mu_);
  if (batch_.empty()) writing_ = false;
  return !batch_.empty();
}

void WsSessionImpl::watch_write(std::uint64_t seq) {
  write_timer_->expires_after(opts_.send_timeout);
  write_timer_->async_wait([self = shared_from_this(), seq](const boost::system::error_code& ec) {
    if (ec || self->write_seq_ != seq || !self->socket_) return;
    // Cut off only a write the peer holds up: the socket has had no room
    // for the whole deadline. One with room is on its way (its completion
    // queued behind this timer on a busy machine), or has a peer that
    // reads, however slowly.
    pollfd out{.fd = self->socket_->native_handle(), .events = POLLOUT, .revents = 0};
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) return self->watch_write(seq);
    self->note_dropped("a write did not reach the socket within the send deadline");
    self->finish();
  });
}

void WsSessionImpl::write_next() {
  if (!take_batch()) return;
  batch_buffers_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const Header& header = batch_headers_[i];
    if (header.size > 0) batch_buffers_.push_back(asio::buffer(header.bytes.data(), header.size));
    batch_buffers_.push_back(asio::buffer(*batch_[i].payload));
  }
  // A peer that does not read stalls the write once the socket buffers are
  // full; past the deadline it is cut off.
  watch_write(++write_seq_);
  asio::async_write(*socket_, batch_buffers_,
                    asio::bind_executor(*strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              std::size_t) {
                      ++self->write_seq_;  // this write is done: its deadline no longer applies
                      self->write_timer_->cancel();
                      if (ec || self->batch_closes_) {
                        self->finish();
                        return;
                      }
                      self->write_next();
                    }));
}

void WsSessionImpl::read_header() {
  asio::async_read(*socket_, asio::buffer(in_header_.data(), 2),
                   asio::bind_executor(*strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                             std::size_t) { self->on_header(ec); }));
}

void WsSessionImpl::on_header(const boost::system::error_code& ec) {
  if (ec || finished_) return finish();
  last_rx_ = std::chrono::steady_clock::now();
  const std::uint8_t b0 = in_header_[0];
  const std::uint8_t b1 = in_header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  // No extensions are negotiated, and every client frame must be masked.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return fail_with(kProtocolError);
  const std::uint8_t len7 = b1 & 0x7F;
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  asio::async_read(*socket_, asio::buffer(in_header_.data() + 2, ext + 4),
                   asio::bind_executor(*strand_, [self = shared_from_this(), ext](const boost::system::error_code& e,
                                                                                  std::size_t) {
                     self->on_extended(e, ext);
                   }));
}

void WsSessionImpl::on_extended(const boost::system::error_code& ec, std::size_t ext) {
  if (ec || finished_) return finish();
  std::uint64_t len = in_header_[1] & 0x7F;
  if (ext > 0) {
    len = 0;
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | in_header_[2 + i];
  }
  for (std::size_t i = 0; i < 4; ++i) mask_[i] = in_header_[2 + ext + i];

  const bool control = (opcode_ & 0x8) != 0;
  if (control) {
    if (!fin_ || len > 125 || (opcode_ != kClose && opcode_ != kPing && opcode_ != kPong)) {
      return fail_with(kProtocolError);
    }
  } else {
    if (opcode_ != kContinuation && opcode_ != kText && opcode_ != kBinary) return fail_with(kProtocolError);
    if ((opcode_ == kContinuation) != in_message_) return fail_with(kProtocolError);
    // Refused before a byte of it is buffered.
    if (len > opts_.max_message_size || message_.size() + len > opts_.max_message_size) return fail_with(kTooBig);
  }

  frame_.resize(static_cast<std::size_t>(len));
  if (len == 0) return on_payload({});
  asio::async_read(*socket_, asio::buffer(frame_),
                   asio::bind_executor(*strand_, [self = shared_from_this()](const boost::system::error_code& e,
                                                                             std::size_t) { self->on_payload(e); }));
}

void WsSessionImpl::on_payload(const boost::system::error_code& ec) {
  if (ec || finished_) return finish();
  last_rx_ = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<char>(frame_[i] ^ mask_[i % 4]);

  switch (opcode_) {
    case kPing: {
      {
        std::lock_guard lk(mu_);
        if (!closed_) control_.push_back(Frame{std::make_shared<const std::string>(frame_), kPong});
      }
      kick_writer();
      return read_header();
    }
    case kPong:
      return read_header();
    case kClose: {
      // Echo the peer's status code, then hang up. A body too short to
      // hold a code, or a code no peer may send, is a protocol error; a
      // reason that is not UTF-8 is invalid data.
      if (frame_.size() == 1) return fail_with(kProtocolError);
      if (frame_.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame_[0]) << 8) |
                                                     static_cast<std::uint8_t>(frame_[1]));
        if (!valid_close_code(code)) return fail_with(kProtocolError);
        if (!is_valid_utf8(std::string_view(frame_).substr(2))) return fail_with(kInvalidData);
      }
      std::shared_ptr<const std::string> reply =
          std::make_shared<const std::string>(frame_.size() >= 2 ? frame_.substr(0, 2) : std::string());
      {
        std::lock_guard lk(mu_);
        if (closed_) return;  // our own close frame is already on its way
        closed_ = true;
        data_.clear();
        control_.push_back(Frame{std::move(reply), kClose});
        room_.notify_all();
      }
      kick_writer();
      return begin_closing();
    }
    default:
      break;
  }

  if (opcode_ != kContinuation) {
    in_message_ = true;
    message_is_text_ = opcode_ == kText;
  }
  message_.append(frame_);
  if (!fin_) return read_header();
  in_message_ = false;
  if (closing_) {
    // Only the peer's close reply matters now.
    message_.clear();
    return read_header();
  }
  if (message_is_text_ && !is_valid_utf8(message_)) return fail_with(kInvalidData);

  paused_ = true;
  auto message = std::make_shared<std::string>(std::move(message_));
  message_.clear();
  enqueue([self = shared_from_this(), message] {
    if (self->on_message_) self->on_message_(std::move(*message));
    self->io_post([self] { self->resume_read(); });
  });
}

void WsSessionImpl::resume_read() {
  if (finished_) return;
  paused_ = false;
  last_rx_ = std::chrono::steady_clock::now();
  read_header();
}

void WsSessionImpl::arm_timer() {
  if (opts_.idle_timeout.count() <= 0 || finished_) return;
  timer_->expires_after(opts_.ping_interval);
  timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->finished_ || self->closing_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!self->paused_ && now - self->last_rx_ > self->opts_.idle_timeout) {
      self->finish();  // the peer stopped answering: no close handshake with it
      return;
    }
    {
      std::lock_guard lk(self->mu_);
      if (!self->closed_) self->control_.push_back(Frame{std::make_shared<const std::string>(), kPing});
    }
    self->kick_writer();
    self->arm_timer();
  });
}

void WsSessionImpl::begin_closing() {
  if (closing_ || finished_) return;
  closing_ = true;
  timer_->cancel();
  close_timer_->expires_after(kCloseGrace);
  close_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->finish();
  });
}

void WsSessionImpl::fail_with(std::uint16_t code) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      data_.clear();
      control_.push_back(Frame{close_payload(code), kClose});
      room_.notify_all();
    }
  }
  kick_writer();
  begin_closing();
}

void WsSessionImpl::note_dropped(std::string reason) {
  std::lock_guard lk(mu_);
  if (drop_reason_.empty()) drop_reason_ = std::move(reason);
}

std::string WsSessionImpl::drop_reason() const {
  std::lock_guard lk(mu_);
  return drop_reason_;
}

void WsSessionImpl::finish() {
  if (finished_) return;
  finished_ = true;
  Source source;  // dropped outside our lock: it may hold its owner's last reference
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    data_.clear();
    control_.clear();
    source = std::move(source_);
    source_ = nullptr;
    has_source_ = false;
    room_.notify_all();
  }
  timer_->cancel();
  close_timer_->cancel();
  write_timer_->cancel();
  if (socket_) {
    boost::system::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  hold_.reset();
  deliver_close();
}

void WsSessionImpl::release_io() {
  Source source;
  {
    std::lock_guard lk(mu_);
    io_released_ = true;
    closed_ = true;
    data_.clear();
    control_.clear();
    source = std::move(source_);
    source_ = nullptr;
    has_source_ = false;
    room_.notify_all();
  }
  // The I/O threads are gone, so nothing else touches these now.
  if (!finished_) {
    finished_ = true;
    deliver_close();
  }
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  socket_.reset();
  timer_.reset();
  close_timer_.reset();
  write_timer_.reset();
  hold_.reset();
  std::lock_guard lk(mu_);
  strand_.reset();
}

void WsSessionImpl::deliver_close() {
  {
    std::lock_guard lk(deliver_mu_);
    close_seen_ = true;
    if (!started_ || close_queued_) return;
    close_queued_ = true;
  }
  enqueue([self = shared_from_this()] {
    CloseHandler cb;
    {
      std::lock_guard lk(self->deliver_mu_);
      cb = std::move(self->on_close_);
      self->on_message_ = nullptr;
    }
    if (cb) cb();
  });
}

void WsSessionImpl::enqueue(std::function<void()> job) {
  {
    std::lock_guard lk(deliver_mu_);
    inbox_.push_back(std::move(job));
    if (delivering_) return;
    delivering_ = true;
  }
  bool queued = false;
  try {
    queued = dispatch_([self = shared_from_this()] { self->drain(); });
  } catch (...) {
  }
  if (!queued) {
    // The worker pool is gone; nobody is left to hear about this connection.
    std::lock_guard lk(deliver_mu_);
    inbox_.clear();
    delivering_ = false;
  }
}

void WsSessionImpl::drain() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lk(deliver_mu_);
      if (inbox_.empty()) {
        delivering_ = false;
        return;
      }
      job = std::move(inbox_.front());
      inbox_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A throwing handler must not end delivery for this connection.
    }
  }
}

std::shared_ptr<WsSession> WsSession::create(asio::io_context& io, WsOptions options, Dispatcher dispatch,
                                             const std::string& accept_key) {
  return std::make_shared<WsSessionImpl>(io, options, std::move(dispatch), accept_key);
}

}  // namespace orbana::http::detail
