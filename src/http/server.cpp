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
#include <optional>

#include <restinio/all.hpp>

#include "base/ascii.h"
#include "base/context.h"
#include "base/time.h"
#include "http/restinio_steps.h"
#include "http/static_files.h"
#include "http/ws_session.h"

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

// `body`: the file the request's body was written to, if it was.
Request make_request(restinio::request_t& req, std::chrono::steady_clock::time_point arrived, RequestBody body) {
  Request r;
  r.arrived = arrived;
  const auto& h = req.header();
  r.method = h.method().c_str();
  r.target = std::string(h.request_target());
  r.path = std::string(h.path());
  r.raw_query = std::string(h.query());
  r.query = QueryParams::parse(r.raw_query);
  for (const auto& f : h) r.headers.add(f.name(), f.value());
  // A body in memory is moved, not copied: the transport's request is not
  // read again.
  r.body = body.mapped() ? std::move(body) : RequestBody(std::move(const_cast<std::string&>(req.body())));
  const auto& ep = req.remote_endpoint();
  r.remote_ip = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  r.remote_address = ep.address().is_v6() ? "[" + r.remote_ip + "]:" + port : r.remote_ip + ":" + port;
  return r;
}

BodyIntake::Options body_intake_options(const ServerOptions& o) {
  const BodyReserve reserve{.reserve = o.small_body_reserve, .small = o.small_body_size};
  return {.memory = {.cap = o.max_body_bytes_held, .reserve = reserve, .per_client = o.max_body_bytes_per_client},
          .files = {.cap = o.max_body_file_bytes,
                    .reserve = {.reserve = o.small_body_file_reserve, .small = o.small_body_size},
                    .per_client = o.max_body_file_bytes_per_client},
          .in_memory = o.body_in_memory,
          .file_dir = o.body_file_dir,
          .min_rate = o.min_body_rate,
          .rate_window = o.body_rate_window,
          .slow_floor = o.slow_body_floor};
}

// How often the bodies being read are checked for a stall: a few times per
// rate window, at most once a second.
std::chrono::milliseconds sweep_period(const ServerOptions& o) {
  return std::clamp<std::chrono::milliseconds>(o.body_rate_window / 4, std::chrono::milliseconds(10),
                                               std::chrono::seconds(1));
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Router& r, ServerOptions o) : router(r), opts(std::move(o)) {
    std::tie(root, cancel_root) = with_cancel(background());
    std::tie(answers_end, end_answers) = with_cancel(background());
    connections = std::make_shared<detail::ConnectionWatch>(root, detail::ConnectionWatch::Options{
                                                                      .cap = opts.max_connections,
                                                                      .access = opts.access,
                                                                      .log_refusal = opts.log_refusal,
                                                                      .router = &router,
                                                                      .max_body = opts.max_body_size,
                                                                      .bodies = body_intake_options(opts),
                                                                  });
  }

  const Router& router;
  const ServerOptions opts;
  const std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  // Every request's context descends from it; shutdown ends it once the
  // grace has passed.
  ContextPtr root;
  CancelFn cancel_root;
  // Ends as the stop begins. An answer that goes out in pieces (a
  // producer's, a file's) ends with it rather than at its write limit: a
  // client that stops reading a download must not hold the stop for its
  // whole grace.
  ContextPtr answers_end;
  CancelFn end_answers;
  std::shared_ptr<detail::ConnectionWatch> connections;

  // Declared first, destroyed last: everything below refers to it.
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<RestServer> server;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // Ends the bodies that stall (ConnectionWatch::sweep_bodies); runs on
  // the I/O threads.
  std::optional<boost::asio::steady_timer> body_sweep;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  bool running = false;

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<detail::WsSession>> sessions;
  bool sessions_closed = false;

  restinio::request_handling_status_t on_request(restinio::request_handle_t req);
  // `on_worker`: handed to a worker (ConnectionWatch::handler_started),
  // not run on the connection's strand.
  void handle(const restinio::request_handle_t& req, const ContextPtr& connection,
              std::chrono::steady_clock::time_point arrived, const BodyFile* body_file, bool on_worker);
  void send(const restinio::request_handle_t& req, Response& resp, bool counted);
  void send_streamed(const restinio::request_handle_t& req, Response& resp, bool counted);
  void sweep_bodies_later();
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
    std::shared_ptr<void> waiting;  // a place among the requests waiting for a worker
    std::shared_ptr<BodyIntake::Taken> body;  // the body's share of the budgets, and its file; null: none
    std::chrono::steady_clock::time_point arrived;
    restinio::request_handle_t req;
    void operator()() {
      waiting.reset();
      impl->handle(req, connection, arrived, body ? body->file.get() : nullptr, true);
      req.reset();
      body.reset();
    }
  };

  // Requests queued for a worker and not started yet.
  const std::shared_ptr<std::atomic<std::size_t>> waiting = std::make_shared<std::atomic<std::size_t>>(0);
  // A place among them, given back when its holder goes; null past
  // opts.max_waiting_requests.
  std::shared_ptr<void> take_waiting_place() {
    if (waiting->fetch_add(1) >= opts.max_waiting_requests && opts.max_waiting_requests != 0) {
      waiting->fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<void>(waiting.get(), [w = waiting](void*) { w->fetch_sub(1); });
  }

  class Upgrade final : public detail::Upgrader {
   public:
    Upgrade(Impl& impl, const restinio::request_handle_t& req) : impl_(impl), req_(req) {}
    Result<std::shared_ptr<WsConnection>> upgrade(RequestContext& ctx, const WsOptions& options) override;

   private:
    Impl& impl_;
    const restinio::request_handle_t& req_;
  };
};

constexpr std::string_view kTooManySessions = "websocket: too many connections";
// At a shut-down, how long before the grace ends the handlers still
// running see their contexts end.
constexpr std::chrono::milliseconds kAnswerAfterCancel{1000};
constexpr std::string_view kTooManyWaiting = "server busy: too many requests waiting, try again later";

// `fn` safe to call any number of times from any thread: the first call
// runs it. Null for a null `fn`.
std::function<void()> first_call_only(std::function<void()> fn) {
  if (!fn) return nullptr;
  return [fn = std::move(fn), called = std::make_shared<std::atomic<bool>>(false)] {
    if (!called->exchange(true)) fn();
  };
}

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
  // Kept with the socket: the session's place in the connection budget
  // is free again once its socket closes.
  auto place = impl_.connections->take_session();
  if (!place) {
    ctx.response().set_text(503, kTooManySessions);
    return fail(ErrorKind::Unavailable, std::string(kTooManySessions));
  }
  auto session = detail::WsSession::create(*impl_.io, options, impl_.opts.dispatch, *accept);
  if (impl_.stopping || !impl_.track(session)) {
    ctx.response().set_text(503, "server is shutting down");
    return fail(ErrorKind::Unavailable, "server is shutting down");
  }
  handle.reset();  // this request is no longer answered over HTTP
  // The connection hands its socket over on its own strand.
  boost::asio::post(conn->get_executor(), [conn, session, place = std::move(place)]() mutable {
    struct Held {
      Connection::upgrade_internals_t internals;
      std::shared_ptr<void> place;
    };
    auto held = std::make_shared<Held>(Held{conn->move_upgrade_internals(), std::move(place)});
    session->attach(std::move(held->internals.m_socket), held);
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

// Whether the request came with a body: a declared length (of 0 too) or
// a chunked one. Only such a request's head was screened and its body
// noted by the intake.
bool may_have_body(const restinio::http_request_header_t& head) {
  return head.has_field(restinio::string_view_t("Content-Length")) ||
         head.has_field(restinio::http_field::transfer_encoding);
}

// Whether a taken body holds a share of a budget or a file.
bool holds_anything(const BodyIntake::Taken& body) { return body.file || body.hold.bytes() > 0; }

}  // namespace

restinio::request_handling_status_t Server::Impl::on_request(restinio::request_handle_t req) {
  // Given back once the request is through with its body, or refused. A
  // request without a body has nothing in the intake, and does not look.
  BodyIntake::Taken body = may_have_body(req->header()) ? connections->take_body(req->connection_id())
                                                        : BodyIntake::Taken{};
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
  const auto arrived = std::chrono::steady_clock::now();
  // A route that never blocks costs less than the two hops to a worker and
  // back: answered here, on the connection's own strand.
  if (router.nonblocking(req->header().method().c_str(), req->header().path())) {
    handle(req, connections->begin_request(req->connection_id()), arrived, body.file.get(), false);
    return restinio::request_accepted();
  }
  auto place = take_waiting_place();
  if (!place) {
    in_flight->end();
    Response resp;
    resp.set_json(503, Json{{"error", kTooManyWaiting}});
    send(req, resp, false);
    return restinio::request_accepted();
  }
  const auto& head = req->header();
  connections->handler_started(req->connection_id(), req->request_id(),
                               head.http_major() == 1 && head.http_minor() >= 1);
  bool queued = false;
  try {
    queued = opts.dispatch(Job{shared_from_this(), connections->begin_request(req->connection_id()), std::move(place),
                               holds_anything(body) ? std::make_shared<BodyIntake::Taken>(std::move(body)) : nullptr,
                               arrived, req});
  } catch (...) {
  }
  if (!queued) {
    connections->handler_returned(req->connection_id(), req->request_id());
    answered(*req);
    Response resp;
    resp.set_text(503, "server is shutting down");
    send(req, resp, false);
  }
  return restinio::request_accepted();
}

void Server::Impl::handle(const restinio::request_handle_t& req, const ContextPtr& connection,
                          std::chrono::steady_clock::time_point arrived, const BodyFile* body_file, bool on_worker) {
  // The answer may begin once the handler is through: from then on no
  // interim answer may go before it.
  const auto returned = [&] {
    if (on_worker) connections->handler_returned(req->connection_id(), req->request_id());
  };
  Result<RequestBody> body = body_file ? body_file->map() : Result<RequestBody>(RequestBody());
  if (!body) {
    returned();
    Response resp;
    resp.set_json(503, Json{{"error", kBodyNotStored}});
    return send(req, resp, true);
  }
  auto [context, cancel] = with_cancel(connection);
  // Ends the request's context once the answer is on its way, streamed or
  // not: nothing may go on working under it after that.
  struct EndOfRequest {
    CancelFn& cancel;
    ~EndOfRequest() { cancel(); }
  } end_of_request{cancel};
  RequestContext ctx(make_request(*req, arrived, std::move(*body)), std::move(context));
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
  returned();
  if (ctx.upgraded()) return connections->upgraded(req->connection_id());
  send(req, ctx.response(), true);
}

namespace {

// A file body goes out in pieces of this size, each read once the one
// before has been written.
constexpr std::size_t kFilePiece = 64 * 1024;

// Reads the next piece of `file` from `offset`, at most `want` bytes, into
// `out`; false when the file no longer has them (it shrank) or the read
// fails.
bool read_piece(const FileBody& file, std::uint64_t offset, std::size_t want, std::string& out) {
  out.resize(want);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(file.fd(), out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using ConnectionHandle = restinio::impl::connection_handle_t;

// The rest of a file body after the piece that left with the head. Each
// piece is read on the connection's strand once the one before it has been
// written, so an answer holds one piece of memory whatever the file's size
// and however slowly its client reads; a client that stops reading loses
// the connection after the write time limit. A file that no longer has the
// bytes it had when the head went out (shorter now, or unreadable) ends
// the answer early and closes the connection: the client sees a short body
// against its Content-Length. Once `end` ends (the server's stop began),
// no further piece is written and the connection closes after the one in
// progress. `done` runs once, when the last piece is out, the answer can
// go no further, or `end` ends, whichever comes first.
class FilePieces : public std::enable_shared_from_this<FilePieces> {
 public:
  FilePieces(const ConnectionHandle& conn, restinio::request_id_t request_id, FileBody file, std::uint64_t next,
             bool keep_alive, std::function<void()> done, const ContextPtr& end)
      : conn_(conn),
        request_id_(request_id),
        file_(std::move(file)),
        next_(next),
        keep_alive_(keep_alive),
        done_(first_call_only(std::move(done))),
        end_(end),
        // The piece in progress may never be written: its client may not
        // read. The answer is through for the stop all the same.
        ended_(end->on_done([done = done_] {
          if (done) done();
        })) {}

  // The after-write notificator of the piece before: writes the next one.
  void written(const boost::system::error_code& ec) noexcept {
    if (ec) return finish();
    auto conn = conn_.lock();
    if (!conn) return finish();
    if (end_->done()) return cut_short(*conn);
    const std::uint64_t end = file_.offset() + file_.length();
    try {
      std::string piece;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, end - next_));
      if (!read_piece(file_, next_, want, piece)) return cut_short(*conn);
      next_ += want;
      write(*conn, std::move(piece), next_ == end);
    } catch (...) {  // out of memory for the piece
      cut_short(*conn);
    }
  }

 private:
  // The group carrying `data` as a part of this answer; the last one runs
  // `done` once written, every other one asks for the next piece.
  restinio::write_group_t group(std::string data, bool last) {
    restinio::writable_items_container_t items;
    if (!data.empty()) items.emplace_back(std::move(data));
    restinio::write_group_t g{std::move(items)};
    if (last) {
      g.after_write_notificator([self = shared_from_this()](const auto&) { self->finish(); });
    } else {
      g.after_write_notificator([self = shared_from_this()](const auto& ec) { self->written(ec); });
    }
    return g;
  }

  void write(restinio::impl::connection_base_t& conn, std::string data, bool last) {
    conn.write_response_parts(
        request_id_,
        restinio::response_output_flags_t{
            last ? restinio::response_parts_attr_t::final_parts : restinio::response_parts_attr_t::not_final_parts,
            keep_alive_ ? restinio::response_connection_attr_t::connection_keepalive
                        : restinio::response_connection_attr_t::connection_close},
        group(std::move(data), last));
  }

  // Ends the answer where it is and closes the connection.
  void cut_short(restinio::impl::connection_base_t& conn) noexcept {
    keep_alive_ = false;
    try {
      write(conn, {}, true);
    } catch (...) {
      finish();
    }
  }

  void finish() noexcept {
    if (done_) done_();
  }

  const std::weak_ptr<restinio::impl::connection_base_t> conn_;  // it holds this, not the other way round
  const restinio::request_id_t request_id_;
  const FileBody file_;
  std::uint64_t next_;
  bool keep_alive_;
  const std::function<void()> done_;
  const ContextPtr end_;
  Subscription ended_;
};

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

  // A file body is read piece by piece (FilePieces) rather than sent with
  // RESTinio's sendfile, whose operation leaks when the I/O threads stop in
  // the middle of it. Its first piece is read here, on the worker, so a
  // file that cannot be read still gets a proper 500.
  std::string file_data;
  if (resp.file && !head) {
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, resp.file->length()));
    if (!read_piece(*resp.file, resp.file->offset(), first, file_data)) {
      resp = Response{};
      resp.set_empty(500);
    }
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

  const std::uint64_t first_piece = file_data.size();
  restinio::writable_items_container_t items;
  items.emplace_back(std::move(text));
  if (!no_body && !head) {
    std::string& body = resp.file ? file_data : resp.body;
    if (!body.empty()) items.emplace_back(std::move(body));
  }

  std::function<void()> done;
  if (counted) {
    done = [in_flight = in_flight, connections = connections, id = req->connection_id()] {
      in_flight->end();
      connections->end_request(id);
    };
  }
  // The rest of a file body follows piece by piece.
  const bool rest_follows = resp.file && !head && !no_body && first_piece < resp.file->length();
  restinio::write_group_t group{std::move(items)};
  if (rest_follows) {
    const std::uint64_t next = resp.file->offset() + first_piece;
    auto pieces = std::make_shared<FilePieces>(conn, req->request_id(), std::move(*resp.file), next, keep_alive,
                                               std::move(done), answers_end);
    group.after_write_notificator([pieces](const auto& ec) { pieces->written(ec); });
  } else if (done) {
    group.after_write_notificator([done = std::move(done)](const auto&) { done(); });
  }
  conn->write_response_parts(
      req->request_id(),
      restinio::response_output_flags_t{
          rest_follows ? restinio::response_parts_attr_t::not_final_parts
                       : restinio::response_parts_attr_t::final_parts,
          keep_alive ? restinio::response_connection_attr_t::connection_keepalive
                     : restinio::response_connection_attr_t::connection_close},
      std::move(group));
}

namespace {

// A streamed answer on one connection: the head with the first piece of
// body, then the rest in pieces (chunked unless the producer gave a length), each
// piece waited for before the next is taken. A write fails once a piece waited
// longer than the write time limit, or once `end` ends (the server's stop
// began), whatever the client still reads.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(const restinio::request_handle_t& req, Response& head, bool keep_alive_allowed,
               std::chrono::milliseconds write_timeout, const ContextPtr& end)
      : req_(req),
        head_(head),
        keep_alive_(keep_alive_allowed),
        timeout_(write_timeout),
        ended_(end->on_done([p = progress_] {
          {
            std::lock_guard lk(p->mu);
            p->ended = true;
          }
          p->cv.notify_all();
        })) {}

  bool started() const { return started_; }

  void fail() override { failed_ = true; }
  bool failed() const { return failed_; }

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
    const std::uint64_t piece = ++pushed_;
    restinio::writable_items_container_t items;
    if (!data.empty()) items.emplace_back(std::move(data));
    restinio::write_group_t group{std::move(items)};
    group.after_write_notificator([p = progress_, done = std::move(done)](const auto& ec) {
      {
        std::lock_guard lk(p->mu);
        ++p->written;
        p->failed = p->failed || static_cast<bool>(ec);
      }
      p->cv.notify_all();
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
    std::unique_lock lk(progress_->mu);
    const bool out =
        progress_->cv.wait_for(lk, timeout_, [&] { return progress_->written >= piece || progress_->ended; });
    if (!out || progress_->ended || progress_->failed) failed_ = true;
    return !failed_;
  }

  // The pieces written so far, as the transport reports them, and whether
  // the answer's end came first.
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t written = 0;
    bool failed = false;
    bool ended = false;
  };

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
  std::uint64_t pushed_ = 0;
  const std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  Subscription ended_;
};

}  // namespace

void Server::Impl::send_streamed(const restinio::request_handle_t& req, Response& resp, bool counted) {
  auto produce = std::move(resp.stream);
  resp.stream = nullptr;
  if (answers_end->done()) {
    // Not begun, and it would end at its first piece.
    resp = Response{};
    resp.set_text(503, "server is shutting down");
    return send(req, resp, counted);
  }
  StreamWriter writer(req, resp, req->header().should_keep_alive() && !stopping, opts.write_timeout, answers_end);
  try {
    produce(resp, writer);
  } catch (...) {
    writer.fail();
  }
  if (!writer.started()) {
    if (writer.failed()) {
      resp = Response{};
      resp.set_empty(500);
    }
    return send(req, resp, counted);
  }
  std::function<void()> done;
  if (counted) {
    done = first_call_only([in_flight = in_flight, connections = connections, id = req->connection_id()] {
      in_flight->end();
      connections->end_request(id);
    });
  }
  // The last part may wait on a client that does not read: for the stop,
  // the answer is through once the stop begins.
  auto ended = done ? std::make_shared<Subscription>(answers_end->on_done(done)) : nullptr;
  writer.finish([done, ended] {
    if (done) done();
  });
}

void Server::Impl::sweep_bodies_later() {
  body_sweep->expires_after(sweep_period(opts));
  // The timer goes before the io_context, and with it this wait.
  body_sweep->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    connections->sweep_bodies();
    sweep_bodies_later();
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
  if (impl.opts.min_body_rate != 0) {
    impl.body_sweep.emplace(*impl.io);
    impl.sweep_bodies_later();
  }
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
  impl.end_answers();

  std::promise<void> closed;
  impl.server->close_async([&closed]() noexcept { closed.set_value(); },
                           [&closed](std::exception_ptr) noexcept { closed.set_value(); });
  closed.get_future().wait();

  // Handlers still running near the end of the grace see their contexts
  // end, so one waiting on a refused store or a silent peer returns within
  // it; the last part of the grace is theirs to answer.
  const auto answer_time = std::min<std::chrono::milliseconds>(grace / 5, kAnswerAfterCancel);
  bool finished = impl.in_flight->wait_idle(grace - answer_time);
  impl.cancel_root();
  if (!finished) finished = impl.in_flight->wait_idle(answer_time);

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
