#pragma once
// Four steps of RESTinio's connection and acceptor, replaced for our own
// traits (ServerTraits): each is the library's step with a small change
// that the library offers no option or hook for.
//
//   consume_data     answers a request the parser refused (413, 414, 431,
//                    400) instead of closing without a word, after the
//                    answers owed before it; screens a request's head
//                    before any of its body is read (the Host, the router's
//                    head checks, the route's body limit, the body budget),
//                    refusing it there; hands each read of its body to the
//                    intake (BodyIntake::arrived), which keeps it in memory
//                    or writes it to a file and holds it to its limit and
//                    rate; and sends "100 Continue" to a client that waits
//                    for it;
//   after_read       lets a request the client shut its sending side after
//                    run and be answered (a client that left altogether is
//                    told apart by an interim answer it can no longer
//                    take), and answers one the shut cut short, instead of
//                    dropping both;
//   init             asks the connection budget for a place first;
//   call_accept_now  goes on accepting after a failed accept (out of
//                    descriptors) instead of stopping for good.
//
// Pinned to RESTinio 0.6.16 (Debian 12's librestinio-dev 0.6.16-0.2): each
// step is a copy of that version's own, and names its private members. Any
// other version fails the build at the static_assert below; before moving
// the pin, compare each step with the new version's and carry the change
// over, or drop a step the library has come to do itself.
//
// Included by server.cpp alone: an explicit specialisation must be seen
// before the first use of the class it belongs to, and there is one.

#ifndef RESTINIO_USE_BOOST_ASIO
#define RESTINIO_USE_BOOST_ASIO shared
#endif
#include <utility>  // before Asio on g++ 12

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <restinio/all.hpp>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "http/body_intake.h"
#include "http/connection_budget.h"
#include "http/message.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "http/router.h"
#include "http/static_files.h"

namespace orbana::http::detail {

// How many Host fields the head has.
inline std::size_t host_fields(const restinio::http_request_header_t& head) {
  std::size_t n = 0;
  for (const auto& field : head) {
    if (iequals(field.name(), "Host")) ++n;
  }
  return n;
}

// RESTinio's connection state listener, over the connection budget (see
// connection_budget.h), with the transport's own refusals of a request
// head and the bodies the connections are reading (body_intake.h).
class ConnectionWatch : public ConnectionBudget {
 public:
  struct Options {
    std::size_t cap = 0;  // connections; 0: no cap
    // null: every Host is served.
    std::shared_ptr<const AccessPolicy> access{};
    // May be null.
    std::function<void(const RequestLogEntry&)> log_refusal{};
    // Screens heads whose body is still to come: null, none.
    const Router* router = nullptr;
    // The largest body of any request, whatever its route's limit.
    std::uint64_t max_body = UINT64_MAX;
    BodyIntake::Options bodies{};
  };

  ConnectionWatch(ContextPtr root, Options o)
      : ConnectionBudget(std::move(root), o.cap),
        access_(std::move(o.access)),
        log_refusal_(std::move(o.log_refusal)),
        router_(o.router),
        max_body_(o.max_body),
        bodies_(o.bodies) {}

  // The refusal of a request's head, read in full while its body is not
  // (it has one: a declared length above 0, or chunked): its HTTP version,
  // its Host, the router's head checks, and its body against its route's
  // limit (the route's answer for too large a body, 413 by default) and
  // the body budget (BodyIntake::begin), counted for the client at `peer`.
  // A head let through has its body noted for the connection until the
  // request is taken (take_body) or the connection closes. `end` closes the
  // connection should its body stall.
  std::optional<Refusal> screen_head(std::uint64_t connection_id, const http_parser& parser,
                                     const restinio::http_request_header_t& head, const restinio::endpoint_t& peer,
                                     std::function<void()> end) {
    if (parser.http_major != 1) return Refusal{505, "HTTP version not supported"};
    if (auto refused = host_refusal(head)) return Refusal{refused->first, std::string(refused->second)};
    Request r;
    r.method = http_method_str(static_cast<http_method>(parser.method));
    r.target = std::string(head.request_target());
    r.path = std::string(head.path());
    r.raw_query = std::string(head.query());
    for (const auto& f : head) r.headers.add(f.name(), f.value());
    HeadScreening screening;
    screening.body_limit = UINT64_MAX;
    if (router_) screening = router_->screen(r);
    if (screening.refusal) return Refusal{screening.refusal->status, std::move(screening.refusal->error)};
    BodyIntake::Body body{.limit = std::min(screening.body_limit, max_body_),
                          .too_large = {screening.too_large.status, std::move(screening.too_large.error)},
                          .client = client_key(peer.address().to_string())};
    if (parser.content_length != ULLONG_MAX) body.declared = parser.content_length;
    return bodies_.begin(connection_id, std::move(body), BodyIntake::Clock::now(), std::move(end));
  }

  // The body being read on the connection has grown: `unwritten` holds
  // its bytes not yet in a file, `whole` when that is all of it. Its
  // refusal past its limit, the budgets or the rate (BodyIntake::arrived),
  // which may write `unwritten` to the body's file and empty it.
  std::optional<Refusal> body_arrived(std::uint64_t connection_id, std::string& unwritten, bool whole) {
    return bodies_.arrived(connection_id, unwritten, whole, BodyIntake::Clock::now());
  }

  // The connection's request is in whole: its share of the body budgets,
  // to be kept as long as its body is, and its file if it has one.
  BodyIntake::Taken take_body(std::uint64_t connection_id) { return bodies_.take(connection_id); }

  // Whether the connection is still reading a body.
  bool reading_body(std::uint64_t connection_id) const { return bodies_.reading(connection_id); }

  // Ends the connections whose bodies stalled; a few times per rate window.
  void sweep_bodies() {
    for (auto& end : bodies_.sweep(BodyIntake::Clock::now())) end();
  }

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

  // A request of the connection is handed to a worker: its handler runs,
  // and nothing of its answer is written before handler_returned. An
  // HTTP/1.1 request may be sent an interim answer meanwhile.
  void handler_started(std::uint64_t connection_id, restinio::request_id_t request, bool interim_allowed) {
    std::lock_guard lk(running_mu_);
    running_[connection_id].push_back({request, interim_allowed});
  }
  // Called on the worker before the request's answer is handed to the
  // connection.
  void handler_returned(std::uint64_t connection_id, restinio::request_id_t request) noexcept {
    std::lock_guard lk(running_mu_);
    auto it = running_.find(connection_id);
    if (it == running_.end()) return;
    std::erase_if(it->second, [&](const Running& r) { return r.request == request; });
  }
  // Whether a handler of the connection's requests runs.
  bool handlers_running(std::uint64_t connection_id) const {
    std::lock_guard lk(running_mu_);
    const auto it = running_.find(connection_id);
    return it != running_.end() && !it->second.empty();
  }
  // The connection's requests whose handlers run and that may be sent an
  // interim answer: theirs has not begun, so it goes out before it.
  std::vector<restinio::request_id_t> awaiting_handlers(std::uint64_t connection_id) const {
    std::vector<restinio::request_id_t> out;
    std::lock_guard lk(running_mu_);
    if (auto it = running_.find(connection_id); it != running_.end()) {
      for (const Running& r : it->second) {
        if (r.interim_allowed) out.push_back(r.request);
      }
    }
    return out;
  }

  // The connection was handed to a WebSocket session: it runs no more
  // handlers.
  void upgraded(std::uint64_t connection_id) noexcept {
    end(connection_id);
    std::lock_guard lk(running_mu_);
    running_.erase(connection_id);
  }

  // RESTinio's listener hook. A connection handed to a WebSocket session
  // is never reported closed: the upgrade ends it (upgraded()) instead.
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (!restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) return;
    end(notice.connection_id());
    take_body(notice.connection_id());  // a body cut short gives its share back
    std::lock_guard lk(running_mu_);
    running_.erase(notice.connection_id());
  }

 private:
  const std::shared_ptr<const AccessPolicy> access_;
  const std::function<void(const RequestLogEntry&)> log_refusal_;
  const Router* const router_;
  const std::uint64_t max_body_;
  BodyIntake bodies_;
  struct Running {
    restinio::request_id_t request;
    bool interim_allowed;
  };
  mutable std::mutex running_mu_;
  // Kept while the connection is open, so its list is not made anew per
  // request.
  std::unordered_map<std::uint64_t, std::vector<Running>> running_;
};

// Our own traits type, so that the connection below is ours to specialise.
struct ServerTraits : restinio::default_traits_t {
  using connection_state_listener_t = ConnectionWatch;
};

// A JSON {"error": ...} answer that closes the connection.
inline std::string closing_answer(int status, std::string_view error);

inline constexpr std::string_view kBodyCutShort = "request body cut short: the client stopped sending before its end";
inline constexpr std::string_view kRequestCutShort = "request cut short: the client stopped sending before its end";

// The answer to a request the parser refused, the connection's last.
// `head_in`: the request's head was read whole.
inline std::string refusal_answer(http_errno err, bool head_in) {
  int status = 400;
  std::string_view error = "malformed request";
  switch (err) {
    case HPE_INVALID_EOF_STATE:  // the end of the stream inside a request
      error = head_in ? kBodyCutShort : kRequestCutShort;
      break;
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
    case HPE_CB_body:  // a chunked body passing the largest limit
      status = 413;
      error = "request body too large";
      break;
    default:
      break;
  }
  return closing_answer(status, error);
}

inline std::string closing_answer(int status, std::string_view error) {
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
inline bool expects_continue(const http_parser& parser, const restinio::http_request_header_t& head) {
  if (parser.http_major != 1 || parser.http_minor < 1) return false;
  bool expected = false;
  head.for_each_value_of(restinio::http_field::expect, [&](restinio::string_view_t value) {
    expected = expected || iequals(trim_ows(std::string_view(value.data(), value.size())), "100-continue");
    return restinio::http_header_fields_t::continue_enumeration();
  });
  return expected;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Also the interim answer that tells a client which shut its sending side
// from one that left (the one that left answers it with a reset): every
// HTTP/1.1 client must read past an interim answer, but some read past
// none but this one (Python's http.client takes a "102 Processing" for its
// answer), and one that sent "Expect: 100-continue" has read one already.
// After the end of a client's stream, how often the connection looks
// whether its answers are out, and how long the interim answer waits for
// them: most requests are answered within it, and their clients see
// nothing but their answers.
constexpr std::chrono::milliseconds kAskAfterShut{100};
// How often it asks again while handlers still run: a client may shut its
// sending side first and leave later.
constexpr std::chrono::seconds kAskAgain{5};

// How long the rest of a refused request is read and dropped after the
// answer, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
constexpr std::chrono::seconds kRefusalLinger{2};

// The end of a request's head, in place of the library's, which checks a
// declared length against the parser's limit and reserves it for the body
// at once: nothing is reserved here (the body grows as it arrives), and a head with a body to come (a
// declared length above 0, or chunked) pauses the parser, so that the
// connection screens it (its declared length included) before a byte of
// its body is read.
//
// Paused here, http_parser_execute returns before the head's last byte
// (the parser is still on it), so the rest of the input goes in again from
// there; head_pause_test.cpp holds the parser to that.
inline int head_complete(http_parser* parser) {
  auto* ctx = reinterpret_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  ctx->m_leading_headers_completed = true;
  const bool declared = parser->content_length != ULLONG_MAX && parser->content_length > 0;
  if (declared || (parser->flags & F_CHUNKED) != 0) http_parser_pause(parser, 1);
  return 0;
}

// The library's parser callbacks with head_complete in place of its own,
// and without its record of each chunk's place in a chunked body, which
// nothing here reads and which costs more than the chunk itself (a body
// sent one byte a chunk would cost several times its size); they are the
// same for every connection of our traits.
inline const http_parser_settings& parser_settings(const http_parser_settings& library) {
  static const http_parser_settings ours = [&] {
    http_parser_settings s = library;
    s.on_headers_complete = head_complete;
    s.on_chunk_header = nullptr;
    return s;
  }();
  return ours;
}

}  // namespace orbana::http::detail

static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "the steps below copy and reach into this RESTinio version's connection and acceptor");

// RESTinio enforces the request limits inside its parser callbacks and, on
// any parse error, closes the connection without a word: a client sending
// too large a body, target or header block never learns why. It also reads
// every body whole before the request handler sees anything of the
// request. This specialisation of its read step for our traits is the
// library's own step with these changes: a parse error is answered with a
// status line, then the connection closes; a head with a body to come is
// screened first (ConnectionWatch::screen_head), and one refused there is
// answered and closed without its body being read; a body is charged to
// the body budget and held to its limit and rate as it arrives (the last
// bytes included: checked before the request is taken); and the "100
// Continue" a client may wait for is written once its head is through,
// before any of its body is read.
//
// A refusal is this connection's last answer. It goes out after the
// answers still owed to the requests before it, in their order; then the
// connection reads and drops what the client still sends, for a little
// while, so that closing with unread bytes does not reset the connection
// before the client has read it.

template <>
inline void restinio::impl::connection_t<orbana::http::detail::ServerTraits>::consume_data(const char* data,
                                                                                         std::size_t length) {
  auto& parser = m_input.m_parser;
  auto& parser_ctx = m_input.m_parser_ctx;
  const bool head_was_in = parser_ctx.m_leading_headers_completed;
  const auto nparsed =
      http_parser_execute(&parser, &orbana::http::detail::parser_settings(m_settings->m_parser_settings), data, length);
  // Past the input only at its end (length 0), where the parser reports
  // one byte for the error it found there.
  m_input.m_buf.consumed_bytes(std::min(nparsed, length));
  auto& watch = *m_settings->m_connection_state_listener;

  // Queues `text` as the connection's last answer, behind those still
  // owed, and reads nothing more as a request.
  const auto answer_last = [this, &watch](std::string text) {
    std::string().swap(m_input.m_parser_ctx.m_body);
    watch.take_body(connection_id());
    m_input.m_buf.consumed_bytes(m_input.m_buf.length());
    // The library starts no read while it believes one is running; the
    // drain below does its own.
    m_input.m_read_operation_is_running = true;
    if (m_response_coordinator.closed()) return;  // an answer before says it closes
    writable_items_container_t items;
    items.emplace_back(std::move(text));
    write_group_t group{std::move(items)};
    // Weak: the group waits in this connection's own queue behind the
    // answers owed before it, and a strong hold there would keep the
    // connection alive for ever if they are never written (a stop).
    group.after_write_notificator([this, weak = std::weak_ptr<void>(shared_from_this())](const asio_ns::error_code& ec) {
      auto ctx = weak.lock();
      if (ec || !ctx) return;
      // Posted: the library sets its own read timer once this returns.
      asio_ns::post(this->get_executor(), [this, ctx]() noexcept {
        if (!m_socket.is_open()) return;
        asio_ns::error_code ignored;
        m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_send, ignored);
        schedule_operation_timeout_callback(orbana::http::detail::kRefusalLinger, &connection_t::handle_read_timeout);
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
      });
    });
    // Keep-alive as far as the library knows: it would close the moment
    // the answer is written.
    write_response_parts_impl(m_response_coordinator.register_new_request(),
                              response_output_flags_t{response_parts_attr_t::final_parts,
                                                      response_connection_attr_t::connection_keepalive},
                              std::move(group));
  };

  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    const auto err = HTTP_PARSER_ERRNO(&parser);
    restinio::utils::log_error_noexcept(m_logger, [&] {
      return fmt::format("[connection:{}] parser error {}: {}", connection_id(), http_errno_name(err),
                         http_errno_description(err));
    });
    return answer_last(orbana::http::detail::refusal_answer(err, parser_ctx.m_leading_headers_completed));
  }

  // The request being read is refused: the refusal is its answer.
  const auto refuse = [&](const orbana::http::Refusal& refusal) {
    watch.log_refusal(http_method_str(static_cast<http_method>(parser.method)), parser_ctx.m_header, m_remote_endpoint,
                      refusal.first);
    answer_last(orbana::http::detail::closing_answer(refusal.first, refusal.second));
  };

  if (!head_was_in && parser_ctx.m_leading_headers_completed && !parser_ctx.m_message_complete) {
    // Paused at the end of a head whose body is to come (head_complete).
    std::weak_ptr<connection_t> weak = std::static_pointer_cast<connection_t>(shared_from_this());
    auto end = [weak] {
      auto self = weak.lock();
      if (!self) return;
      asio_ns::post(self->get_executor(), [self]() noexcept {
        // Unless the body came in whole meanwhile.
        if (self->m_settings->m_connection_state_listener->reading_body(self->connection_id())) self->close();
      });
    };
    // Nothing is reserved for the body yet: it grows as its bytes arrive,
    // so a head that declares much and sends little holds little more than
    // it sent, in memory or in address space.
    if (auto refused = watch.screen_head(connection_id(), parser, parser_ctx.m_header, m_remote_endpoint, std::move(end))) {
      return refuse(*refused);
    }
    http_parser_pause(&parser, 0);
    // The parser stopped before the head's last byte, so there is always
    // more to parse: an empty call would read as the end of the stream.
    const auto go_on = [this, rest = data + nparsed, left = length - nparsed] { consume_data(rest, left); };
    if (!m_response_coordinator.empty() || m_response_coordinator.closed() || m_write_output_ctx.transmitting() ||
        !orbana::http::detail::expects_continue(parser, parser_ctx.m_header)) {
      return go_on();
    }
    // Nothing else is being written here, and nothing is read until the
    // interim answer is out: the rest of the input stays in the buffer.
    schedule_operation_timeout_callback(m_settings->m_write_http_response_timelimit,
                                        &connection_t::handle_write_response_timeout);
    asio_ns::async_write(
        m_socket,
        asio_ns::buffer(orbana::http::detail::kContinue.data(), orbana::http::detail::kContinue.size()),
        asio_ns::bind_executor(this->get_executor(), [this, ctx = shared_from_this(), go_on](
                                                         const asio_ns::error_code& ec, std::size_t) noexcept {
          if (ec || !m_socket.is_open()) {
            if (m_socket.is_open()) close();
            return;
          }
          guard_read_operation();
          try {
            go_on();
          } catch (const std::exception& x) {
            trigger_error_and_close([&] {
              return fmt::format("[connection:{}] unexpected exception during the handling of incoming data: {}",
                                 connection_id(), x.what());
            });
          }
        }));
    return;
  }
  if (head_was_in) {
    // A body is being read: its head was in before these bytes, and a
    // head with no body to come is complete with its request in one call.
    // Where the bytes go, and whether the body may go on, is the intake's.
    if (auto refused = watch.body_arrived(connection_id(), parser_ctx.m_body, parser_ctx.m_message_complete)) {
      return refuse(*refused);
    }
  }
  if (parser_ctx.m_message_complete) {
    // RESTinio leaves every request at its default of HTTP/1.1.
    parser_ctx.m_header.http_major(parser.http_major);
    parser_ctx.m_header.http_minor(parser.http_minor);
    on_request_message_complete();
    return;
  }
  consume_message();
}

// The connection reads on while a handler runs (one request read ahead), so
// that a client going away ends its requests' contexts at once. RESTinio
// closes the connection on the end of the stream, which a client that only
// shut its sending side after its request (as `nc -N` and `socat` do) sends
// as well: it would lose its answer, and its request the work under way.
// This specialisation of the library's read completion differs in two
// cases.
//
// The end of the stream inside a request is answered that the request was
// cut short (400), after the answers owed, and the request is not handled.
//
// The end of the stream between requests, with answers still owed, reads
// no further and lets the requests run and their answers go out; the
// connection closes once they are out. Whether the client is still there
// to read them, only a write tells: a client that closed its socket
// answers any bytes with a reset. So, should the answers not all be
// written within a moment (kAskAfterShut), the requests whose handlers
// still run are sent an interim "100 Continue" (kContinue), and again every
// kAskAgain while they run, which HTTP/1.1 clients read past (an HTTP/1.0
// client is not asked, and is found out only by its answers' writes); a
// reset then closes the connection, ending its requests' contexts, as a
// client going away does.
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
  if (!error_is_eof(ec)) {
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] read socket error: {}; parsed bytes: {}", connection_id(), ec.message(),
                         m_input.m_parser.nread);
    });
    return;
  }
  // Inside a request: its head begun (the parser counts a head's bytes
  // only), or its head in and its body not.
  const auto& input_ctx = m_input.m_parser_ctx;
  if (0 != m_input.m_parser.nread || (input_ctx.m_leading_headers_completed && !input_ctx.m_message_complete)) {
    try {
      consume_data(m_input.m_buf.bytes(), 0);  // the parser's end of input: a refusal, answered
    } catch (const std::exception& x) {
      trigger_error_and_close([&] {
        return fmt::format("[connection:{}] unexpected exception at the end of a cut request: {}", connection_id(),
                           x.what());
      });
    }
    return;
  }
  if (m_response_coordinator.empty() && !m_write_output_ctx.transmitting()) {
    RESTINIO_ENSURE_NOEXCEPT_CALL(close());
    return;
  }
  // No handler runs any more: what is owed is answers already made, or
  // answers sent as they are made (a preview's forward), which no interim
  // answer can go before. Their work is done, so the end of the stream
  // ends their contexts, as a client going away does, and lets what is
  // ready go out; the connection closes once nothing holds it any more.
  if (!m_settings->m_connection_state_listener->handlers_running(connection_id())) {
    m_settings->call_state_listener_suppressing_exceptions([this]() noexcept {
      return connection_state::notice_t{connection_id(), m_remote_endpoint, connection_state::closed_t{}};
    });
    return;
  }
  // Looks again every kAskAfterShut until the answers are out, then closes
  // (nothing else would: no read is running to hear the end of the
  // stream); the first look asks the client whether it is still there.
  struct AfterShut {
    std::shared_ptr<connection_t> self;
    std::shared_ptr<asio_ns::steady_timer> timer;
    std::chrono::steady_clock::time_point next_ask =
        std::chrono::steady_clock::now() + orbana::http::detail::kAskAfterShut;
    bool watching = false;  // for the reset of a client that left
    void operator()() {
      timer->expires_after(orbana::http::detail::kAskAfterShut);
      timer->async_wait(
          asio_ns::bind_executor(self->get_executor(), [t = *this](const asio_ns::error_code& e) mutable noexcept {
            if (e || !t.self->m_socket.is_open()) return;
            if (t.self->m_response_coordinator.empty() && !t.self->m_write_output_ctx.transmitting()) {
              RESTINIO_ENSURE_NOEXCEPT_CALL(t.self->close());
              return;
            }
            if (std::chrono::steady_clock::now() >= t.next_ask) {
              t.ask();
              t.next_ask = std::chrono::steady_clock::now() + orbana::http::detail::kAskAgain;
            }
            t();
          }));
    }
    // An interim answer to each request whose handler still runs (its own
    // answer has not begun, so this goes before it), and a watch for the
    // reset of a client that left: that closes the connection.
    void ask() {
      if (self->m_input.m_connection_upgrade_stage != connection_upgrade_stage_t::none) return;
      auto& watch = *self->m_settings->m_connection_state_listener;
      for (const auto request : watch.awaiting_handlers(self->connection_id())) {
        if (self->m_response_coordinator.closed()) break;
        writable_items_container_t items;
        items.emplace_back(std::string(orbana::http::detail::kContinue));
        try {
          self->write_response_parts_impl(request,
                                          response_output_flags_t{response_parts_attr_t::not_final_parts,
                                                                  response_connection_attr_t::connection_keepalive},
                                          write_group_t{std::move(items)});
        } catch (const exception_t&) {
          // Its answer was handed over meanwhile: nothing to ask there.
        }
      }
      if (std::exchange(watching, true)) return;
      const std::weak_ptr<connection_t> weak = self;
      self->m_socket.async_wait(
          asio_ns::ip::tcp::socket::wait_error,
          asio_ns::bind_executor(self->get_executor(), [weak](const asio_ns::error_code& e) noexcept {
            auto conn = weak.lock();
            if (!e && conn && conn->m_socket.is_open()) conn->close();
          }));
    }
  };
  try {
    AfterShut{std::static_pointer_cast<connection_t>(shared_from_this()),
              std::make_shared<asio_ns::steady_timer>(get_executor())}();
  } catch (const std::exception& x) {
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] cannot wait for the answers owed: {}", connection_id(), x.what());
    });
  }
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
