// The server's reading of HTTP/1.1 from a connection: request line, header
// fields, the limits, Content-Length and chunked bodies, several requests
// on one kept-alive connection, the Host rule. A real server on a loopback
// port, with small limits and a route that echoes what the handler was
// given; the input goes out in pieces of random size, then the sending
// side shuts.
//
// Requests built from the input (methods, targets, fields, bodies in
// either framing, some over a limit, some with a foreign Host) get, in
// order, either their echo, exactly as sent, or the refusal the limits
// name (413, 414, 431, 403) as the last answer. Raw input gets answers
// that parse, each of a status the server gives; an echo holds a target,
// fields and body within the limits, an allowed Host, a target and (for a
// body with Content-Length) a body found in the input; an answer that
// closes the connection is the last.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/executor.h"
#include "base/ascii.h"
#include "fuzz_support.h"
#include "http/server.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::Splitter;
using namespace orbana::http;

namespace {

constexpr std::size_t kMaxBody = 64, kMaxUrl = 256, kMaxValue = 128, kMaxFields = 16;

struct Fixture {
  orbana::TaskPool pool{2, "fuzz-http"};
  Router router;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture();
    f->router.no_route([](RequestContext& ctx) {
      const Request& r = ctx.request();
      Json fields = Json::array();
      for (const auto& [k, v] : r.headers) fields.push_back(Json::array({k, v}));
      Json echo = {{"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", r.raw_query},
                   {"fields", fields},   {"body", r.body}};
      // Raw bytes may not be UTF-8: the echo carries them as byte lists.
      for (const char* key : {"method", "target", "path", "query", "body"}) {
        const std::string s = echo[key].get<std::string>();
        echo[key] = Json(std::vector<std::uint8_t>(s.begin(), s.end()));
      }
      for (auto& f : echo["fields"]) {
        for (auto& part : f) {
          const std::string s = part.get<std::string>();
          part = Json(std::vector<std::uint8_t>(s.begin(), s.end()));
        }
      }
      ctx.response().set_json(200, echo);
    });
    ServerOptions o;
    o.dispatch = [f](std::function<void()> fn) { return f->pool.submit(std::move(fn)); };
    o.access = std::make_shared<AccessPolicy>(AccessSettings{"127.0.0.1", {}, {}});
    o.max_body_size = kMaxBody;
    o.max_url_size = kMaxUrl;
    o.max_header_value_size = kMaxValue;
    o.max_header_count = kMaxFields;
    o.read_timeout = std::chrono::seconds(3);
    f->server = std::make_unique<Server>(f->router, std::move(o));
    FUZZ_CHECK(f->server->listen("127.0.0.1", 0).has_value());
    f->port = f->server->port();
    return f;
  }();
  return *f;
}

// Sends `bytes` in pieces, shuts the sending side, and reads to the end.
// libFuzzer's timer interrupts a blocked call with a signal, and a socket
// call that waits with a time limit is never restarted after one (it fails
// with EINTR): such a call is made again, so that only the clock decides
// when a connection counts as hung.
std::string converse(std::string_view bytes, std::uint32_t seed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  // The server closes an idle connection after its 3 s read limit; well
  // past that (under libFuzzer's 10 s) the connection is hung.
  const auto hung_at = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection goes on being made: wait until it is.
    FUZZ_CHECK(errno == EINTR);
    pollfd ready{fd, POLLOUT, 0};
    while (::poll(&ready, 1, 100) <= 0) FUZZ_CHECK(std::chrono::steady_clock::now() < hung_at);
    int error = 0;
    socklen_t size = sizeof error;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0);
  }
  Splitter split(seed);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), split.next(bytes.size() < 64 ? bytes.size() : 64));
    const ssize_t sent = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // The server may close first (a refusal): what it wrote is still read.
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const bool waiting = errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (waiting && std::chrono::steady_clock::now() < hung_at) continue;
    // A reset after the answers is fine; anything else means a hung connection.
    if (errno != ECONNRESET) {
      std::fprintf(stderr, "no end of stream (%s); read so far:\n%s\n", std::strerror(errno), out.c_str());
    }
    FUZZ_CHECK(errno == ECONNRESET);
    break;
  }
  ::close(fd);
  return out;
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool closes = false;
};

// Every answer the server wrote; each must parse, with a Content-Length.
std::vector<Answer> parse_answers(std::string_view raw) {
  if (std::getenv("FUZZ_SHOW")) std::fprintf(stderr, "answers:\n%.*s\n", static_cast<int>(raw.size()), raw.data());
  std::vector<Answer> out;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = raw.substr(0, end);
    raw.remove_prefix(end + 4);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") && head.size() >= 12);
    Answer a;
    a.status = std::stoi(std::string(head.substr(9, 3)));
    std::size_t length = 0;
    bool has_length = false;
    for (std::size_t nl = head.find("\r\n"); nl != std::string_view::npos;) {
      head.remove_prefix(nl + 2);
      nl = head.find("\r\n");
      const std::string_view line = head.substr(0, nl);
      const std::size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos);
      const std::string name = orbana::ascii_lower(line.substr(0, colon));
      const std::string value(line.substr(colon + 2));
      if (name == "content-length") {
        length = std::stoul(value);
        has_length = true;
      }
      if (name == "connection" && orbana::ascii_lower(value) == "close") a.closes = true;
      a.fields.emplace_back(name, value);
    }
    FUZZ_CHECK(has_length && raw.size() >= length);
    a.body = std::string(raw.substr(0, length));
    raw.remove_prefix(length);
    out.push_back(std::move(a));
  }
  return out;
}

std::string bytes_of(const Json& j) {
  const auto v = j.get<std::vector<std::uint8_t>>();
  return std::string(v.begin(), v.end());
}

struct Echo {
  std::string method, target, path, query, body;
  std::vector<std::pair<std::string, std::string>> fields;
};

Echo read_echo(const Answer& a) {
  const auto j = orbana::parse_json(a.body);
  FUZZ_CHECK(j.has_value());
  Echo e{bytes_of((*j)["method"]), bytes_of((*j)["target"]), bytes_of((*j)["path"]), bytes_of((*j)["query"]),
         bytes_of((*j)["body"]), {}};
  for (const auto& f : (*j)["fields"]) e.fields.emplace_back(bytes_of(f[0]), bytes_of(f[1]));
  return e;
}

bool refusal(const Answer& a) {
  return (a.status == 400 || a.status == 413 || a.status == 414 || a.status == 431) && a.closes &&
         a.body.starts_with("{\"error\":");
}

// ---- raw input ---------------------------------------------------------------

void check_raw(std::string_view input, std::uint32_t seed) {
  const auto answers = parse_answers(converse(input, seed));
  const AccessPolicy policy(AccessSettings{"127.0.0.1", {}, {}});
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    if (a.closes) FUZZ_CHECK(i + 1 == answers.size());
    if (a.status != 200) {
      // Refusals, the Host rule, a version other than 1.x, and the router's
      // answer to a broken escape.
      FUZZ_CHECK(refusal(a) || a.status == 403 || a.status == 505 || a.status == 400);
      continue;
    }
    const Echo e = read_echo(a);
    FUZZ_CHECK(e.target.size() <= kMaxUrl && input.find(e.target) != std::string_view::npos);
    // Path and query are the target's pieces before any "#": the parser
    // leaves a fragment out of both.
    const std::string located = e.target.substr(0, e.target.find('#'));
    FUZZ_CHECK(located == e.path + (e.query.empty() && located.find('?') == std::string::npos ? "" : "?" + e.query));
    FUZZ_CHECK(e.body.size() <= kMaxBody);
    FUZZ_CHECK(e.fields.size() <= kMaxFields);
    bool chunked = false;
    std::string host;
    for (const auto& [k, v] : e.fields) {
      FUZZ_CHECK(v.size() <= kMaxValue);
      if (orbana::ascii_lower(k) == "transfer-encoding") chunked = true;
      if (orbana::ascii_lower(k) == "host" && host.empty()) host = v;
    }
    FUZZ_CHECK(policy.host_allowed(host));
    if (!chunked) FUZZ_CHECK(input.find(e.body) != std::string_view::npos);
  }
}

// ---- built requests -------------------------------------------------------------

struct Built {
  std::string wire;
  Echo echo;         // what the handler must see
  int refused = 0;   // the status a limit or the Host rule gives, 0 for none
};

std::string token(Input& in, std::size_t n, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[in.byte() % alphabet.size()];
  return out;
}

// Sizes are either well under a limit or well over it.
std::size_t size_for(Input& in, std::size_t limit, bool over) {
  return over ? limit * 2 + in.byte() % 64 : in.byte() % (limit / 2);
}

Built build(Input& in, const std::string& host_field) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  constexpr std::string_view kPath = "abcxyz0189-._~!$&'()*+,;=:@/";
  constexpr std::string_view kName = "abcdefghXYZ0129-";
  constexpr std::string_view kValue = "abcXYZ019 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  const std::uint8_t flags = in.byte();
  // At most one limit passed per request: the refusal is then certain.
  const int over = flags >> 5;  // 1 url, 2 value, 3 count, 4 body, 5 host
  Built b;
  Echo& e = b.echo;
  e.method = kMethods[in.byte() % std::size(kMethods)];
  e.path = "/" + token(in, size_for(in, kMaxUrl / 2, over == 1), kPath);
  if (flags & 1) e.query = token(in, in.byte() % 20, "ab=&+%20xyz");
  e.target = e.path + (flags & 1 ? "?" + e.query : "");

  e.fields.emplace_back("Host", over == 5 ? "evil.example" : host_field);
  const std::size_t count = over == 3 ? kMaxFields * 2 + in.byte() % 8 : (over == 2) + in.byte() % 6;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value = token(in, size_for(in, kMaxValue, over == 2 && i == 0), kValue);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    e.fields.emplace_back("X-" + token(in, 1 + in.byte() % 8, kName), value);
  }
  const bool body = flags & 2 || over == 4;
  const bool chunked = flags & 4;
  if (body) {
    constexpr std::string_view kBody{"0123456789abcdef\r\n\0 xyz", 23};
    e.body = token(in, size_for(in, kMaxBody, over == 4), kBody);
    e.fields.emplace_back(chunked ? "Transfer-Encoding" : "Content-Length",
                          chunked ? "chunked" : std::to_string(e.body.size()));
  }

  b.wire = e.method + " " + e.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : e.fields) b.wire += k + ": " + v + "\r\n";
  b.wire += "\r\n";
  if (body && chunked) {
    std::size_t at = 0;
    while (at < e.body.size()) {
      const std::size_t n = std::min<std::size_t>(e.body.size() - at, 1 + in.byte() % 16);
      char len[16];
      std::snprintf(len, sizeof len, "%zx", n);
      b.wire += std::string(len) + (in.byte() & 1 ? ";ext=1" : "") + "\r\n" + e.body.substr(at, n) + "\r\n";
      at += n;
    }
    b.wire += "0\r\n\r\n";
  } else {
    b.wire += e.body;
  }
  b.refused = over == 1 ? 414 : over == 2 || over == 3 ? 431 : over == 4 ? 413 : over == 5 ? 403 : 0;
  return b;
}

void check_built(Input& in, std::uint32_t seed) {
  const std::string host = "127.0.0.1:" + std::to_string(fixture().port);
  std::vector<Built> requests(1 + in.byte() % 3);
  std::string wire;
  for (auto& r : requests) {
    r = build(in, host);
    wire += r.wire;
  }
  if (std::getenv("FUZZ_SHOW")) {
    for (const auto& r : requests) std::fprintf(stderr, "refused %d:\n%s\n", r.refused, r.wire.c_str());
  }
  const auto answers = parse_answers(converse(wire, seed));
  // A request the parser refuses while an earlier answer is still owed
  // closes the connection without a word: answers may stop short of it.
  const auto parser_refusal_from = [&](std::size_t i) {
    for (; i < requests.size(); ++i) {
      if (requests[i].refused && requests[i].refused != 403) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i >= answers.size()) {
      FUZZ_CHECK(parser_refusal_from(i));
      return;
    }
    const Answer& a = answers[i];
    if (requests[i].refused) {
      FUZZ_CHECK(a.status == requests[i].refused);
      FUZZ_CHECK(a.closes && i + 1 == answers.size());
      return;
    }
    FUZZ_CHECK(a.status == 200);
    const Echo got = read_echo(a);
    const Echo& want = requests[i].echo;
    FUZZ_CHECK(got.method == want.method && got.target == want.target && got.path == want.path);
    FUZZ_CHECK(got.query == want.query && got.body == want.body);
    FUZZ_CHECK(got.fields == want.fields);
  }
  FUZZ_CHECK(answers.size() == requests.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::uint8_t mode = in.byte();
  const std::uint32_t seed = in.u16();
  if (mode & 1) {
    check_raw(in.rest(), seed);
  } else {
    check_built(in, seed);
  }
  return 0;
}
