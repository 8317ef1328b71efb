/*
 * Matches numbered requests to the answers that arrive as lines, and passes the agent's own calls
 * to a handler. Senders build a message and go through write_message, which registers a request in
 * pending_ before its line goes out. feed() sorts an incoming line, and settle() takes the entry
 * out of pending_ and either runs its callback or wakes the thread waiting on changed_. end()
 * empties pending_ with an error and makes later sends fail. Where both locks are needed,
 * write_mu_ is taken before mu_, and callbacks run with neither held, so they may send again.
 */
#include "service/agent/plugins/open_code/acp_transport.h"

#include <utility>

#include "base/utf8.h"


namespace orbana::agent::open_code {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

// Returns s.size() when only whitespace is left, so callers test the index before they read a
// character.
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
  // Not i, which can be one past the size when the text stops right after a backslash.
  return s.size();
}

// Index just past the value that starts at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON nests them
    // properly. For {"a":"}]","b":[{}]} it goes 1, 2, 3, 2, 1, 0; the brackets inside the string
    // are jumped over by skip_string and never counted.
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

// A request without its id, which is drawn as it is written.
Json request_message(std::string_view method, std::optional<Json> params) {
  Json msg = Json::object();
  msg["method"] = method;
  if (params) msg["params"] = std::move(*params);
  return msg;
}

}  // namespace

// Walks only the members of the outer object: a nested value is skipped whole, so a key of the
// same name inside it is not found. The view returned points into `text` and must not outlive it.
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
    // No early return here: a later member with the same key replaces the earlier one.
    if (key_equals(quoted, key)) found = text.substr(value_start, i - value_start);
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return found;
}

AcpTransport::AcpTransport(LineWriter write, AcpCallHandler on_call)
    : write_(std::move(write)), on_call_(std::move(on_call)) {}

void AcpTransport::feed(std::string_view line) {
  // Remembered so that send_request() can refuse to wait on the thread that would have to deliver
  // its answer.
  loop_thread_ = std::this_thread::get_id();
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& doc = *parsed;

  std::string method;
  // A null method counts as absent and one that is not text drops the line. An empty one is
  // treated as absent too and goes on to the response checks.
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
  // The checks from here on return without settling, so a malformed answer leaves its request
  // waiting for a proper one, for its timeout or for end().
  const std::uint64_t number = id->get<std::uint64_t>();
  if (number == 0) return;
  if (auto it = doc.find("jsonrpc"); it != doc.end() && !it->is_null() && !it->is_string()) return;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return;
    std::int64_t code = 0;
    std::string message;
    // A missing or null code stays 0 and a missing or null message stays empty, so "error":{}
    // still fails the request, with "ACP RPC error 0: ". A value of the wrong type drops the line
    // instead.
    if (auto c = it->find("code"); c != it->end() && !c->is_null() && !json_detail::decode(*c, code)) return;
    if (auto m = it->find("message"); m != it->end() && !m->is_null() && !json_detail::decode(*m, message)) return;
    if (auto data = it->find("data"); data != it->end() && data->is_object()) {
      if (auto name = data->find("errorName"); name != data->end() && name->is_string()) {
        // Stored before settle() so that the request's handler can already read the name. The lock
        // ends with this block because settle() takes mu_ itself.
        std::lock_guard lock(mu_);
        last_error_name_ = cut_utf8(name->get_ref<const std::string&>(), 100);
      }
    }
    // The agent's words of why, whole up to a bound that a failure box or
    // a chat card can hold.
    if (message.size() > kErrorMessageBytes) message = std::string(cut_utf8(message, kErrorMessageBytes)) + "…";
    settle(number, fail(ErrorKind::Unavailable, "ACP RPC error " + std::to_string(code) + ": " + message));
    return;
  }
  std::string result;
  // Cut from the line and not dumped from `doc`, which keeps the agent's spacing and number forms,
  // such as 12.50. The line has parsed by now, as raw_member requires. The text is copied because
  // the view would end with `line`.
  if (auto raw = raw_member(line, "result")) result = std::string(*raw);
  settle(number, std::move(result));
}

std::string AcpTransport::last_error_name() const {
  std::lock_guard lock(mu_);
  return last_error_name_;
}

// Removing the entry under mu_ is what makes an outcome final: a second answer with the same id
// finds nothing and is dropped.
void AcpTransport::settle(std::uint64_t id, AcpResponse outcome) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;  // ended already, or never issued
    p = std::move(found->second);
    pending_.erase(found);
    if (!p->done) {
      p->outcome = std::move(outcome);
      // All waiters share one condition variable, so each must wake and look at its own slot;
      // notify_one could wake the wrong thread.
      changed_.notify_all();
      return;
    }
  }
  // Runs after mu_ is released, since the callback may send another request, which locks it again.
  p->done(std::move(outcome));
}

void AcpTransport::end(Error cause) {
  std::map<std::uint64_t, std::shared_ptr<Pending>> left;
  {
    // Waits for a write in progress. With both locks held, a request is either registered before
    // the swap and failed below, or sees ended_ and is refused; none can be left in pending_
    // unanswered.
    std::lock_guard write_lock(write_mu_);
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = cause;
    left.swap(pending_);
  }
  const bool timed_out = cause.kind() == ErrorKind::Cancelled || cause.kind() == ErrorKind::Deadline;
  for (auto& [id, p] : left) {
    Error why = wrap("ACP request " + p->method + (timed_out ? " timed out" : " failed"), cause);
    if (p->done) {
      p->done(tl::unexpected(why));
    } else {
      // The waiting thread reads its outcome under mu_, so it must be written under mu_ too.
      std::lock_guard lock(mu_);
      p->outcome = tl::unexpected(why);
    }
  }
  changed_.notify_all();
}

Status AcpTransport::write_message(Json msg, std::string_view what, std::uint64_t* id_slot,
                                   std::shared_ptr<Pending> pending) {
  // Held until the line is handed over, so that ids go out in the order they were drawn. The
  // `write_` callback must therefore not send or call end() on this transport, as it would block
  // on this mutex.
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (ended_) return fail_wrap(std::string(what), *ended_);
    // Registered before the write because the answer may reach feed() on the loop's thread before
    // `write_` returns. mu_ is released first, so that feed() can settle requests meanwhile.
    if (id_slot != nullptr) {
      *id_slot = ++next_id_;
      pending_[*id_slot] = std::move(pending);
    }
  }
  // Rebuilt so that jsonrpc and the id come first in the line, followed by the members of `msg` in
  // their order. A response brings its own id inside `msg` and passes no id_slot.
  Json ordered = Json::object();
  ordered["jsonrpc"] = "2.0";
  if (id_slot != nullptr) ordered["id"] = *id_slot;
  for (auto& [key, value] : msg.items()) ordered[key] = std::move(value);
  std::string line = dump_json(ordered);
  line.push_back('\n');
  if (write_(std::move(line))) return {};
  // Taking the entry back means that end() will not call `done` for a request already reported as
  // failed here. The id stays used, and the next request gets the following number.
  if (id_slot != nullptr) {
    std::lock_guard lock(mu_);
    pending_.erase(*id_slot);
  }
  return fail(ErrorKind::Unavailable, std::string(what) + ": agent input closed");
}

Status AcpTransport::request(std::string_view method, std::optional<Json> params,
                             std::function<void(AcpResponse)> done) {
  auto slot = std::make_shared<Pending>();
  slot->method = std::string(method);
  slot->done = std::move(done);
  std::uint64_t id = 0;
  return write_message(request_message(method, std::move(params)), "ACP write request " + std::string(method), &id,
                       std::move(slot));
}

AcpResponse AcpTransport::send_request(std::string_view method, std::optional<Json> params,
                                       std::optional<std::chrono::milliseconds> timeout) {
  // Until the first feed() the stored id is the default one, which matches no running thread, so
  // the refusal only works from then on.
  if (std::this_thread::get_id() == loop_thread_) {
    return fail(ErrorKind::Internal, "ACP request " + std::string(method) + " cannot wait on the agent's own loop");
  }
  auto slot = std::make_shared<Pending>();
  slot->method = std::string(method);
  std::uint64_t id = 0;
  if (auto st = write_message(request_message(method, std::move(params)), "ACP write request " + std::string(method),
                              &id, slot);
      !st) {
    return tl::unexpected(st.error());
  }
  std::unique_lock lock(mu_);
  // Tests the slot and not the wake-up, so an answer that came before the wait began is not
  // missed.
  auto settled = [&] { return slot->outcome.has_value(); };
  if (timeout) {
    changed_.wait_for(lock, *timeout, settled);
  } else {
    changed_.wait(lock, settled);
  }
  if (slot->outcome) return std::move(*slot->outcome);
  // Removes the entry so that a late answer is dropped. Only the timed wait can get here without
  // an outcome, so `timeout` has a value below.
  pending_.erase(id);
  return fail(ErrorKind::Deadline, "ACP request " + std::string(method) + " timed out: no response within " +
                                       std::to_string(timeout->count()) + "ms");
}

Status AcpTransport::send_notification(std::string_view method, std::optional<Json> params) {
  Json msg = Json::object();
  msg["method"] = method;
  if (params) msg["params"] = std::move(*params);
  return write_message(std::move(msg), "ACP write notification " + std::string(method), nullptr, nullptr);
}

Status AcpTransport::respond(const Json& id, Json result) {
  Json msg = Json::object();
  // The agent's id goes back as the JSON value it was, text or number, because the agent matches
  // on it.
  msg["id"] = id;
  msg["result"] = std::move(result);
  return write_message(std::move(msg), "ACP write response", nullptr, nullptr);
}

Status AcpTransport::respond_error(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json msg = Json::object();
  msg["id"] = id;
  msg["error"] = std::move(error);
  return write_message(std::move(msg), "ACP write response", nullptr, nullptr);
}

}  // namespace orbana::agent::open_code
