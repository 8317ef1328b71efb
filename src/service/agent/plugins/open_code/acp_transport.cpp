#include "service/agent/plugins/open_code/acp_transport.h"

#include <utility>

#include "platform/line_reader.h"

namespace orbana::agent::open_code {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && kSpace.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// Index just past the string that starts at s[i] ('"').
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value that starts at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && kSpace.find(s[i]) == std::string_view::npos) ++i;
  return i;
}

bool key_equals(std::string_view quoted, std::string_view key) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = parse_json(quoted);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

Error ctx_reason(const ContextPtr& ctx) {
  return ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled"));
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  ++i;
  for (;;) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t key_start = i;
    i = skip_string(text, i);
    const std::string_view quoted = text.substr(key_start, i - key_start);
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ':') break;
    i = skip_space(text, i + 1);
    const std::size_t value_start = i;
    i = skip_value(text, i);
    if (key_equals(quoted, key)) found = text.substr(value_start, i - value_start);
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return found;
}

AcpTransport::AcpTransport(ContextPtr parent, std::shared_ptr<platform::PipeWriter> in, platform::UniqueFd out,
                           AcpCallHandler on_call, Options options)
    : in_(std::move(in)), out_(std::move(out)), on_call_(std::move(on_call)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = with_cancel(parent ? parent : background());
  // Reading is not bound to the context: the agent's last words are still
  // read after a cancel, until its output ends or close() gives up.
  std::tie(reader_ctx_, stop_reader_) = with_cancel(background());
  on_done_.emplace(ctx_->on_done([this] {
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }));
}

AcpTransport::~AcpTransport() {
  (void)close();
  on_done_.reset();
}

void AcpTransport::start() {
  std::lock_guard lock(close_mu_);
  if (reader_.joinable() || !out_) return;
  reader_ = std::thread([this, fd = std::move(out_)]() mutable { read_loop(std::move(fd)); });
}

bool AcpTransport::read_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void AcpTransport::read_loop(platform::UniqueFd out) {
  platform::LineReader reader(std::move(out), kMaxAcpLine, reader_ctx_);
  Error cause(ErrorKind::Unavailable, "agent output ended");
  for (;;) {
    auto line = reader.next();
    if (!line) {
      cause = reader_ctx_->done() ? Error(ErrorKind::Unavailable, "reading stopped") : line.error();
      break;
    }
    if (!*line) break;
    handle_line(**line);
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  end_cause_ = std::move(cause);
  changed_.notify_all();
}

void AcpTransport::handle_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& doc = *parsed;

  std::string method;
  if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return;
    method = it->get<std::string>();
  }
  const Json* id = nullptr;
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) id = &*it;

  if (!method.empty()) {
    // A call of the agent is never taken for a response, whatever its id.
    if (!on_call_) return;
    AcpCall call;
    call.method = std::move(method);
    if (auto it = doc.find("params"); it != doc.end()) call.params = *it;
    if (id != nullptr) call.id = *id;
    on_call_(call);
    return;
  }
  if (id == nullptr) return;

  // A response: an id that is a positive integer, an error that is an
  // object with an integer code and a text message.
  if (!id->is_number_unsigned()) return;
  const std::uint64_t number = id->get<std::uint64_t>();
  if (number == 0) return;
  if (auto it = doc.find("jsonrpc"); it != doc.end() && !it->is_null() && !it->is_string()) return;
  std::optional<Json> error;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return;
    std::int64_t code = 0;
    std::string message;
    if (auto c = it->find("code"); c != it->end() && !c->is_null() && !json_detail::decode(*c, code)) return;
    if (auto m = it->find("message"); m != it->end() && !m->is_null() && !json_detail::decode(*m, message)) return;
    error = *it;
  }
  std::string result;
  if (!error) {
    if (auto raw = raw_member(line, "result")) result = std::string(*raw);
  }

  std::lock_guard lock(mu_);
  auto found = pending_.find(number);
  if (found == pending_.end()) return;  // ended already, or never issued
  Pending& p = *found->second;
  if (p.arrived) return;
  p.arrived = true;
  p.error = std::move(error);
  p.result = std::move(result);
  changed_.notify_all();
}

Status AcpTransport::write_line(std::string line) {
  line.push_back('\n');
  if (!in_) return fail(ErrorKind::Unavailable, "no input to write to");
  return in_->write_all(line);
}

Result<std::string> AcpTransport::send_request(std::string_view method, std::optional<Json> params,
                                               std::optional<std::chrono::milliseconds> timeout) {
  auto slot = std::make_shared<Pending>();
  std::uint64_t id = 0;
  {
    std::lock_guard write_lock(write_mu_);
    id = ++next_id_;
    {
      std::lock_guard lock(mu_);
      pending_[id] = slot;
    }
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    if (params) msg["params"] = std::move(*params);
    if (auto st = write_line(dump_json(msg)); !st) {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      return fail_wrap("ACP write request " + std::string(method), st.error());
    }
  }

  std::unique_lock lock(mu_);
  auto settled = [&] { return slot->arrived || done_ || ended_; };
  if (timeout) {
    changed_.wait_for(lock, *timeout, settled);
  } else {
    changed_.wait(lock, settled);
  }
  pending_.erase(id);
  if (slot->arrived) {
    if (slot->error) {
      const Json& e = *slot->error;
      const std::int64_t code = e.value("code", std::int64_t{0});
      const std::string message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
      return fail(ErrorKind::Unavailable, "ACP RPC error " + std::to_string(code) + ": " + message);
    }
    return std::move(*slot->result);
  }
  if (done_) return fail_wrap("ACP request " + std::string(method) + " timed out", ctx_reason(ctx_));
  if (ended_) {
    return fail_wrap("ACP request " + std::string(method) + " failed",
                     end_cause_.value_or(Error(ErrorKind::Unavailable, "agent output ended")));
  }
  return fail(ErrorKind::Deadline, "ACP request " + std::string(method) + " timed out: no response within " +
                                       std::to_string(timeout->count()) + "ms");
}

Status AcpTransport::send_notification(std::string_view method, std::optional<Json> params) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  if (params) msg["params"] = std::move(*params);
  std::lock_guard write_lock(write_mu_);
  if (auto st = write_line(dump_json(msg)); !st) return fail_wrap("ACP write notification " + std::string(method), st.error());
  return {};
}

Status AcpTransport::respond(const Json& id, Json result) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = std::move(result);
  std::lock_guard write_lock(write_mu_);
  if (auto st = write_line(dump_json(msg)); !st) return fail_wrap("ACP write response", st.error());
  return {};
}

Status AcpTransport::respond_error(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = std::move(error);
  std::lock_guard write_lock(write_mu_);
  if (auto st = write_line(dump_json(msg)); !st) return fail_wrap("ACP write response", st.error());
  return {};
}

Status AcpTransport::close() {
  std::lock_guard close_lock(close_mu_);
  cancel_();
  Status closed = in_ ? in_->close() : Status{};
  if (reader_.joinable()) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, options_.close_wait, [&] { return ended_; })) {
      // The agent did not end its output when its input closed.
      lock.unlock();
      if (options_.on_stuck) options_.on_stuck();
      lock.lock();
      if (!changed_.wait_for(lock, options_.stuck_grace, [&] { return ended_; })) {
        // Something outside the child's group still holds the output open.
        lock.unlock();
        stop_reader_();
        lock.lock();
      }
    }
    lock.unlock();
    reader_.join();
  }
  std::lock_guard lock(mu_);
  pending_.clear();
  return closed;
}

}  // namespace orbana::agent::open_code
