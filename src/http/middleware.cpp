/*
 * Builds the handlers that wrap a request's chain: one turns an escaping exception into a report
 * and a bare 500, one refuses or marks requests by their origin, one makes an answer inert, and
 * one logs the request. A handler that must act after the rest of the chain calls ctx.next() and
 * goes on when it returns; one that ends the request calls ctx.abort(). The origin decision sits
 * in one function shared by the CORS handler and the head check, so the two cannot disagree. A
 * streamed answer outlives the chain, so its log entry travels with its producer.
 */
#include "http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "base/time.h"

namespace orbana::http {

namespace {

// write() may take only part of the text, so the loop drops what was taken and tries again. An
// error or a zero count ends it and the rest is lost, which keeps an unusable stderr from looping
// forever.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The frames of the thread at the catch site, innermost first, without this
// function itself.
std::string call_stack() {
  // The 64 slots include this function's own frame, which the loop skips by starting at 1, so at
  // most 63 lines come out.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are printed then.
    if (names) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  // The names share one allocation with the array, so this single free releases them all, and it
  // does nothing on null.
  std::free(names);
  return out;
}

// The request part is written only in debug mode, with secret query values and the Authorization
// value masked. The exception text and the stack follow in both modes.
std::string crash_report(const Request& req, std::string_view value, bool debug, const Clock& clock) {
  std::string out = "[Recovery] " + format_rfc3339(clock.now()) + " panic recovered:\n";
  if (debug) {
    out += req.method + " " + req.path;
    if (!req.raw_query.empty()) out += "?" + redact_secret_query(req.raw_query);
    out += "\n";
    for (const auto& [name, v] : req.headers) {
      out += name + ": " + (iequals(name, "Authorization") ? std::string("*") : v) + "\n";
    }
    out += "\n";
  }
  out.append(value);
  out += "\n";
  out += call_stack();
  return out;
}

}  // namespace

Handler recovery(RecoveryOptions options) {
  auto report = options.report ? std::move(options.report) : std::function<void(std::string_view)>(write_stderr);
  // A null clock in the options falls back to the system clock, so the handler can dereference it
  // unchecked. A clock passed in must outlive the handler.
  Clock* clock = options.clock ? options.clock : &Clock::system();
  return [debug = options.debug, report = std::move(report), clock](RequestContext& ctx) {
    // Holds a copy of the text, because the exception is gone once its catch block ends and the
    // report is made after that.
    std::string value;
    try {
      ctx.next();
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
      value = "unknown exception";
    }
    report(crash_report(ctx.request(), value, debug, *clock));
    ctx.abort();
    Response& resp = ctx.response();
    // The handler may have set a status, a body and a type before it threw. The type is removed
    // separately so that it does not describe an empty body; the other headers stay.
    resp.set_empty(500);
    resp.headers.remove("Content-Type");
  };
}

namespace {

bool starts_with_segment(std::string_view path, std::string_view prefix) {
  // With the prefix "/api/v1", "/api/v1" and "/api/v1/files" match but "/api/v10" does not. The
  // size test comes first, so the index is never past the end.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// A browser says the request comes from a page of another site.
bool from_another_site(const Request& req) {
  // Every field of that name is looked at and one match is enough. Without the header the answer
  // is false.
  for (std::string_view site : req.headers.get_all("Sec-Fetch-Site")) {
    site = trim_ows(site);
    if (iequals(site, "cross-site") || iequals(site, "same-site")) return true;
  }
  return false;
}

// Whether the CORS middleware refuses the request (see cors_middleware).
bool origin_refused(const Request& req, std::string_view route, const OriginCheck& allowed, const CorsOptions& o) {
  // Routes are compared as whole pattern strings, so an entry must be spelled as the route was
  // registered.
  const bool serves_sandboxed =
      std::find(o.sandboxed_routes.begin(), o.sandboxed_routes.end(), route) != o.sandboxed_routes.end();
  const std::string* origin = req.headers.find("Origin");
  const bool has_origin = origin && !origin->empty();
  const auto not_allowed = [&] {
    // The exemption is for the exact text "null"; another spelling goes to the check like any
    // other origin.
    if (!has_origin || (*origin == "null" && serves_sandboxed)) return false;
    return !allowed || !allowed(*origin, req.headers.get("Host"));
  };
  // The matched pattern as well as the path: a percent-encoded path still
  // reaches its route.
  const auto site_refused = [&] {
    if (o.guarded_prefix.empty() || serves_sandboxed) return false;
    if (!starts_with_segment(req.path, o.guarded_prefix) && !starts_with_segment(route, o.guarded_prefix)) {
      return false;
    }
    if (!from_another_site(req)) return false;
    // Passing `allowed` is not enough here: a cross-site request gets through only when its Origin
    // is also a listed one.
    return !(has_origin && o.listed_origin && o.listed_origin(*origin));
  };
  return not_allowed() || site_refused();
}

constexpr std::string_view kOriginRefused = "origin not allowed";

}  // namespace

Handler cors_middleware(OriginCheck allowed, CorsOptions options) {
  return [allowed = std::move(allowed), o = std::move(options)](RequestContext& ctx) {
    const Request& req = ctx.request();
    Response& resp = ctx.response();
    if (origin_refused(req, ctx.route(), allowed, o)) {
      // The answer is filled in first because the log entry below reads its status from it.
      resp.set_json(403, Json{{"error", kOriginRefused}});
      ctx.abort();
      if (o.log_refusal) {
        o.log_refusal(RequestLogEntry{.method = req.method,
                                      .path = req.path,
                                      .query = req.raw_query,
                                      .status = resp.status,
                                      .client_ip = req.client_ip()});
      }
      return;
    }
    // Set on the way in, before the handler runs, so they are already there if it throws.
    // Returning without abort() lets the chain go on.
    resp.headers.set("Access-Control-Allow-Origin", "*");
    resp.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    resp.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
      resp.set_empty(204);
      ctx.abort();
    }
  };
}

HeadCheck cors_head_check(OriginCheck allowed, CorsOptions options) {
  return [allowed = std::move(allowed), o = std::move(options)](const Request& head,
                                                               const std::string& route) -> std::optional<HeadRefusal> {
    if (!origin_refused(head, route, allowed, o)) return std::nullopt;
    return HeadRefusal{403, std::string(kOriginRefused)};
  };
}

Handler inert(Handler handler) {
  return [handler = std::move(handler)](RequestContext& ctx) {
    // The rewrite needs the handler's final type, so it comes second; if the handler throws, it is
    // skipped with the rest.
    handler(ctx);
    make_inert(ctx.response());
  };
}

namespace {

// The request log entry of a streamed answer, written once: when its
// producer has run, or, should the producer never run, when it is dropped
// (with the status the chain left).
class StreamLog {
 public:
  // `entry` holds the status the chain left.
  StreamLog(std::function<void(const RequestLogEntry&)> write, Clock& clock, Clock::MonoTime start,
            RequestLogEntry entry)
      : write_(std::move(write)), clock_(clock), start_(start), entry_(std::move(entry)) {}
  // Destruction writes the entry, so a copy would log the request twice.
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;
  ~StreamLog() {
    try {
      write(entry_.status);
    } catch (...) {  // a destructor must not throw; the entry is lost
    }
  }

  void write(int status) {
    // The flag is set before the call, so a `write_` that throws is not tried again by the
    // destructor.
    if (std::exchange(written_, true)) return;
    entry_.status = status;
    entry_.latency = clock_.mono_now() - start_;
    write_(entry_);
  }

 private:
  const std::function<void(const RequestLogEntry&)> write_;
  Clock& clock_;
  const Clock::MonoTime start_;
  RequestLogEntry entry_;
  bool written_ = false;
};

}  // namespace

Handler request_logger(std::function<void(const RequestLogEntry&)> write, Clock& clock) {
  return [write = std::move(write), &clock](RequestContext& ctx) {
    const auto start = clock.mono_now();
    RequestLogEntry entry;
    // Copied before the chain runs, since a handler may rewrite the request's path and query.
    entry.path = ctx.request().path;
    entry.query = ctx.request().raw_query;

    ctx.next();

    entry.method = ctx.request().method;
    entry.client_ip = ctx.request().client_ip();
    Response& resp = ctx.response();
    if (!resp.stream) {
      entry.latency = clock.mono_now() - start;
      entry.status = resp.status;
      write(entry);
      return;
    }
    // A streamed answer (a forwarded one) settles its status only once its
    // producer runs, after the chain: the entry waits for the producer.
    entry.status = resp.status;
    // std::function must be copyable and StreamLog is not, hence the shared pointer: copies of the
    // producer share one entry, and dropping the last of them logs it if no producer ran.
    resp.stream = [produce = std::move(resp.stream), logged = std::make_shared<StreamLog>(write, clock, start, entry)](
                      Response& head, BodyWriter& body) {
      try {
        produce(head, body);
      } catch (...) {
        // Logged here and thrown on, so the transport still learns that the producer failed.
        logged->write(500);
        throw;
      }
      // Read after the producer ran, because it may change the status until its first write.
      logged->write(head.status);
    };
  };
}

}  // namespace orbana::http
