#pragma once
// The transport-free request and response that handlers see. Nothing here
// knows about sockets: the server fills a Request and writes a Response.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orbana::http {

// Header fields in arrival order. Names compare without regard to case and
// keep the spelling they were given.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first field of that name, or nullptr.
  const std::string* find(std::string_view name) const;
  // The first field of that name, or "".
  std::string get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Decoded query values in the order they appear.
class QueryParams {
 public:
  // Pairs split on "&", "+" read as a space, percent escapes decoded. A pair
  // whose key or value holds a broken escape is dropped, as are empty pairs.
  static QueryParams parse(std::string_view raw_query);

  // The first value of the key, or "" when the key is absent.
  std::string get(std::string_view key) const;
  std::optional<std::string_view> first(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
  bool has(std::string_view key) const { return first(key).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Values the router took from the path, already percent-decoded.
class PathParams {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void pop() { entries_.pop_back(); }
  void clear() { entries_.clear(); }
  // The value of the parameter, or "" when the route has no such parameter.
  std::string_view get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request's body: its bytes in memory, or mapped from the file they were
// written to as they arrived (BodyFile). A mapped body's bytes live in the
// page cache, which the kernel may write out and drop again, so reading even
// a large body in place costs the process no memory of its own. Copies share
// one mapping; it goes with the last of them.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::string text) : text_(std::move(text)) {}  // NOLINT: a body is its text
  RequestBody& operator=(std::string text);

  // The first `size` bytes of the open file `fd`, mapped read-only. The
  // mapping outlives `fd`, which the caller still owns; the file must not
  // shrink while it lasts.
  static Result<RequestBody> map(int fd, std::uint64_t size);

  std::string_view view() const { return mapped_ ? std::string_view(mapped_->data, mapped_->size) : text_; }
  operator std::string_view() const { return view(); }  // NOLINT: read wherever text is
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool mapped() const { return mapped_ != nullptr; }
  // The bytes as a string of their own: moved out when in memory (this
  // body is left empty), copied when mapped.
  std::string release();

  friend bool operator==(const RequestBody& a, std::string_view b) { return a.view() == b; }

 private:
  struct Mapping {
    const char* data = nullptr;
    std::size_t size = 0;
    Mapping(const char* d, std::size_t n) : data(d), size(n) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
  };
  std::string text_;
  std::shared_ptr<const Mapping> mapped_;
};

struct Request {
  std::string method;
  std::string target;     // the request target as received
  std::string path;       // the path part of the target, still percent-encoded
  std::string raw_query;  // the query text without the "?"
  QueryParams query;
  Headers headers;
  RequestBody body;
  PathParams params;
  std::string remote_address;  // the peer as "host:port" ("[v6]:port")
  std::string remote_ip;       // the peer's address alone
  // When the server had the whole request, before it waited for a worker:
  // a deadline meant to cover the request counts from here.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();

  std::string param(std::string_view name) const { return std::string(params.get(name)); }

  // The first address of "X-Forwarded-For" when every address listed there
  // is valid, else "X-Real-IP" when it is a valid address, else the peer.
  // Forwarding headers are believed from every peer.
  std::string client_ip() const;
};

// A byte range of an open file sent as the body a piece at a time as the
// client takes it (memory: one piece, whatever the size). Owns the fd.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) noexcept
      : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// The sink of a streamed body. write() blocks until the transport has taken
// the bytes (so a slow peer slows the producer down and memory stays
// bounded) and is false once a write failed or the peer went away; the
// producer should then stop.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool write(std::string_view chunk) = 0;
  // For a producer that cannot finish what it began (a read it needs
  // failed): nothing more is written, and the connection closes before
  // the body's end (a chunked body without its last chunk, a body of given
  // length short of it), so the client sees the answer fail, never a
  // whole-looking one. Later writes are false.
  virtual void fail() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file range instead of `body`.
  std::optional<FileBody> file;
  // When set, the transport runs it on the worker once the handler has
  // returned, passing this response as `head`. Until its first write it may
  // still change status and headers; the first write fixes them, and they
  // leave with the first piece of body (or at the end). The body
  // goes out with the "Content-Length" the producer set, else chunked. A
  // producer that writes nothing gets `head` sent as an ordinary answer;
  // one that fails (BodyWriter::fail) or throws before its first write
  // gets a 500 instead, after it the close of a cut answer.
  std::function<void(Response& head, BodyWriter& body)> stream;

  // dump_json's compact form with "application/json; charset=utf-8".
  void set_json(int status, const Json& value);
  // "text/plain; charset=utf-8".
  void set_text(int status, std::string_view text);
  void set_data(int status, std::string_view content_type, std::string data);
  // A status with no body.
  void set_empty(int status);
  void redirect(int status, std::string location);

  // The length of the body the server will send for a GET.
  std::uint64_t body_length() const { return file ? file->length() : body.size(); }
};

// The policy an answer carrying somebody else's bytes is sent under: opened
// as a document, it gets an opaque origin and may load nothing.
inline constexpr std::string_view kInertPolicy = "sandbox; default-src 'none'";

// Makes an answer whose body comes from a file or an outside peer (a
// project's files, an agent's artifacts, a package, a preview's logs) inert
// in a browser, whatever the bytes are: "X-Content-Type-Options: nosniff",
// kInertPolicy as "Content-Security-Policy", and no type a browser would
// run shown inline. Raster images, plain text, Markdown, YAML, CSV and JSON
// stay as they are; a type a browser runs or renders as a document (HTML,
// XHTML, SVG, any XML, XSLT, script) becomes "application/octet-stream"
// as an attachment, and every other type an attachment of its own type. A
// body without a type is an octet-stream attachment. Call it once the
// handler has set the type.
void make_inert(Response& resp);

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view status_text(int status);

// "%41" -> "A". With plus_as_space, "+" becomes " " (query rules). Returns
// nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space = false);

// A decoded path made fit for a request target again: every byte that is
// not allowed as is in a path ("%", "?", "#", spaces, controls, non-ASCII
// bytes...) as its escape; "/" and the other path characters unchanged.
std::string escape_path(std::string_view decoded);

// The raw query with the values of secret keys (the agents' callback
// tokens) written as "***"; everything else as it came. For anything that
// writes a request out: the request log, crash reports.
std::string redact_secret_query(std::string_view raw_query);

// True when the text is an IPv4 or IPv6 address.
bool is_ip_address(std::string_view text);

// True when a comma-separated header value ("keep-alive, Upgrade") lists
// `token`: letter case and blanks around items do not count.
bool lists_token(std::string_view value, std::string_view token);

}  // namespace orbana::http
