#include "ws/handler.h"

#include "base/time.h"
#include "http/binding.h"
#include "http/origin.h"
#include "log/logger.h"

namespace orbana::ws {

namespace {

// How far back the connect-time recovery looks for finished runs.
constexpr int kRecentlyCompletedMinutes = 30;

Json object_with(const char* key, Json value) {
  Json j = Json::object();
  j[key] = std::move(value);
  return j;
}

}  // namespace

Handler::Handler(Hub& hub, events::RunningAgentsGetter* running_agents_getter, events::InvocationRecoverer* invocation_recoverer,
                 log::Logger& logger, HandlerOptions options)
    : hub_(hub),
      running_agents_getter_(running_agents_getter),
      invocation_recoverer_(invocation_recoverer),
      log_(logger),
      options_(std::move(options)),
      access_(options_.access ? options_.access
                              : std::make_shared<const http::AccessPolicy>(
                                    http::AccessSettings{.server_host = "127.0.0.1"})) {}

void Handler::register_routes(http::RouteGroup& group) {
  group.get("/ws", [this](http::RequestContext& ctx) { handle_websocket(ctx); });
}

std::shared_ptr<const std::string> Handler::event(std::string type, std::string_view thread_id, Json payload) const {
  return encode(events::WSMessage{std::move(type), std::string(thread_id), unix_millis(options_.clock->now()),
                          std::move(payload)});
}

void Handler::handle_websocket(http::RequestContext& ctx) {
  const http::Request& req = ctx.request();
  const std::string thread_id = req.query.get("threadId");
  const std::string user_id = req.query.get("userId");
  log_.info("WebSocket connection request", {log::str("threadId", thread_id), log::str("userId", user_id)});

  if (thread_id.empty()) {
    http::write_error(ctx.response(), 400, "threadId required");
    return;
  }
  // Every thread is named by its UUID; anything else names no thread.
  if (!Uuid::parse(thread_id)) {
    http::write_error(ctx.response(), 400, "invalid thread id");
    return;
  }

  // Browsers let any page open a WebSocket to any address; only pages we
  // trust may drive agents through this one. The Host comes first: a
  // rebinding page's Origin names the same foreign host. An empty Origin
  // counts as none, as in the CORS middleware.
  const std::string host = req.headers.get("Host");
  if (!access_->host_allowed(host)) {
    http::write_error(ctx.response(), 403, "host not allowed");
    log_.error("WebSocket upgrade failed", {log::err("host not allowed")});
    return;
  }
  if (const std::string* origin = req.headers.find("Origin");
      origin != nullptr && !origin->empty() && !access_->origin_allowed(*origin, host)) {
    http::write_error(ctx.response(), 403, "origin not allowed");
    log_.error("WebSocket upgrade failed", {log::err("origin not allowed")});
    return;
  }

  auto upgraded = ctx.upgrade_websocket(options_.connection);
  if (!upgraded) {
    log_.error("WebSocket upgrade failed", {log::err(upgraded.error())});
    return;
  }
  std::shared_ptr<http::WsConnection> conn = std::move(*upgraded);
  log_.info("WebSocket connected", {log::str("threadId", thread_id)});

  auto client = std::make_shared<Client>(hub_, conn, thread_id, user_id);
  if (!hub_.register_client(client)) {
    conn->close();  // the hub has stopped: nobody would ever serve this connection
    return;
  }

  client->send(event("connected", thread_id, object_with("message", "WebSocket connected successfully")));

  if (running_agents_getter_ != nullptr) {
    if (auto id = Uuid::parse(thread_id)) {
      if (auto agents = running_agents_getter_->get_running_agents_for_thread(*id)) {
        client->send(event("agent_state_restore", thread_id, object_with("runningAgents", std::move(*agents))));
        log_.info("Sent agent state restore", {log::str("threadId", thread_id)});
      }
      if (invocation_recoverer_ != nullptr) {
        const auto recent =
            invocation_recoverer_->get_recently_completed_invocations(background(), *id, kRecentlyCompletedMinutes);
        if (!recent.empty()) {
          Json list = Json::array();
          for (const auto& r : recent) list.push_back(to_json(r));
          client->send(event("invocation_recovery", thread_id, object_with("recentlyCompleted", std::move(list))));
          log_.info("Sent recently completed invocations",
                    {log::str("threadId", thread_id), log::i64("count", static_cast<std::int64_t>(recent.size()))});
        }
      }
    }
  }

  // The connection's own reader and writer are the client's two pumps: the
  // writer sends the queue in order and ends when the hub closes it; the
  // reader hands each message to on_message and, once reading fails,
  // unregisters the client. The close handler keeps the client alive until
  // then, and no message is delivered after it, so the read side may use the
  // client by reference.
  Client* reader = client.get();
  conn->start([this, reader](std::string text) { on_message(*reader, text); },
              [&log = log_, client] {
                // A browser that stopped reading loses its events from here
                // on: say so, or the gap in its page has no trace.
                if (const std::string why = client->conn().drop_reason(); !why.empty()) {
                  log.warn("WebSocket client dropped", {log::str("threadId", client->thread_id()),
                                                         log::str("userId", client->user_id()),
                                                         log::str("reason", why)});
                }
                client->hub().unregister_client(client);
                client->conn().close();
              });
}

void Handler::on_message(Client& client, std::string_view text) {
  const auto message = events::decode_client_message(text);
  if (!message) return;
  if (message->type == "cancel_invocation") {
    handle_cancel_invocation(client, message->thread_id, message->invocation_id);
  } else if (message->type == "recover_invocation_state") {
    handle_recover_invocation_state(client, message->thread_id);
  }
}

void Handler::handle_recover_invocation_state(Client& client, std::string_view thread_id) {
  if (invocation_recoverer_ == nullptr) return;
  const auto id = Uuid::parse(thread_id);
  if (!id) return;
  for (const auto& record : invocation_recoverer_->get_running_invocations_with_content_blocks(background(), *id)) {
    // False once the hub has dropped this client: the rest would be dropped too.
    if (!client.send(event("invocation_recovery", thread_id, to_json(record)))) return;
    log_.info("Sent invocation recovery",
              {log::str("threadId", thread_id), log::str("invocationId", record.invocation_id)});
  }
}

void Handler::handle_cancel_invocation(Client& client, std::string_view thread_id, std::string_view invocation_id) {
  if (!cancel_agent_func_) return;
  if (thread_id != client.thread_id()) return;
  const auto id = Uuid::parse(invocation_id);
  if (!id) {
    log_.warn("Invalid invocationId", {log::str("invocationId", invocation_id)});
    return;
  }
  const Status st = cancel_agent_func_(background(), *id);
  if (!st) {
    log_.warn("CancelAgent failed", {log::err(st.error()), log::str("invocationId", invocation_id)});
  } else {
    log_.info("Invocation cancelled", {log::str("threadId", thread_id), log::str("invocationId", invocation_id)});
  }
}

}  // namespace orbana::ws
