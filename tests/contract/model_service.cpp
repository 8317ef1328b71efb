// A stand-in for the model services the agent CLIs call, on loopback: the
// Anthropic Messages API with the OAuth endpoints the Claude CLI uses, and an
// OpenAI-compatible chat completions API for OpenCode.
//
//   model-service --dir DIR [--tls-port N]
//
// It listens on 127.0.0.1 at a free port for plain HTTP and writes that port
// to DIR/port. With --tls-port it also answers HTTPS on 127.0.0.1:N with a
// certificate for the real services' host names, signed by a CA of its own
// that it writes to DIR/ca.pem: a CLI that trusts that CA and resolves those
// names to loopback reaches the stand-in where it would reach the service.
//
// Every request is appended to DIR/requests.jsonl as it arrives: method,
// path, headers (names in lower case) and body. What it answers is read from
// DIR/script.json on every request:
//
//   {"messages": [answer, ...],   the Messages API, one answer per request
//    "chat": [answer, ...],       chat completions, likewise
//    "token": "grant"|"refuse"}   the OAuth token endpoint (default grant)
//
// The n-th request of a kind since the script last changed takes the n-th
// answer, the last one once they run out (a reply by default). An answer is one of
//   {"text": "..."}                           a streamed reply
//   {"tool": "Bash", "input": {...}}          a streamed tool call
//   {"fail": "401"|"usage"|"429"|"529"|"500"|"too_long"}
//                                             the service's own answer for it:
//                                             status, headers and body
//   {"hang": true}                            headers never come
// A refresh that is granted hands out "<prefix>-refreshed-<n>" tokens, n
// counting the grants, so a test can tell which refresh a login came from;
// as the service, it refuses a refresh token that was used before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string g_dir;
std::mutex g_log_mutex;
std::atomic<int> g_messages{0}, g_chats{0}, g_grants{0};

// The script, read afresh; a script that differs from the last one read
// starts its counts of requests from zero.
Json read_script() {
  static std::mutex mutex;
  static std::string last;
  std::ifstream f(g_dir + "/script.json");
  std::stringstream text;
  text << f.rdbuf();
  {
    std::lock_guard lock(mutex);
    if (text.str() != last) {
      last = text.str();
      g_messages = 0;
      g_chats = 0;
    }
  }
  Json j = Json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

// One connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Appends what arrives; false at the end of the stream.
  bool read_some(std::string& into) {
    char buf[16384];
    for (;;) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      return false;
    }
  }

  bool write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done))
                                    : static_cast<int>(::write(fd_, s.data() + done, s.size() - done));
      if (n <= 0) {
        if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Request {
  std::string method, path, body;
  Json headers = Json::object();
  std::string header(const std::string& name) const {
    return headers.contains(name) ? headers[name].get<std::string>() : std::string();
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request; false when the connection ends first.
bool read_request(Conn& conn, std::string& buffer, Request& req) {
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!conn.read_some(buffer)) return false;
  }
  std::istringstream head(buffer.substr(0, head_end));
  buffer.erase(0, head_end + 4);
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[lower(line.substr(0, colon))] = value;
  }
  if (lower(req.header("transfer-encoding")) == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!conn.read_some(buffer)) return false;
      }
      const size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
      while (buffer.size() < eol + 2 + size + 2) {
        if (!conn.read_some(buffer)) return false;
      }
      req.body += buffer.substr(eol + 2, size);
      buffer.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    const std::string length = req.header("content-length");
    const size_t size = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < size) {
      if (!conn.read_some(buffer)) return false;
    }
    req.body = buffer.substr(0, size);
    buffer.erase(0, size);
  }
  return true;
}

void log_request(const Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = req.body;
  const Json line = {{"method", req.method}, {"path", req.path}, {"headers", req.headers}, {"body", body}};
  std::lock_guard lock(g_log_mutex);
  std::ofstream(g_dir + "/requests.jsonl", std::ios::app)
      << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string type = "application/json";
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 529: return "Site Overloaded";
    default: return "Status";
  }
}

bool send_answer(Conn& conn, const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  out += "content-type: " + a.type + "\r\n";
  out += "content-length: " + std::to_string(a.body.size()) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + a.body;
  return conn.write_all(out);
}

std::string request_id() {
  static std::atomic<int> n{0};
  return "req_011CStandIn" + std::to_string(++n);
}

Answer json_answer(int status, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {status, std::move(headers), body.dump(), "application/json"};
}

// The Messages API's error answers, as the service gives them.
Answer anthropic_failure(const std::string& kind, const Request& req) {
  const std::string id = request_id();
  const auto error = [&](const char* type, const std::string& message) {
    return Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", id}};
  };
  std::vector<std::pair<std::string, std::string>> headers = {{"request-id", id}};
  if (kind == "401") {
    std::string message = "invalid x-api-key";
    const std::string auth = req.header("authorization");
    if (auth.rfind("Bearer sk-ant-oat", 0) == 0) {
      message = "OAuth token has expired. Please obtain a new token or refresh your existing token.";
    } else if (!auth.empty()) {
      message = "Invalid bearer token";
    }
    return json_answer(401, error("authentication_error", message), headers);
  }
  if (kind == "usage") {
    // A subscription's five-hour window spent: reset an hour from now.
    const std::string reset = std::to_string(std::time(nullptr) + 3600);
    for (const auto& h : std::vector<std::pair<std::string, std::string>>{
             {"anthropic-ratelimit-unified-status", "rejected"},
             {"anthropic-ratelimit-unified-reset", reset},
             {"anthropic-ratelimit-unified-representative-claim", "five_hour"},
             {"anthropic-ratelimit-unified-5h-status", "rejected"},
             {"anthropic-ratelimit-unified-5h-reset", reset},
             {"anthropic-ratelimit-unified-5h-utilization", "1.0"},
             {"anthropic-ratelimit-unified-fallback", "available"},
             {"anthropic-ratelimit-unified-overage-status", "rejected"},
             {"anthropic-ratelimit-unified-overage-disabled-reason", "org_level_disabled"}}) {
      headers.push_back(h);
    }
    return json_answer(429, error("rate_limit_error", "Error"), headers);
  }
  if (kind == "429") {
    headers.insert(headers.end(), {{"retry-after", "1"},
                                   {"anthropic-ratelimit-requests-limit", "50"},
                                   {"anthropic-ratelimit-requests-remaining", "0"}});
    return json_answer(429,
                       error("rate_limit_error",
                             "This request would exceed the rate limit for your organization of 50 requests per minute. "
                             "For details, refer to: https://docs.claude.com/en/api/rate-limits."),
                       headers);
  }
  if (kind == "529") return json_answer(529, error("overloaded_error", "Overloaded"), headers);
  if (kind == "500") return json_answer(500, error("api_error", "Internal server error"), headers);
  if (kind == "too_long") {
    return json_answer(400, error("invalid_request_error", "prompt is too long: 250000 tokens > 200000 maximum"), headers);
  }
  return json_answer(400, error("invalid_request_error", "unknown failure " + kind), headers);
}

std::string sse(const std::string& event, const Json& data) { return "event: " + event + "\ndata: " + data.dump() + "\n\n"; }

// A streamed Messages API answer: a reply or a tool call.
Answer anthropic_stream(const Json& answer, const Json& req_body) {
  const std::string model = req_body.value("model", "claude-stand-in");
  const int n = g_messages.load();
  std::string out = sse("message_start", {{"type", "message_start"},
                                          {"message",
                                           {{"id", "msg_standin_" + std::to_string(n)},
                                            {"type", "message"},
                                            {"role", "assistant"},
                                            {"model", model},
                                            {"content", Json::array()},
                                            {"stop_reason", nullptr},
                                            {"stop_sequence", nullptr},
                                            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  std::string stop = "end_turn";
  if (answer.contains("tool")) {
    stop = "tool_use";
    out += sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block",
                                        {{"type", "tool_use"},
                                         {"id", "toolu_standin_" + std::to_string(n)},
                                         {"name", answer["tool"]},
                                         {"input", Json::object()}}}});
    out += sse("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", answer.value("input", Json::object()).dump()}}}});
  } else {
    out += sse("content_block_start",
               {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += sse("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", answer.value("text", "Done.")}}}});
  }
  out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  out += sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 5}}}});
  out += sse("message_stop", {{"type", "message_stop"}});
  return {200, {{"request-id", request_id()}}, out, "text/event-stream"};
}

// The chat completions API's error answers, as OpenAI gives them.
Answer openai_failure(const std::string& kind, const Request& req) {
  const auto error = [](const std::string& message, const char* type, const Json& param, const Json& code) {
    return Json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
  };
  if (kind == "401") {
    std::string key = req.header("authorization");
    if (key.rfind("Bearer ", 0) == 0) key.erase(0, 7);
    const std::string shown = key.size() > 8 ? key.substr(0, 3) + std::string(key.size() - 7, '*') + key.substr(key.size() - 4) : key;
    return json_answer(401, error("Incorrect API key provided: " + shown +
                                      ". You can find your API key at https://platform.openai.com/account/api-keys.",
                                  "invalid_request_error", nullptr, "invalid_api_key"));
  }
  if (kind == "usage") {
    return json_answer(429, error("You exceeded your current quota, please check your plan and billing details. For more "
                                  "information on this error, read the docs: "
                                  "https://platform.openai.com/docs/guides/error-codes/api-errors.",
                                  "insufficient_quota", nullptr, "insufficient_quota"));
  }
  if (kind == "429") {
    return json_answer(429,
                       error("Rate limit reached for gpt-4o in organization org-standin on requests per min (RPM): "
                             "Limit 3, Used 3, Requested 1. Please try again in 20s.",
                             "requests", "requests", "rate_limit_exceeded"),
                       {{"retry-after", "1"}});
  }
  if (kind == "500" || kind == "529") {
    return json_answer(std::stoi(kind), error("The server had an error while processing your request. Sorry about that!",
                                              "server_error", nullptr, nullptr));
  }
  if (kind == "too_long") {
    return json_answer(400, error("This model's maximum context length is 128000 tokens. However, your messages resulted "
                                  "in 250000 tokens. Please reduce the length of the messages.",
                                  "invalid_request_error", "messages", "context_length_exceeded"));
  }
  return json_answer(400, error("unknown failure " + kind, "invalid_request_error", nullptr, nullptr));
}

Answer openai_stream(const Json& answer, const Json& req_body) {
  const std::string model = req_body.value("model", "stand-in");
  const std::string id = "chatcmpl-standin" + std::to_string(g_chats.load());
  const auto created = static_cast<long>(std::time(nullptr));
  const auto chunk = [&](const Json& delta, const Json& finish) {
    return "data: " +
           Json{{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", created},
                {"model", model},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
               .dump() +
           "\n\n";
  };
  std::string out = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  std::string finish = "stop";
  if (answer.contains("tool")) {
    finish = "tool_calls";
    out += chunk({{"tool_calls",
                   {{{"index", 0},
                     {"id", "call_standin_" + std::to_string(g_chats.load())},
                     {"type", "function"},
                     {"function", {{"name", answer["tool"]}, {"arguments", answer.value("input", Json::object()).dump()}}}}}}},
                 nullptr);
  } else {
    out += chunk({{"content", answer.value("text", "Done.")}}, nullptr);
  }
  out += chunk(Json::object(), finish);
  out += "data: " +
         Json{{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", created},
              {"model", model},
              {"choices", Json::array()},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}}
             .dump() +
         "\n\n";
  out += "data: [DONE]\n\n";
  return {200, {}, out, "text/event-stream"};
}

// Whether a refresh token is used for the first time: the service rotates
// them, so a spent one is refused as a wrong one is.
bool first_use(const Json& body) {
  static std::mutex mutex;
  static std::set<std::string> spent;
  const std::string token = body.is_object() ? body.value("refresh_token", "") : "";
  std::lock_guard lock(mutex);
  return spent.insert(token).second;
}

Json nth_answer(const Json& script, const char* kind, int n) {
  if (!script.contains(kind) || !script[kind].is_array() || script[kind].empty()) return Json{{"text", "Done."}};
  const Json& list = script[kind];
  return list[std::min<size_t>(static_cast<size_t>(n), list.size() - 1)];
}

// Holds the connection without a word until the stand-in is stopped.
[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Answers one request; false to close the connection.
bool answer(Conn& conn, const Request& req) {
  log_request(req);
  const Json script = read_script();
  const std::string path = req.path.substr(0, req.path.find('?'));
  const Json body = Json::parse(req.body, nullptr, false);
  if (req.method == "POST" && path == "/v1/messages") {
    const Json a = nth_answer(script, "messages", g_messages.fetch_add(1));
    if (a.contains("hang")) hang();
    if (a.contains("fail")) return send_answer(conn, anthropic_failure(a["fail"], req));
    return send_answer(conn, anthropic_stream(a, body));
  }
  if (req.method == "POST" && path == "/v1/messages/count_tokens") {
    return send_answer(conn, json_answer(200, {{"input_tokens", 12}}));
  }
  if (req.method == "POST" && (path == "/v1/chat/completions" || path == "/chat/completions")) {
    const Json a = nth_answer(script, "chat", g_chats.fetch_add(1));
    if (a.contains("hang")) hang();
    if (a.contains("fail")) return send_answer(conn, openai_failure(a["fail"], req));
    return send_answer(conn, openai_stream(a, body));
  }
  if (req.method == "POST" && path == "/v1/oauth/token") {
    if (script.value("token", "grant") == "refuse" || !first_use(body)) {
      return send_answer(conn, json_answer(400, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}}));
    }
    const std::string n = std::to_string(g_grants.fetch_add(1) + 1);
    return send_answer(conn, json_answer(200, {{"token_type", "Bearer"},
                                               {"access_token", "sk-ant-oat01-refreshed-" + n},
                                               {"refresh_token", "sk-ant-ort01-refreshed-" + n},
                                               {"expires_in", 28800},
                                               {"scope", "user:inference user:profile"}}));
  }
  if (req.method == "HEAD" && path == "/api/hello") return send_answer(conn, {200, {}, "", "text/plain"});
  return send_answer(conn, json_answer(404, {{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "Not found"}}}}));
}

void serve(int fd, SSL_CTX* tls) {
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  std::string buffer;
  Request req;
  // A request it cannot read ends its connection, not the stand-in.
  try {
    while (read_request(conn, buffer, req) && answer(conn, req)) req = Request{};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model-service: %s\n", e.what());
  }
}

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("model-service: listen");
    std::exit(2);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void accept_loop(int listener, SSL_CTX* tls) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::thread(serve, fd, tls).detach();
  }
}

void write_pem(const std::string& path, const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  write(bio);
  BIO_free(bio);
}

X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA of its own (written to DIR/ca.pem for the CLIs to trust) and a
// certificate it signs for the services' host names.
SSL_CTX* make_tls() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_certificate(ca_key, "Orbana test model service CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = new_certificate(key, "api.anthropic.com", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  add_extension(leaf, ca, NID_subject_alt_name,
                "DNS:api.anthropic.com,DNS:platform.claude.com,DNS:console.anthropic.com,DNS:claude.ai,"
                "DNS:api.openai.com");
  add_extension(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_extension(leaf, ca, NID_authority_key_identifier, "keyid");
  X509_sign(leaf, ca_key, EVP_sha256());

  write_pem(g_dir + "/ca.pem", [&](BIO* b) { return PEM_write_bio_X509(b, ca); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf);
  SSL_CTX_add1_chain_cert(ctx, ca);
  SSL_CTX_use_PrivateKey(ctx, key);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int tls_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") g_dir = argv[i + 1];
    if (flag == "--tls-port") tls_port = std::atoi(argv[i + 1]);
  }
  if (g_dir.empty()) {
    std::fprintf(stderr, "usage: model-service --dir DIR [--tls-port N]\n");
    return 2;
  }
  if (tls_port != 0) {
    SSL_CTX* tls = make_tls();
    const int tls_listener = listen_on(tls_port);
    std::thread(accept_loop, tls_listener, tls).detach();
  }
  const int listener = listen_on(0);
  {
    std::ofstream(g_dir + "/port.tmp") << bound_port(listener) << "\n";
  }
  std::rename((g_dir + "/port.tmp").c_str(), (g_dir + "/port").c_str());
  accept_loop(listener, nullptr);
  return 0;
}
