/*
 * Builds the JSON payload for each service event, wraps it in a WSMessage and hands it straight to
 * the sink. Events for one thread go through to_thread, which uses one id text as both delivery
 * address and envelope threadId, except where the envelope is built elsewhere or leaves that id
 * empty. Human-task and routing events go through to_everyone. Nothing is queued or remembered
 * between calls. Timestamps pass through as given: the debug events supply timestamp_s, the others
 * timestamp_ms.
 */
#include "ws/engine/service_event_encoder.h"

#include <utility>

namespace orbana::ws {

// The two optional parts are tested separately, so an event carrying both gets both sets of keys,
// and one carrying neither has just messageId, agentId and content. An absent part leaves its keys
// out instead of writing null.
events::WSMessage agent_message_envelope(const events::AgentMessage& e) {
  Json p = Json::object();
  p["messageId"] = e.message_id.to_string();
  p["agentId"] = e.agent_id;
  p["content"] = e.content;
  if (e.run_reply) {
    p["contentBlocks"] = e.run_reply->content_blocks;
    p["agentName"] = e.run_reply->agent_name;
    p["agentRole"] = e.run_reply->agent_role;
  }
  if (e.callback_post) {
    p["origin"] = "callback";
    // An empty list goes out as "mentions":null, not [], so a page must expect null here; the key
    // is missing only when there is no callback post.
    p["mentions"] = e.callback_post->mentions.empty() ? Json(nullptr) : Json(e.callback_post->mentions);
  }
  return events::WSMessage{"agent_message", e.thread_id.to_string(), e.timestamp_ms, std::move(p)};
}

void ServiceEventEncoder::agent_message(const events::AgentMessage& event) {
  const events::WSMessage m = agent_message_envelope(event);
  sink_.broadcast_to_thread(m.thread_id, m);
}

// Shares the type "agent_message" with agent_message_envelope, but its payload has no
// contentBlocks, origin or mentions.
void ServiceEventEncoder::debug_agent_message(const events::DebugAgentMessage& e) {
  Json p = Json::object();
  p["messageId"] = e.message_id;
  p["agentId"] = e.agent_id;
  p["agentName"] = e.agent_name;
  p["agentRole"] = e.agent_role;
  p["content"] = e.content;
  to_thread("agent_message", e.thread_id, e.timestamp_s, std::move(p));
}

void ServiceEventEncoder::debug_output_chunk(const events::DebugOutputChunk& e) {
  Json p = Json::object();
  p["chunk"] = e.chunk;
  p["invocationId"] = e.invocation_id;
  p["agentId"] = e.agent_id;
  p["agentName"] = e.agent_name;
  to_thread("agent_output_chunk", e.thread_id, e.timestamp_s, std::move(p));
}

void ServiceEventEncoder::debug_error(const events::DebugError& e) {
  Json p = Json::object();
  p["content"] = e.content;
  p["level"] = "error";
  to_thread("system_message", e.thread_id, e.timestamp_s, std::move(p));
}

void ServiceEventEncoder::debug_thread_expired(const events::DebugThreadExpired& e) {
  const std::string thread = e.thread_id.to_string();
  Json p = Json::object();
  p["threadId"] = thread;
  p["message"] = "调试会话已过期，请重新开始";
  // Calls the sink directly because to_thread would fill in the envelope's threadId: here that
  // stays empty and the id travels in the payload.
  sink_.broadcast_to_thread(thread, events::WSMessage{"thread_expired", "", e.timestamp_s, std::move(p)});
}

void ServiceEventEncoder::queue_updated(const events::QueueUpdated& e) {
  Json p = Json::object();
  if (e.action == events::QueueUpdated::Action::Enqueued) {
    p["action"] = "enqueued";
    p["enqueued"] = e.enqueued;
  } else {
    p["action"] = "completed";
    // An outcome other than Succeeded is reported as "failed". Status is sent only with
    // "completed", and the enqueued field only with "enqueued".
    p["status"] = e.status == events::QueueUpdated::Outcome::Succeeded ? "succeeded" : "failed";
  }
  to_thread("queue_updated", e.thread_id, e.timestamp_ms, std::move(p));
}

void ServiceEventEncoder::human_task_created(const events::HumanTaskCreated& e) {
  Json p = Json::object();
  p["taskId"] = e.task_id.to_string();
  p["threadId"] = e.thread_id.to_string();
  p["invocationId"] = e.invocation_id.to_string();
  p["agentName"] = e.agent_name;
  p["waitReason"] = e.wait_reason;
  p["status"] = e.status;
  p["projectId"] = e.project_id.to_string();
  p["projectName"] = e.project_name;
  p["threadName"] = e.thread_name;
  p["createdAt"] = e.created_at;
  to_everyone("human_task_created", e.timestamp_ms, std::move(p));
}

void ServiceEventEncoder::human_task_completed(const events::HumanTaskCompleted& e) {
  // Identified by invocationId alone, whereas human_task_cancelled sends taskId;
  // human_task_created carries both, so a page can match either one.
  to_everyone("human_task_completed", e.timestamp_ms, Json{{"invocationId", e.invocation_id.to_string()}});
}

void ServiceEventEncoder::human_task_cancelled(const events::HumanTaskCancelled& e) {
  Json p = Json::object();
  p["taskId"] = e.task_id.to_string();
  p["status"] = e.status;
  to_everyone("human_task_cancelled", e.timestamp_ms, std::move(p));
}

void ServiceEventEncoder::routing_changed(const events::RoutingChanged& e) {
  to_everyone("routing_changed", e.timestamp_ms, Json{{"revision", e.revision}});
}

std::size_t ServiceEventEncoder::thread_client_count(const Uuid& thread_id) const {
  // Looks clients up by the same id text that to_thread broadcasts to.
  return sink_.get_client_count(thread_id.to_string());
}

void ServiceEventEncoder::to_thread(const char* type, const Uuid& thread_id, std::int64_t timestamp, Json payload) {
  const std::string thread = thread_id.to_string();
  sink_.broadcast_to_thread(thread, events::WSMessage{type, thread, timestamp, std::move(payload)});
}

void ServiceEventEncoder::to_everyone(const char* type, std::int64_t timestamp_ms, Json payload) {
  sink_.broadcast_global(events::WSMessage{type, "", timestamp_ms, std::move(payload)});
}

}  // namespace orbana::ws
