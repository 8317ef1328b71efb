#include "http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/ascii.h"
#include "base/json.h"
#include "base/time.h"

namespace orbana::http {

namespace {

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
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {
    if (names) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  std::free(names);
  return out;
}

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
  Clock* clock = options.clock ? options.clock : &Clock::system();
  return [debug = options.debug, report = std::move(report), clock](RequestContext& ctx) {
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
    resp.set_empty(500);
    resp.headers.remove("Content-Type");
  };
}

Handler cors_middleware(OriginCheck allowed, std::vector<std::string> sandboxed_routes) {
  return [allowed = std::move(allowed), sandboxed = std::move(sandboxed_routes)](RequestContext& ctx) {
    const Request& req = ctx.request();
    Response& resp = ctx.response();
    const auto serves_sandboxed = [&] {
      return std::find(sandboxed.begin(), sandboxed.end(), ctx.route()) != sandboxed.end();
    };
    if (const std::string* origin = req.headers.find("Origin"); origin && !origin->empty()) {
      const bool opaque_ok = *origin == "null" && serves_sandboxed();
      if (!opaque_ok && (!allowed || !allowed(*origin, req.headers.get("Host")))) {
        resp.set_json(403, Json{{"error", "origin not allowed"}});
        ctx.abort();
        return;
      }
    }
    resp.headers.set("Access-Control-Allow-Origin", "*");
    resp.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    resp.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
      resp.set_empty(204);
      ctx.abort();
    }
  };
}

Handler request_logger(std::function<void(const RequestLogEntry&)> write, Clock& clock) {
  return [write = std::move(write), &clock](RequestContext& ctx) {
    const auto start = clock.mono_now();
    RequestLogEntry entry;
    entry.path = ctx.request().path;
    entry.query = ctx.request().raw_query;

    ctx.next();

    entry.latency = clock.mono_now() - start;
    entry.method = ctx.request().method;
    entry.status = ctx.response().status;
    entry.client_ip = ctx.request().client_ip();
    write(entry);
  };
}

}  // namespace orbana::http
