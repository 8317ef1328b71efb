#pragma once
// JSON-RPC 2.0 over a child's standard streams, one message per line: the
// transport of the Agent Client Protocol. It numbers requests and matches
// their responses, writes notifications and responses, and hands every call
// the agent makes (notification or request) to one handler. It knows no
// method names; those belong to the adapter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orbana::agent::open_code {

// A call from the agent: a notification, or a request when it carries an id
// (which must then be answered with respond() or respond_error()).
struct AcpCall {
  std::string method;
  Json params;             // null when absent
  std::optional<Json> id;  // as the agent wrote it; never null
};
using AcpCallHandler = std::function<void(const AcpCall&)>;

// A request's outcome: the `result` member's JSON text exactly as the agent
// wrote it ("" when the response had none), or why there is none (an error
// answer: "ACP RPC error <code>: <its message>", the message cut to
// kErrorMessageBytes with "…").
inline constexpr std::size_t kErrorMessageBytes = 2000;
using AcpResponse = Result<std::string>;

// Has no thread and no descriptor of its own: the run's loop hands it the
// agent's output line by line (feed) and says when that output is over
// (end); what it sends goes to `write`.
//
//   AcpTransport t([&](std::string line) { return session.write(std::move(line)); }, on_call);
//   t.request("initialize", params, [&](AcpResponse r) { ... });   // on the loop's thread
//   session.run({.on_stdout = [&](std::string_view l) { t.feed(l); return true; }});
//   t.end(why_the_output_ended);
//
// Thread safety: feed(), end() and the request() handlers run on the loop's
// thread. Sending is safe from any thread; send_request() waits, so it is
// for threads other than the loop's, and refuses to run there.
class AcpTransport {
 public:
  // Queues one whole line ("\n" included) for the agent; false when its
  // input is closed.
  using LineWriter = std::function<bool(std::string line)>;

  explicit AcpTransport(LineWriter write, AcpCallHandler on_call = {});
  AcpTransport(const AcpTransport&) = delete;
  AcpTransport& operator=(const AcpTransport&) = delete;

  // One line of the agent's output: a response goes to its request, a call
  // to the call handler; anything else is dropped.
  void feed(std::string_view line);
  // The agent's output is over, for `cause`. Every waiting request fails
  // with "ACP request <method> timed out: <cause>" when the cause is a
  // context's end (cancelled or deadline), else "ACP request <method>
  // failed: <cause>"; later sends fail at once. The first call counts.
  void end(Error cause);

  // Sends a request (ids 1, 2, ... in sending order); `done` gets the
  // response or the error of end(), once. A request that cannot be written
  // gives "ACP write request <method>: <cause>" here and never calls `done`.
  Status request(std::string_view method, std::optional<Json> params, std::function<void(AcpResponse)> done);
  // Sends a request and waits for its response, at most `timeout` when one
  // is given ("ACP request <method> timed out: no response within <n>ms").
  AcpResponse send_request(std::string_view method, std::optional<Json> params,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Status send_notification(std::string_view method, std::optional<Json> params);
  // Answers a request of the agent.
  Status respond(const Json& id, Json result);
  Status respond_error(const Json& id, int code, std::string_view message);

  // The name the agent gave the kind of its last error answer (OpenCode's
  // `data.errorName`: "APIError", "ContextOverflowError", ...); "" when no
  // error answer named one.
  std::string last_error_name() const;

 private:
  struct Pending {
    std::string method;
    std::function<void(AcpResponse)> done;  // null: a thread waits in send_request
    std::optional<AcpResponse> outcome;     // for the waiting thread
  };

  // Writes `msg` under the write lock; `id_slot` (when not null) receives a
  // fresh id, set in `msg` and registered with `pending` before writing.
  Status write_message(Json msg, std::string_view what, std::uint64_t* id_slot, std::shared_ptr<Pending> pending);
  void settle(std::uint64_t id, AcpResponse outcome);

  LineWriter write_;
  AcpCallHandler on_call_;
  std::atomic<std::thread::id> loop_thread_{};

  std::mutex write_mu_;        // keeps ids in sending order; held across a write
  std::uint64_t next_id_ = 0;  // under write_mu_

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string last_error_name_;  // under mu_
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::optional<Error> ended_;  // set once by end(); also guarded by write_mu_ for writers
};

// The raw JSON text of member `key` of the JSON object `text` (the last one
// when repeated); nullopt when there is none. `text` must be valid JSON.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

}  // namespace orbana::agent::open_code
