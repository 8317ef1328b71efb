#define RESTINIO_USE_BOOST_ASIO shared
#include <utility>  // before Asio on g++ 12

#include "http/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <ctime>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include <restinio/all.hpp>

#include "base/ascii.h"
#include "base/context.h"
#include "base/time.h"
#include "http/static_files.h"
#include "http/ws_session.h"

namespace orbana::http::detail {

// How many Host fields the head has.
inline std::size_t host_fields(const restinio::http_request_header_t& head) {
  std::size_t n = 0;
  for (const auto& field : head) {
    if (iequals(field.name(), "Host")) ++n;
  }
  return n;
}

// Every open connection, for two ends. Each request's context descends
// from its connection's, which ends when RESTinio closes the connection
// (the client went away, a time limit, an answer that closes it) or when
// the server's root ends. And the number of connections is capped, so that
// clients cannot take every descriptor of the process: past the cap a new
// connection makes the oldest idle one (no request in progress) close, and
// is itself refused when none is idle. Connections are told apart by
// RESTinio's ids, which grow, so the first entries are the oldest.
class ConnectionWatch {
 public:
  // `cap` 0: no cap. `access` null: every Host is served. `log_refusal`
  // may be null.
  ConnectionWatch(ContextPtr root, std::size_t cap, std::shared_ptr<const AccessPolicy> access,
                  std::function<void(const RequestLogEntry&)> log_refusal)
      : root_(std::move(root)), cap_(cap), access_(std::move(access)), log_refusal_(std::move(log_refusal)) {}

  // The transport's own refusal of the head's Host fields, as the request
  // handler answers it (more than one, or a name not allowed); none when
  // the request may go on. A client that sent "Expect: 100-continue" is
  // told to go on only then, and hears the refusal instead.
  std::optional<std::pair<int, std::string_view>> host_refusal(const restinio::http_request_header_t& head) const {
    if (host_fields(head) > 1) return std::pair{400, std::string_view("more than one Host header")};
    if (access_ && !access_->host_allowed(head.get_field_or(restinio::http_field::host, ""))) {
      return std::pair{403, std::string_view("host not allowed")};
    }
    return std::nullopt;
  }

  // Writes the request log entry of a request answered `status` before
  // routing, which the router's own logger never sees.
  void log_refusal(std::string_view method, const restinio::http_request_header_t& head,
                   const restinio::endpoint_t& peer, int status) const {
    if (!log_refusal_) return;
    Request from;  // what the client address is read from
    for (const auto& f : head) from.headers.add(f.name(), f.value());
    from.remote_ip = peer.address().to_string();
    log_refusal_(RequestLogEntry{.method = std::string(method),
                                 .path = std::string(head.path()),
                                 .query = std::string(head.query()),
                                 .status = status,
                                 .client_ip = from.client_ip()});
  }

  // From the connection's start, on its strand. `close_if_idle` closes it
  // on its own strand unless a request has been handed on there meanwhile.
  // False: refused, the connection is to close at once.
  bool admit(std::uint64_t connection_id, std::function<void()> close_if_idle) {
    std::function<void()> evict;
    {
      std::lock_guard lk(mu_);
      if (cap_ != 0 && live_.size() >= cap_) {
        if (idle_.empty()) return false;
        evict = live_[*idle_.begin()].close_if_idle;
        idle_.erase(idle_.begin());  // back in when it turns out busy and its request ends
      }
      live_[connection_id].close_if_idle = std::move(close_if_idle);
      idle_.insert(connection_id);
    }
    if (evict) evict();
    return true;
  }

  // A request has arrived on the connection (on its strand); the context
  // it runs under.
  ContextPtr begin_request(std::uint64_t connection_id) {
    std::lock_guard lk(mu_);
    Entry& e = live_[connection_id];
    ++e.requests;
    idle_.erase(connection_id);
    if (!e.context) e.context = with_cancel(root_);
    return e.context->first;
  }

  // That request's answer is out, or can no longer go out.
  void end_request(std::uint64_t connection_id) noexcept {
    std::lock_guard lk(mu_);
    auto it = live_.find(connection_id);
    if (it != live_.end() && it->second.requests > 0 && --it->second.requests == 0) idle_.insert(connection_id);
  }

  // RESTinio's listener hook.
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) end(notice.connection_id());
  }

  // Ends the connection's context and drops its entry: on close, and for a
  // connection handed to a WebSocket session, which RESTinio never reports
  // closed.
  void end(std::uint64_t connection_id) noexcept {
    std::optional<std::pair<ContextPtr, CancelFn>> context;
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(connection_id);
      if (it == live_.end()) return;
      context = std::move(it->second.context);
      live_.erase(it);
      idle_.erase(connection_id);
    }
    if (context) context->second();
  }

 private:
  struct Entry {
    std::function<void()> close_if_idle;
    std::size_t requests = 0;  // arrived and not yet answered
    std::optional<std::pair<ContextPtr, CancelFn>> context;
  };

  const ContextPtr root_;
  const std::size_t cap_;
  const std::shared_ptr<const AccessPolicy> access_;
  const std::function<void(const RequestLogEntry&)> log_refusal_;
  std::mutex mu_;
  std::map<std::uint64_t, Entry> live_;
  std::set<std::uint64_t> idle_;  // no request in progress and not asked to close; oldest first
};

// Our own traits type, so that the connection below is ours to specialise.
struct ServerTraits : restinio::default_traits_t {
  using connection_state_listener_t = ConnectionWatch;
};

// A JSON {"error": ...} answer that closes the connection.
std::string closing_answer(int status, std::string_view error);

// The answer to a request the parser refused, written before the
// connection closes; "" when the refusal cannot be told apart from a
// broken connection.
std::string refusal_answer(http_errno err) {
  int status = 400;
  const char* error = "malformed request";
  switch (err) {
    case HPE_CB_url:
      status = 414;
      error = "request URI too long";
      break;
    case HPE_CB_header_field:
    case HPE_CB_header_value:
    case HPE_HEADER_OVERFLOW:
      status = 431;
      error = "request header fields too large";
      break;
    case HPE_CB_headers_complete:  // a Content-Length over the limit
    case HPE_CB_body:              // a chunked body passing it
      status = 413;
      error = "request body too large";
      break;
    default:
      break;
  }
  return closing_answer(status, error);
}

std::string closing_answer(int status, std::string_view error) {
  const std::string body = dump_json(Json{{"error", error}});
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Date: " + format_http_date(std::chrono::system_clock::now()) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The interim answer a client that sent "Expect: 100-continue" waits for
// before its body: HTTP/1.1 only, once its head is in and the body is not.
bool expects_continue(const http_parser& parser, const restinio::http_request_header_t& head) {
  if (parser.http_major != 1 || parser.http_minor < 1) return false;
  bool expected = false;
  head.for_each_value_of(restinio::http_field::expect, [&](restinio::string_view_t value) {
    expected = expected || iequals(trim_ows(std::string_view(value.data(), value.size())), "100-continue");
    return restinio::http_header_fields_t::continue_enumeration();
  });
  return expected;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long the rest of a refused request is read and dropped after the
// answer, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
constexpr std::chrono::seconds kRefusalLinger{2};

}  // namespace orbana::http::detail

// RESTinio enforces the request limits inside its parser callbacks and, on
// any parse error, closes the connection without a word: a client sending
// too large a body, target or header block never learns why. This
// specialisation of its read step for our traits is the library's own step
// with two changes: a parse error is answered with a status line first (when
// no earlier answer on the connection is still pending), then the
// connection closes; and the "100 Continue" a client may wait for, which
// a request refused for its Host gets its refusal in place of. It names
// members of RESTinio 0.6.16, hence the check.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "the parse-error answer below reaches into this RESTinio version's connection");

template <>
inline void restinio::impl::connection_t<orbana::http::detail::ServerTraits>::consume_data(const char* data,
                                                                                         std::size_t length) {
  auto& parser = m_input.m_parser;
  const bool head_was_in = m_input.m_parser_ctx.m_leading_headers_completed;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);

  // Writes `text` as the connection's last answer, then reads and drops
  // what the client still sends until it closes or the linger time runs
  // out.
  const auto answer_and_close = [this](std::string text) {
    auto answer = std::make_shared<const std::string>(std::move(text));
    schedule_operation_timeout_callback(m_settings->m_write_http_response_timelimit,
                                        &connection_t::handle_write_response_timeout);
    asio_ns::async_write(
        m_socket, asio_ns::buffer(*answer),
        asio_ns::bind_executor(
            this->get_executor(),
            [this, ctx = shared_from_this(), answer](const asio_ns::error_code& ec, std::size_t) noexcept {
              if (ec || !m_socket.is_open()) return close();
              asio_ns::error_code ignored;
              m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_send, ignored);
              schedule_operation_timeout_callback(orbana::http::detail::kRefusalLinger,
                                                  &connection_t::handle_read_timeout);
              struct Drain {
                connection_t* self;
                std::shared_ptr<void> keep;
                std::shared_ptr<std::array<char, 16384>> scratch;
                void operator()() {
                  self->m_socket.async_read_some(
                      asio_ns::buffer(*scratch),
                      asio_ns::bind_executor(self->get_executor(),
                                             [d = *this](const asio_ns::error_code& e, std::size_t) mutable noexcept {
                                               if (e == asio_ns::error::operation_aborted) return;  // closed already
                                               if (e || !d.self->m_socket.is_open()) return d.self->close();
                                               d();
                                             }));
                }
              };
              Drain{this, ctx, std::make_shared<std::array<char, 16384>>()}();
            }));
  };

  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    const auto err = HTTP_PARSER_ERRNO(&parser);
    restinio::utils::log_error_noexcept(m_logger, [&] {
      return fmt::format("[connection:{}] parser error {}: {}", connection_id(), http_errno_name(err),
                         http_errno_description(err));
    });
    // An answer is still owed on this connection, or one already said it
    // closes: nothing more may follow it.
    if (!m_response_coordinator.empty() || m_response_coordinator.closed()) return close();
    return answer_and_close(orbana::http::detail::refusal_answer(err));
  }

  if (m_input.m_parser_ctx.m_message_complete) {
    // RESTinio leaves every request at its default of HTTP/1.1.
    m_input.m_parser_ctx.m_header.http_major(parser.http_major);
    m_input.m_parser_ctx.m_header.http_minor(parser.http_minor);
    on_request_message_complete();
    return;
  }
  // Written at once, on this strand, and only while nothing else is being
  // written here: a client left untold sends its body after a wait of its
  // own. A request the transport refuses for its Host is answered now
  // instead, before its body.
  if (!head_was_in && m_input.m_parser_ctx.m_leading_headers_completed && m_response_coordinator.empty() &&
      !m_write_output_ctx.transmitting() &&
      orbana::http::detail::expects_continue(parser, m_input.m_parser_ctx.m_header)) {
    const auto& watch = *m_settings->m_connection_state_listener;
    if (auto refusal = watch.host_refusal(m_input.m_parser_ctx.m_header)) {
      watch.log_refusal(http_method_str(static_cast<http_method>(parser.method)), m_input.m_parser_ctx.m_header,
                        m_remote_endpoint, refusal->first);
      return answer_and_close(orbana::http::detail::closing_answer(refusal->first, refusal->second));
    }
    asio_ns::error_code ignored;
    asio_ns::write(m_socket, asio_ns::buffer(orbana::http::detail::kContinue.data(), orbana::http::detail::kContinue.size()),
                   ignored);
  }
  consume_message();
}

// The connection reads on while a handler runs (one request read ahead), so
// that a client going away ends its requests' contexts at once. RESTinio
// closes the connection on the end of the stream; a client that only shut
// its sending side after its request would then lose the answer. This
// specialisation of the library's read completion differs in one case: the
// end of the stream while answers are still owed ends the requests'
// contexts (the listener hears "closed"), reads no further, and lets the
// answers go out; the connection closes once nothing holds it any more.
template <>
inline void restinio::impl::connection_t<orbana::http::detail::ServerTraits>::after_read(const asio_ns::error_code& ec,
                                                                                       std::size_t length) noexcept {
  if (!ec) {
    try {
      m_input.m_buf.obtained_bytes(length);
      consume_data(m_input.m_buf.bytes(), length);
    } catch (const std::exception& x) {
      trigger_error_and_close([&] {
        return fmt::format("[connection:{}] unexpected exception during the handling of incoming data: {}",
                           connection_id(), x.what());
      });
    }
    return;
  }
  if (error_is_operation_aborted(ec)) return;
  if (!error_is_eof(ec) || 0 != m_input.m_parser.nread) {
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] read socket error: {}; parsed bytes: {}", connection_id(), ec.message(),
                         m_input.m_parser.nread);
    });
    return;
  }
  if (!m_response_coordinator.empty()) {
    m_settings->call_state_listener_suppressing_exceptions([this]() noexcept {
      return connection_state::notice_t{connection_id(), m_remote_endpoint, connection_state::closed_t{}};
    });
    return;
  }
  RESTINIO_ENSURE_NOEXCEPT_CALL(close());
}

// The library's connection start with one step first: the connection
// asks the watch for a place, and closes at once when refused. The closer
// it leaves there reads the connection's state on its own strand.
template <>
inline void restinio::impl::connection_t<orbana::http::detail::ServerTraits>::init() {
  std::weak_ptr<connection_t> weak = std::static_pointer_cast<connection_t>(shared_from_this());
  auto close_if_idle = [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio_ns::post(self->get_executor(), [self]() noexcept {
      // A request still coming in counts as idle: nothing runs for it yet.
      const bool idle =
          self->m_socket.is_open() && self->m_response_coordinator.empty() && !self->m_write_output_ctx.transmitting();
      if (idle) self->close();
    });
  };
  if (!m_settings->m_connection_state_listener->admit(connection_id(), std::move(close_if_idle))) return close();

  prepare_connection_and_start_read(
      m_socket, *this,
      [&] {
        m_settings->call_state_listener([this]() noexcept {
          return connection_state::notice_t{
              this->connection_id(), this->m_remote_endpoint,
              connection_state::accepted_t{make_tls_socket_pointer_for_state_listener(m_socket)}};
        });
        m_prepared_weak_ctx = shared_from_this();
        init_next_timeout_checking();
        wait_for_http_message();
      },
      [&](const asio_ns::error_code& ec) {
        trigger_error_and_close([&] {
          return fmt::format("[connection:{}] prepare connection error: {}", connection_id(), ec.message());
        });
      });
}

namespace orbana::http::detail {

// How long the acceptor waits before it tries again after a failed accept:
// out of descriptors (EMFILE, ENFILE) or memory, the condition passes only
// as connections close.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace orbana::http::detail

// The library's accept step stops accepting for good after any failed
// accept: out of descriptors, the server would never take a connection
// again. This one tries again shortly after any failure but the acceptor's
// own close. The connection is taken over as the library does, without
// converting the code to std::error_code on the way.
template <>
inline void restinio::impl::acceptor_t<orbana::http::detail::ServerTraits>::call_accept_now(
    std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(
          get_executor(), [index, ctx = this->shared_from_this()](const asio_ns::error_code& ec) noexcept {
            if (!ec) {
              restinio::utils::suppress_exceptions(ctx->m_logger, "accept_current_connection",
                                                   [&] { ctx->accept_connection_for_socket_with_index(index); });
              return ctx->accept_next(index);
            }
            if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
            auto retry = std::make_unique<asio_ns::steady_timer>(ctx->get_executor());
            auto& timer = *retry;
            timer.expires_after(orbana::http::detail::kAcceptRetry);
            timer.async_wait(asio_ns::bind_executor(
                ctx->get_executor(),
                [index, ctx, retry = std::move(retry)](const asio_ns::error_code& waited) noexcept {
                  if (waited || !ctx->m_acceptor.is_open()) return;
                  ctx->accept_next(index);
                }));
          }));
}

namespace orbana::http {

namespace {

using Traits = detail::ServerTraits;
using RestServer = restinio::http_server_t<Traits>;
using Connection = restinio::impl::connection_t<Traits>;

constexpr std::size_t kMaxHeaderNameSize = 4096;

// Appends `text` with each of its bytes that `bad` holds as a space:
// copied at once and mended in place, as nearly every field has none.
template <class Bad>
void append_mended(std::string& out, std::string_view text, Bad bad) {
  const std::size_t from = out.size();
  out.append(text);
  for (auto p = out.begin() + static_cast<std::ptrdiff_t>(from); p != out.end(); ++p) {
    if (bad(*p)) *p = ' ';
  }
}

// A header value must not end the line early (response splitting).
void append_header(std::string& out, std::string_view name, std::string_view value) {
  append_mended(out, name, [](char c) { return c == '\r' || c == '\n' || c == ':'; });
  out += ": ";
  append_mended(out, value, [](char c) { return c == '\r' || c == '\n'; });
  out += "\r\n";
}

// The Date field for an answer leaving now. It changes once a second, so
// each thread formats it once a second.
const std::string& date_now() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  if (const std::time_t s = std::chrono::system_clock::to_time_t(now); s != second) {
    text = format_http_date(now);
    second = s;
  }
  return text;
}

// Requests between arrival and the last byte of their answer.
class InFlight {
 public:
  void begin() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  void end() {
    std::lock_guard lk(mu_);
    if (count_ > 0 && --count_ == 0) idle_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds grace) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, grace, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

Request make_request(const restinio::request_t& req) {
  Request r;
  const auto& h = req.header();
  r.method = h.method().c_str();
  r.target = std::string(h.request_target());
  r.path = std::string(h.path());
  r.raw_query = std::string(h.query());
  r.query = QueryParams::parse(r.raw_query);
  for (const auto& f : h) r.headers.add(f.name(), f.value());
  r.body = req.body();
  const auto& ep = req.remote_endpoint();
  r.remote_ip = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  r.remote_address = ep.address().is_v6() ? "[" + r.remote_ip + "]:" + port : r.remote_ip + ":" + port;
  return r;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Router& r, ServerOptions o) : router(r), opts(std::move(o)) {
    std::tie(root, cancel_root) = with_cancel(background());
    connections =
        std::make_shared<detail::ConnectionWatch>(root, opts.max_connections, opts.access, opts.log_refusal);
  }

  const Router& router;
  const ServerOptions opts;
  const std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  // Every request's context descends from it; shutdown ends it once the
  // grace has passed.
  ContextPtr root;
  CancelFn cancel_root;
  std::shared_ptr<detail::ConnectionWatch> connections;

  // Declared first, destroyed last: everything below refers to it.
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<RestServer> server;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  bool running = false;

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<detail::WsSession>> sessions;
  bool sessions_closed = false;

  restinio::request_handling_status_t on_request(restinio::request_handle_t req);
  void handle(const restinio::request_handle_t& req, const ContextPtr& connection);
  void send(const restinio::request_handle_t& req, Response& resp, bool counted);
  void send_streamed(const restinio::request_handle_t& req, Response& resp, bool counted);
  // A counted request is through: its answer is out or cannot go out.
  void answered(const restinio::request_t& req) {
    in_flight->end();
    connections->end_request(req.connection_id());
  }
  // False once shut-down has taken its list of sessions to close.
  bool track(const std::shared_ptr<detail::WsSession>& s);

  // One request on its way through the worker pool. The request (and the
  // connection it holds) must go before the state that owns the io_context:
  // members die in reverse order, so `req` is declared last.
  struct Job {
    std::shared_ptr<Impl> impl;
    ContextPtr connection;
    restinio::request_handle_t req;
    void operator()() {
      impl->handle(req, connection);
      req.reset();
    }
  };

  class Upgrade final : public detail::Upgrader {
   public:
    Upgrade(Impl& impl, const restinio::request_handle_t& req) : impl_(impl), req_(req) {}
    Result<std::shared_ptr<WsConnection>> upgrade(RequestContext& ctx, const WsOptions& options) override;

   private:
    Impl& impl_;
    const restinio::request_handle_t& req_;
  };
};

Result<std::shared_ptr<WsConnection>> Server::Impl::Upgrade::upgrade(RequestContext& ctx, const WsOptions& options) {
  if (ctx.upgraded()) return fail(ErrorKind::Invalid, "websocket: connection already upgraded");
  auto accept = detail::check_handshake(ctx.request(), ctx.response());
  if (!accept) return tl::unexpected(accept.error());
  // The parser must have seen the upgrade too, or it keeps reading HTTP.
  if (req_->header().connection() != restinio::http_connection_header_t::upgrade) {
    const std::string text = "websocket: the client is not using the websocket protocol: 'upgrade' token not found "
                             "in 'Connection' header";
    ctx.response().set_text(400, text);
    return fail(ErrorKind::Invalid, text);
  }
  auto& handle = restinio::impl::access_req_connection(*req_);
  auto conn = std::dynamic_pointer_cast<Connection>(handle);
  if (!conn) {
    ctx.response().set_text(500, "websocket: connection is gone");
    return fail(ErrorKind::Unavailable, "websocket: connection is gone");
  }
  auto session = detail::WsSession::create(*impl_.io, options, impl_.opts.dispatch, *accept);
  if (impl_.stopping || !impl_.track(session)) {
    ctx.response().set_text(503, "server is shutting down");
    return fail(ErrorKind::Unavailable, "server is shutting down");
  }
  handle.reset();  // this request is no longer answered over HTTP
  // The connection hands its socket over on its own strand.
  boost::asio::post(conn->get_executor(), [conn, session] {
    auto internals = std::make_shared<Connection::upgrade_internals_t>(conn->move_upgrade_internals());
    session->attach(std::move(internals->m_socket), internals);
  });
  ctx.mark_upgraded();
  impl_.in_flight->end();
  return std::shared_ptr<WsConnection>(session);
}

namespace {

// A request the transport refuses whatever it asks for: 505 for an HTTP
// major version other than 1 (every 1.x is served as 1.1), and the Host
// refusals (ConnectionWatch::host_refusal): 400 for more than one Host
// field (which of them names this server is anyone's guess), 403 for a
// name not allowed. Each closes the connection: nothing else on it is for
// us either.
std::optional<Response> refusal_of(const restinio::http_request_header_t& head, const detail::ConnectionWatch& watch) {
  Response resp;
  if (head.http_major() != 1) {
    resp.set_json(505, Json{{"error", "HTTP version not supported"}});
  } else if (auto refused = watch.host_refusal(head)) {
    resp.set_json(refused->first, Json{{"error", refused->second}});
  } else {
    return std::nullopt;
  }
  resp.headers.set("Connection", "close");
  return resp;
}

}  // namespace

restinio::request_handling_status_t Server::Impl::on_request(restinio::request_handle_t req) {
  if (auto refusal = refusal_of(req->header(), *connections)) {
    connections->log_refusal(req->header().method().c_str(), req->header(), req->remote_endpoint(), refusal->status);
    send(req, *refusal, false);
    return restinio::request_accepted();
  }
  if (stopping) {
    Response resp;
    resp.set_text(503, "server is shutting down");
    send(req, resp, false);
    return restinio::request_accepted();
  }
  in_flight->begin();
  // A route that never blocks costs less than the two hops to a worker and
  // back: answered here, on the connection's own strand.
  if (router.nonblocking(req->header().method().c_str(), req->header().path())) {
    handle(req, connections->begin_request(req->connection_id()));
    return restinio::request_accepted();
  }
  bool queued = false;
  try {
    queued = opts.dispatch(Job{shared_from_this(), connections->begin_request(req->connection_id()), req});
  } catch (...) {
  }
  if (!queued) {
    answered(*req);
    Response resp;
    resp.set_text(503, "server is shutting down");
    send(req, resp, false);
  }
  return restinio::request_accepted();
}

void Server::Impl::handle(const restinio::request_handle_t& req, const ContextPtr& connection) {
  auto [context, cancel] = with_cancel(connection);
  // Ends the request's context once the answer is on its way, streamed or
  // not: nothing may go on working under it after that.
  struct EndOfRequest {
    CancelFn& cancel;
    ~EndOfRequest() { cancel(); }
  } end_of_request{cancel};
  RequestContext ctx(make_request(*req), std::move(context));
  Upgrade upgrader(*this, req);
  ctx.set_upgrader(&upgrader);
  try {
    router.dispatch(ctx);
  } catch (...) {
    // Recovery middleware normally answers first; this keeps the worker and
    // the connection alive when there is none.
    ctx.response() = Response{};
    ctx.response().set_empty(500);
  }
  if (ctx.upgraded()) return connections->end(req->connection_id());
  send(req, ctx.response(), true);
}

namespace {

// Reads the whole range of a file body; false when the file no longer has it.
bool read_file_body(const FileBody& file, std::string& out) {
  out.assign(file.length(), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(file.offset() + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Server::Impl::send(const restinio::request_handle_t& req, Response& resp, bool counted) {
  if (resp.stream) return send_streamed(req, resp, counted);
  auto conn = restinio::impl::access_req_connection(*req);
  if (!conn) {
    if (counted) answered(*req);
    return;
  }
  const auto& rh = req->header();
  const bool head = rh.method() == restinio::http_method_head();

  // A file body is read here, on the worker, rather than sent with
  // RESTinio's sendfile, whose operation leaks when the I/O threads stop in
  // the middle of it. Reading first also means a file that changed under us
  // still gets a proper 500 instead of a short answer.
  std::string file_data;
  if (resp.file && !head && !read_file_body(*resp.file, file_data)) {
    resp = Response{};
    resp.set_empty(500);
  }

  const int status = resp.status;
  const bool no_body = status / 100 == 1 || status == 204 || status == 304;
  const bool keep_alive =
      rh.should_keep_alive() && !stopping && !iequals(resp.headers.get("Connection"), "close");

  std::string text;
  text.reserve(256);
  text += "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  text += status_text(status);
  text += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
    append_header(text, name, value);
  }
  if (!resp.headers.has("Date")) append_header(text, "Date", date_now());
  if (!no_body) append_header(text, "Content-Length", std::to_string(resp.body_length()));
  if (!keep_alive) {
    append_header(text, "Connection", "close");
  } else if (rh.http_major() == 1 && rh.http_minor() == 0) {
    append_header(text, "Connection", "keep-alive");
  }
  text += "\r\n";

  restinio::writable_items_container_t items;
  items.emplace_back(std::move(text));
  if (!no_body && !head) {
    std::string& body = resp.file ? file_data : resp.body;
    if (!body.empty()) items.emplace_back(std::move(body));
  }

  restinio::write_group_t group{std::move(items)};
  if (counted) {
    group.after_write_notificator(
        [in_flight = in_flight, connections = connections, id = req->connection_id()](const auto&) {
          in_flight->end();
          connections->end_request(id);
        });
  }
  conn->write_response_parts(
      req->request_id(),
      restinio::response_output_flags_t{restinio::response_parts_attr_t::final_parts,
                                        keep_alive ? restinio::response_connection_attr_t::connection_keepalive
                                                   : restinio::response_connection_attr_t::connection_close},
      std::move(group));
}

namespace {

// A streamed answer on one connection: the head with the first piece of
// body, then the rest in pieces (chunked unless the producer gave a length), each
// piece waited for before the next is taken.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(const restinio::request_handle_t& req, Response& head, bool keep_alive_allowed,
               std::chrono::milliseconds write_timeout)
      : req_(req), head_(head), keep_alive_(keep_alive_allowed), timeout_(write_timeout) {}

  bool started() const { return started_; }

  // The head waits for the first piece of body (or the end) so that both
  // leave in one write: a separate small head would meet Nagle's algorithm
  // and the peer's delayed acknowledgement.
  bool write(std::string_view chunk) override {
    if (failed_) return false;
    if (!started_) build_head();
    if (no_body_ || chunk.empty()) return true;
    written_ += chunk.size();
    std::string data = std::move(pending_head_);
    pending_head_.clear();
    if (!chunked_) return push(std::move(data.append(chunk)), false);
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    data.reserve(data.size() + static_cast<std::size_t>(n) + chunk.size() + 2);
    data.append(size, static_cast<std::size_t>(n)).append(chunk).append("\r\n");
    return push(std::move(data), false);
  }

  // The last part: the chunked trailer, or a closed connection when the
  // body came out short or a write failed. `done` runs once it is written.
  void finish(std::function<void()> done) {
    std::string last = std::move(pending_head_);
    if (!failed_ && chunked_) last += "0\r\n\r\n";
    if (failed_ || (length_ && written_ != *length_ && !no_body_)) keep_alive_ = false;
    push(std::move(last), true, std::move(done));
  }

 private:
  void build_head() {
    started_ = true;
    const auto& rh = req_->header();
    const int status = head_.status;
    no_body_ = rh.method() == restinio::http_method_head() || status / 100 == 1 || status == 204 || status == 304;
    if (const std::string* cl = head_.headers.find("Content-Length")) {
      std::uint64_t v = 0;
      if (std::sscanf(cl->c_str(), "%" SCNu64, &v) == 1) length_ = v;
    }
    const bool http10 = rh.http_major() == 1 && rh.http_minor() == 0;
    chunked_ = !no_body_ && !length_ && !http10;
    if (!no_body_ && !length_ && http10) keep_alive_ = false;  // the end of the body is the close
    keep_alive_ = keep_alive_ && !iequals(head_.headers.get("Connection"), "close");

    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) + "\r\n";
    for (const auto& [name, value] : head_.headers) {
      if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
      if (iequals(name, "Content-Length") && (!length_ || status / 100 == 1 || status == 204)) continue;
      append_header(text, name, value);
    }
    if (!head_.headers.has("Date")) append_header(text, "Date", date_now());
    if (chunked_) append_header(text, "Transfer-Encoding", "chunked");
    if (!keep_alive_) {
      append_header(text, "Connection", "close");
    } else if (http10) {
      append_header(text, "Connection", "keep-alive");
    }
    text += "\r\n";
    pending_head_ = std::move(text);
  }

  bool push(std::string data, bool final, std::function<void()> done = nullptr) {
    auto conn = restinio::impl::access_req_connection(*req_);
    if (!conn) {
      failed_ = true;
      if (done) done();
      return false;
    }
    auto written = std::make_shared<std::promise<bool>>();
    auto fut = written->get_future();
    restinio::writable_items_container_t items;
    if (!data.empty()) items.emplace_back(std::move(data));
    restinio::write_group_t group{std::move(items)};
    group.after_write_notificator([written, done = std::move(done)](const auto& ec) {
      written->set_value(!ec);
      if (done) done();
    });
    conn->write_response_parts(
        req_->request_id(),
        restinio::response_output_flags_t{
            final ? restinio::response_parts_attr_t::final_parts : restinio::response_parts_attr_t::not_final_parts,
            keep_alive_ ? restinio::response_connection_attr_t::connection_keepalive
                        : restinio::response_connection_attr_t::connection_close},
        std::move(group));
    if (final) return true;
    if (fut.wait_for(timeout_) != std::future_status::ready || !fut.get()) failed_ = true;
    return !failed_;
  }

  const restinio::request_handle_t& req_;
  Response& head_;
  bool keep_alive_;
  std::chrono::milliseconds timeout_;
  bool started_ = false;
  bool failed_ = false;
  bool no_body_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  std::string pending_head_;
};

}  // namespace

void Server::Impl::send_streamed(const restinio::request_handle_t& req, Response& resp, bool counted) {
  auto produce = std::move(resp.stream);
  resp.stream = nullptr;
  StreamWriter writer(req, resp, req->header().should_keep_alive() && !stopping, opts.write_timeout);
  try {
    produce(resp, writer);
  } catch (...) {
    if (!writer.started()) {
      resp = Response{};
      resp.set_empty(500);
    }
  }
  if (!writer.started()) return send(req, resp, counted);
  auto once = std::make_shared<std::atomic<bool>>(false);
  writer.finish([in_flight = in_flight, connections = connections, id = req->connection_id(), counted, once] {
    if (counted && !once->exchange(true)) {
      in_flight->end();
      connections->end_request(id);
    }
  });
}

bool Server::Impl::track(const std::shared_ptr<detail::WsSession>& s) {
  std::lock_guard lk(sessions_mu);
  if (sessions_closed) return false;
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  sessions.push_back(s);
  return true;
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {}

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

std::uint16_t Server::port() const { return impl_->port; }

Status Server::listen(std::string_view host, std::uint16_t port) {
  Impl& impl = *impl_;
  const std::string where = std::string(host) + ":" + std::to_string(port);
  if (impl.running || impl.io) return fail(ErrorKind::Invalid, "listen tcp " + where + ": server already started");
  if (!impl.opts.dispatch) return fail(ErrorKind::Invalid, "listen tcp " + where + ": no worker pool given");

  boost::asio::ip::address address = boost::asio::ip::address_v4::any();
  if (host == "localhost") {
    address = boost::asio::ip::address_v4::loopback();
  } else if (!host.empty()) {
    boost::system::error_code ec;
    address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return fail(ErrorKind::Invalid, "listen tcp " + where + ": invalid address");
  }

  impl.io = std::make_unique<boost::asio::io_context>();
  Impl* raw = &impl;  // the settings live inside impl: no owning capture
  restinio::server_settings_t<Traits> settings;
  settings.port(port)
      .protocol(address.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4())
      .address(address)
      .request_handler([raw](restinio::request_handle_t req) { return raw->on_request(std::move(req)); })
      .read_next_http_message_timelimit(impl.opts.read_timeout)
      .write_http_response_timelimit(impl.opts.write_timeout)
      .handle_request_timeout(impl.opts.handler_timeout)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_url_size(impl.opts.max_url_size)
                                    .max_field_name_size(kMaxHeaderNameSize)
                                    .max_field_value_size(impl.opts.max_header_value_size)
                                    .max_field_count(impl.opts.max_header_count)
                                    .max_body_size(impl.opts.max_body_size))
      // One request read ahead keeps the connection's socket read while a
      // handler runs, so a client that goes away is seen at once and its
      // request's context ends.
      .max_pipelined_requests(2)
      .connection_state_listener(impl.connections)
      .acceptor_post_bind_hook(
          [raw](boost::asio::ip::tcp::acceptor& acceptor) { raw->port = acceptor.local_endpoint().port(); });

  try {
    impl.server = std::make_unique<RestServer>(restinio::external_io_context(*impl.io), std::move(settings));
    impl.server->open_sync();
  } catch (const std::exception& e) {
    impl.server.reset();
    impl.io.reset();
    return fail(ErrorKind::Unavailable, "listen tcp " + where + ": " + e.what());
  }

  impl.work.emplace(impl.io->get_executor());
  const std::size_t n = std::max<std::size_t>(1, impl.opts.io_threads);
  for (std::size_t i = 0; i < n; ++i) {
    impl.threads.emplace_back([io = impl.io.get()] {
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          // One failed completion handler must not take the listener down.
        }
      }
    });
  }
  impl.running = true;
  return {};
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Impl> old = impl_;
  Impl& impl = *old;
  if (!impl.running) return true;
  impl.stopping = true;

  std::promise<void> closed;
  impl.server->close_async([&closed]() noexcept { closed.set_value(); },
                           [&closed](std::exception_ptr) noexcept { closed.set_value(); });
  closed.get_future().wait();

  const bool finished = impl.in_flight->wait_idle(grace);
  // Handlers still running past the grace see their contexts end.
  impl.cancel_root();

  std::vector<std::shared_ptr<detail::WsSession>> live;
  {
    std::lock_guard lk(impl.sessions_mu);
    impl.sessions_closed = true;
    for (auto& w : impl.sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    impl.sessions.clear();
  }
  for (auto& s : live) s->close();

  impl.work.reset();
  impl.io->stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  for (auto& s : live) s->release_io();
  impl.running = false;

  // The connections die with the io_context. A handler still running past
  // the grace holds the old state (and so its connection) until it returns;
  // everything else closes now.
  auto fresh = std::make_shared<Impl>(impl.router, impl.opts);
  fresh->port = impl.port.load();
  impl_ = std::move(fresh);
  return finished;
}

}  // namespace orbana::http
