/*
 * Performs one HTTP exchange on the calling thread by driving a single libcurl easy handle through
 * a multi handle, so that the wait can be woken from another thread when the context ends. fetch
 * sets the options, then alternates perform and poll; within perform, libcurl hands header lines
 * and body pieces to callbacks that fill or stream the response through one Transfer on fetch's
 * stack. The callbacks cannot return an error kind, so they leave flags there and make libcurl
 * abort. After the loop, fetch weighs the completion message, the flags and the result code to
 * choose a response or an error.
 */
#include "http/client.h"

#include "base/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orbana::http {

namespace {

// fetch may run on several threads at once, and curl_global_init is not thread-safe in every
// libcurl build; the first caller runs it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", the way failed requests are usually named.
std::string op_name(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// Passed to both libcurl callbacks as their user pointer. They run inside curl_multi_perform on
// fetch's own thread, so the fields need no lock, but the object must stay in place until the easy
// handle has been removed.
struct Transfer {
  const ClientRequest* req = nullptr;
  CURL* easy = nullptr;
  ClientResponse resp;
  bool head_in = false;  // a final (not 1xx) status and its headers
  bool headers_delivered = false;
  bool stopped_by_callback = false;
  bool too_large = false;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    // The blank line closes a header block. After a 100 the real answer is still due, so head_in
    // stays false and the head deadline keeps running; a 200 sets it.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 100 || code >= 200) t->head_in = true;
  } else if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx).
    t->resp.headers = Headers();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }
  return len;
}

// Runs before each body piece but calls on_headers just once, because the flag is set before the
// call. fetch does the same work itself when no body piece came.
bool deliver_headers(Transfer* t) {
  if (t->headers_delivered) return true;
  t->headers_delivered = true;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->resp.status = static_cast<int>(code);
  if (t->req->on_headers && !t->req->on_headers(t->resp.status, t->resp.headers)) {
    t->stopped_by_callback = true;
    return false;
  }
  return true;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!deliver_headers(t)) return 0;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->stopped_by_callback = true;
      return 0;
    }
    return len;
  }
  // Tested before appending, so the collected body never exceeds the limit: with a limit of 1000
  // and 990 bytes held, 10 more fit and 11 fail.
  if (t->req->max_body_size > 0 && t->resp.body.size() + len > t->req->max_body_size) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void apply_tls_and_idle_options(CURL* e, const ClientRequest& req) {
  if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.client_cert_file.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, req.client_cert_file.c_str());
  if (!req.client_key_file.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, req.client_key_file.c_str());
  if (req.read_buffer_size > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.read_buffer_size));
  if (req.idle_timeout.count() > 0) {
    // libcurl ends a transfer with a time-out error when its speed stays below 1 byte per second
    // for this many seconds; fetch reports that as Deadline.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.idle_timeout.count()));
  }
}

}  // namespace

Result<ClientResponse> fetch(const ClientRequest& req) {
  global_init();
  const std::string op = op_name(req.method) + " \"" + req.url + "\": ";

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(ErrorKind::Internal, op + "cannot create a transfer");

  Transfer t;
  t.req = &req;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (!req.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  apply_tls_and_idle_options(e, req);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // libcurl keeps this pointer rather than a copy; req outlives the transfer because fetch
      // blocks. The explicit size lets the body hold zero bytes and an empty POST announce length
      // 0.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    // A body alone would make curl say POST; the method word is the caller's.
    if (req.method != "GET" || !req.body.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // Append returns the list's head, the same pointer once the list is non-empty, so resetting
    // without the release would free the list being kept.
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers) {
    // A line break in a header would start another header.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail(ErrorKind::Invalid, op + "invalid header " + name);
    }
    // libcurl's notation: "Name;" sends the header with an empty value, while "Name:" would remove
    // it. Expect and Content-Type below use the removing form.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Our own server never answers "100 Continue"; do not wait for it. And a
  // body goes out with the type the caller gave, not curl's form default.
  if (!req.headers.has("Expect")) add_header("Expect:");
  if (!req.headers.has("Content-Type")) add_header("Content-Type:");
  // Not copied by libcurl: `list` has to live until the transfer is over.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  // Destroyed before the multi handle: once it is gone the callback cannot run.
  Subscription sub;
  if (req.context) {
    // May run on another thread. curl_multi_wakeup is the one multi call allowed there; it cuts
    // short a poll that could otherwise sleep up to a second.
    sub = req.context->on_done([&cancelled, m] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
  }
  auto context_error = [&]() -> tl::unexpected<Error> {
    auto err = req.context ? req.context->err() : std::nullopt;
    if (!err) err = Error(ErrorKind::Cancelled, "context canceled");
    return fail(err->kind(), op + err->message());
  };
  if (cancelled) return context_error();

  using Steady = std::chrono::steady_clock;
  const Steady::time_point head_deadline =
      req.head_timeout.count() > 0 ? Steady::now() + req.head_timeout : Steady::time_point::max();
  bool head_late = false;
  curl_multi_add_handle(m, e);
  int running = 1;
  CURLMcode mc = CURLM_OK;
  while (!cancelled) {
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    // At most a second per poll, less when the head deadline is nearer: 350 ms left gives
    // min(1000, 350) = 350. Under 1 ms left truncates to 0 and counts as late.
    int wait_ms = 1000;
    if (!t.head_in && head_deadline != Steady::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - Steady::now());
      if (left.count() <= 0) {
        head_late = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
    }
    mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      // Copied because the message does not survive curl_multi_remove_handle.
      rc = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(m, e);
  sub.reset();

  // A transfer that completed keeps its own result even if the context ended meanwhile; the
  // reasons below apply when the loop left early.
  if (!finished) {
    if (cancelled) return context_error();
    if (head_late) return fail(ErrorKind::Deadline, op + "timeout awaiting response headers");
    return fail(ErrorKind::Unavailable, op + curl_multi_strerror(mc));
  }
  // The flags come before rc: an abort by callback also shows up as a libcurl write error, which
  // would be reported as Unavailable.
  if (t.stopped_by_callback) return fail(ErrorKind::Cancelled, op + "stopped by the body reader");
  if (t.too_large) {
    return fail(ErrorKind::Invalid, op + "response body larger than " + std::to_string(req.max_body_size) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = ErrorKind::Unavailable;
    if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Deadline;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) kind = ErrorKind::Invalid;
    return fail(kind, op + cause);
  }
  // No body piece arrived, as with HEAD or a 204, so deliver_headers never ran. The exchange is
  // already over; a false here just turns the result into Cancelled.
  if (!t.headers_delivered) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
    if (req.on_headers && !req.on_headers(t.resp.status, t.resp.headers)) {
      return fail(ErrorKind::Cancelled, op + "stopped by the body reader");
    }
  }
  return std::move(t.resp);
}

}  // namespace orbana::http
