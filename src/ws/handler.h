#pragma once
// The browser's WebSocket route: GET "/ws?threadId=..&userId=..". Accepts
// the connection, registers it with the hub, sends the events that let a
// page redraw running and recently finished agent runs, and answers the two
// messages a browser may send. A threadId that is missing (400 "threadId
// required") or not a UUID (400 "invalid thread id") is refused before the
// upgrade.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "http/origin.h"
#include "http/router.h"
#include "http/websocket.h"
#include "ws/hub.h"
#include "events/message.h"
#include "events/ports.h"

namespace orbana::log {
class Logger;
}

namespace orbana::ws {

using CancelAgentFunc = std::function<Status(const ContextPtr& ctx, const Uuid& invocation_id)>;

struct HandlerOptions {
  // The Host and Origin rules (requests without Origin are always
  // accepted); null: a server listening on loopback with no other hosts or
  // origins allowed.
  std::shared_ptr<const http::AccessPolicy> access{};
  // Per connection: a 1 MiB read limit, a queue of 256 envelopes for the
  // connect-time events and recovery answers (broadcasts wait in the hub's
  // outbox for the client), and pings so a browser that stops answering is
  // dropped instead of holding its queue and socket forever.
  http::WsOptions connection{};
  Clock* clock = &Clock::system();  // envelope timestamps
};

class Handler {
 public:
  // The getter and the recoverer may be null; they and `logger` must
  // outlive the handler, which must outlive every connection it accepted.
  Handler(Hub& hub, events::RunningAgentsGetter* running_agents_getter, events::InvocationRecoverer* invocation_recoverer,
          log::Logger& logger, HandlerOptions options = {});

  // Lets "cancel_invocation" messages cancel runs. Set it before serving;
  // without it those messages do nothing.
  void set_cancel_agent_func(CancelAgentFunc fn) { cancel_agent_func_ = std::move(fn); }

  // Adds GET "/ws" to the group.
  void register_routes(http::RouteGroup& group);
  void handle_websocket(http::RequestContext& ctx);

 private:
  void on_message(Client& client, std::string_view text);
  void handle_recover_invocation_state(Client& client, std::string_view thread_id);
  void handle_cancel_invocation(Client& client, std::string_view thread_id, std::string_view invocation_id);
  std::shared_ptr<const std::string> event(std::string type, std::string_view thread_id, Json payload) const;

  Hub& hub_;
  events::RunningAgentsGetter* const running_agents_getter_;
  events::InvocationRecoverer* const invocation_recoverer_;
  log::Logger& log_;
  CancelAgentFunc cancel_agent_func_;
  const HandlerOptions options_;
  const std::shared_ptr<const http::AccessPolicy> access_;
};

}  // namespace orbana::ws
