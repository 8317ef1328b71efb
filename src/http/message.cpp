#include "http/message.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace orbana::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) return &e.second;
  }
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

QueryParams QueryParams::parse(std::string_view raw) {
  QueryParams q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" separator is refused rather than guessed at; the pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.entries_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string redact_secret_query(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Keys are compared decoded, as the handlers read them.
    const auto key = percent_decode(pair.substr(0, eq), /*plus_as_space=*/true);
    if (eq != std::string_view::npos && key && *key == "callbackToken") {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (end == raw_query.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> QueryParams::first(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string QueryParams::get(std::string_view key) const {
  auto v = first(key);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> QueryParams::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::client_ip() const {
  if (const std::string* xff = headers.find("X-Forwarded-For"); xff && !trim_ows(*xff).empty()) {
    std::string_view rest = *xff;
    std::string_view first;
    bool all_valid = true;
    bool is_first = true;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim_ows(rest.substr(0, comma));
      if (!is_ip_address(item)) {
        all_valid = false;
        break;
      }
      if (is_first) first = item;
      is_first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (all_valid) return std::string(first);
  }
  if (const std::string* real = headers.find("X-Real-IP")) {
    std::string_view ip = trim_ows(*real);
    if (is_ip_address(ip)) return std::string(ip);
  }
  return remote_ip;
}

RequestBody& RequestBody::operator=(std::string text) {
  text_ = std::move(text);
  mapped_.reset();
  return *this;
}

Result<RequestBody> RequestBody::map(int fd, std::uint64_t size) {
  RequestBody body;
  if (size == 0) return body;
  if (size > SIZE_MAX) return fail(ErrorKind::Internal, "request body too large to map");
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return fail(ErrorKind::Unavailable, std::string("map request body: ") + std::strerror(errno));
  // Read once, front to back, by nearly every reader.
  ::madvise(at, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  body.mapped_ = std::make_shared<const Mapping>(static_cast<const char*>(at), static_cast<std::size_t>(size));
  return body;
}

std::string RequestBody::release() {
  if (!mapped_) return std::exchange(text_, {});
  std::string copy(view());
  mapped_.reset();
  return copy;
}

RequestBody::Mapping::~Mapping() { ::munmap(const_cast<char*>(data), size); }

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void Response::set_json(int code, const Json& value) {
  status = code;
  headers.set("Content-Type", "application/json; charset=utf-8");
  body = dump_json(value);
  file.reset();
}

void Response::set_text(int code, std::string_view text) {
  set_data(code, "text/plain; charset=utf-8", std::string(text));
}

void Response::set_data(int code, std::string_view content_type, std::string data) {
  status = code;
  headers.set("Content-Type", std::string(content_type));
  body = std::move(data);
  file.reset();
}

void Response::set_empty(int code) {
  status = code;
  body.clear();
  file.reset();
}

void Response::redirect(int code, std::string location) {
  set_empty(code);
  headers.set("Location", std::move(location));
}

std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_path(std::string_view decoded) {
  static constexpr std::string_view kPathChars = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (const char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (alnum || kPathChars.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

bool is_ip_address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_ows(value.substr(0, comma));
    if (!item.empty() && iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

namespace {

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view content_type) {
  return ascii_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
}

// Shown inline by a browser as a picture or as text, never run.
bool passive_type(std::string_view media) {
  static constexpr std::string_view kPassive[] = {
      "image/png",  "image/jpeg", "image/gif",     "image/webp", "image/avif",
      "image/bmp",  "image/x-icon", "image/vnd.microsoft.icon",
      "text/plain", "text/markdown", "text/yaml",  "text/csv",   "application/json",
  };
  return std::find(std::begin(kPassive), std::end(kPassive), media) != std::end(kPassive);
}

// Run or rendered as a document with scripts of its own when shown.
bool active_type(std::string_view media) {
  for (std::string_view word : {"html", "xml", "xsl", "javascript", "ecmascript", "jscript"}) {
    if (media.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void make_inert(Response& resp) {
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.headers.set("Content-Security-Policy", std::string(kInertPolicy));
  const std::string* type = resp.headers.find("Content-Type");
  if (type == nullptr && resp.body_length() == 0) return;
  const std::string media = type ? media_type(*type) : std::string();
  if (passive_type(media)) return;
  if (media.empty() || active_type(media)) resp.headers.set("Content-Type", "application/octet-stream");
  const std::string disposition = resp.headers.get("Content-Disposition");
  if (!iequals(trim_ows(disposition.substr(0, disposition.find(';'))), "attachment")) {
    resp.headers.set("Content-Disposition", "attachment");
  }
}

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace orbana::http
