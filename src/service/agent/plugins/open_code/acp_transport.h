#pragma once
// JSON-RPC 2.0 over a child's standard streams, one message per line: the
// transport of the Agent Client Protocol. It numbers requests and waits for
// their responses, writes notifications and responses, and hands every call
// the agent makes (notification or request) to one handler. It knows no
// method names; those belong to the adapter.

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
#include "platform/pipe.h"

namespace orbana::agent::open_code {

// The longest line read, its line feed included.
inline constexpr std::size_t kMaxAcpLine = 10 * 1024 * 1024;

// A call from the agent: a notification, or a request when it carries an id
// (which must then be answered with respond() or respond_error()).
struct AcpCall {
  std::string method;
  Json params;             // null when absent
  std::optional<Json> id;  // as the agent wrote it; never null
};
using AcpCallHandler = std::function<void(const AcpCall&)>;

class AcpTransport {
 public:
  struct Options {
    // close() waits this long for the agent's output to end after closing
    // its input, then calls `on_stuck` (which kills the child's group) and
    // waits `stuck_grace` more before it stops reading regardless.
    std::chrono::milliseconds close_wait{5000};
    std::chrono::milliseconds stuck_grace{2000};
    std::function<void()> on_stuck;
  };

  // `parent` bounds every request: when it ends (or close() is called)
  // waiting requests fail with "ACP request <method> timed out: <reason>".
  // `on_call` runs on the reader thread, one call at a time, in line order;
  // it may send but must not wait for a response of this transport.
  AcpTransport(ContextPtr parent, std::shared_ptr<platform::PipeWriter> in, platform::UniqueFd out,
               AcpCallHandler on_call, Options options);
  AcpTransport(ContextPtr parent, std::shared_ptr<platform::PipeWriter> in, platform::UniqueFd out,
               AcpCallHandler on_call = {})
      : AcpTransport(std::move(parent), std::move(in), std::move(out), std::move(on_call), Options()) {}
  // Closes the transport.
  ~AcpTransport();
  AcpTransport(const AcpTransport&) = delete;
  AcpTransport& operator=(const AcpTransport&) = delete;

  // Starts reading the agent's output on a thread of its own.
  void start();

  // Sends a request (ids 1, 2, ... in sending order) and waits for its
  // response: the `result` member's JSON text exactly as the agent wrote it
  // ("" when the response had none), or "ACP RPC error <code>: <message>".
  // Also fails when writing fails, when the read loop has ended ("ACP
  // request <method> failed: <cause>"), and after `timeout` when one is
  // given.
  Result<std::string> send_request(std::string_view method, std::optional<Json> params,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Status send_notification(std::string_view method, std::optional<Json> params);
  // Answers a request of the agent.
  Status respond(const Json& id, Json result);
  Status respond_error(const Json& id, int code, std::string_view message);

  // Ends waiting requests, closes the agent's input and waits (bounded, see
  // Options) until its output has ended; gives the error of closing the
  // input. Safe to call again.
  Status close();

  // The read loop has ended.
  bool read_ended() const;

 private:
  struct Pending {
    std::optional<Json> error;          // the response's error object
    std::optional<std::string> result;  // set once the response arrived
    bool arrived = false;
  };

  Status write_line(std::string line);
  void read_loop(platform::UniqueFd out);
  void handle_line(std::string_view line);

  ContextPtr ctx_;
  CancelFn cancel_;
  std::optional<Subscription> on_done_;
  ContextPtr reader_ctx_;
  CancelFn stop_reader_;
  std::shared_ptr<platform::PipeWriter> in_;
  platform::UniqueFd out_;
  AcpCallHandler on_call_;
  Options options_;

  std::mutex write_mu_;
  std::uint64_t next_id_ = 0;  // drawn under write_mu_, so ids reach the agent in order

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  bool ended_ = false;  // the read loop has ended
  std::optional<Error> end_cause_;
  bool done_ = false;  // the context ended (or close() was called)

  std::mutex close_mu_;
  std::thread reader_;
};

// The raw JSON text of member `key` of the JSON object `text` (the last one
// when repeated); nullopt when there is none. `text` must be valid JSON.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

}  // namespace orbana::agent::open_code
