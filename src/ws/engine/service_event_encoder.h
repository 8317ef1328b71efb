#pragma once
// The real-time layer's side of the services' event port: each typed event
// becomes its browser envelope (type, threadId, timestamp, payload) and goes
// to the sink; thread events under the thread's id text, human-task events
// to every client with an empty threadId.
//
//   ws::Hub hub;
//   ws::ServiceEventEncoder events(hub);
//   message::Service messages(repo, &events, pool);
//
// Stateless apart from the sink: safe from any number of threads, as safe
// as the sink itself.

#include "events/message.h"
#include "events/ports.h"
#include "events/service_events.h"

namespace orbana::ws {

// The "agent_message" envelope, for this port and the engine's alike.
events::WSMessage agent_message_envelope(const events::AgentMessage& event);

class ServiceEventEncoder final : public events::ServiceEvents {
 public:
  // The sink must outlive the encoder.
  explicit ServiceEventEncoder(events::EventSink& sink) : sink_(sink) {}

  void agent_message(const events::AgentMessage& event) override;
  void debug_agent_message(const events::DebugAgentMessage& event) override;
  void debug_output_chunk(const events::DebugOutputChunk& event) override;
  void debug_error(const events::DebugError& event) override;
  void debug_thread_expired(const events::DebugThreadExpired& event) override;
  // action, then enqueued or status.
  void queue_updated(const events::QueueUpdated& event) override;
  // taskId, threadId, invocationId, agentName, waitReason, status,
  // projectId, projectName, threadName, createdAt.
  void human_task_created(const events::HumanTaskCreated& event) override;
  // invocationId.
  void human_task_completed(const events::HumanTaskCompleted& event) override;
  // taskId, status.
  void human_task_cancelled(const events::HumanTaskCancelled& event) override;
  // revision.
  void routing_changed(const events::RoutingChanged& event) override;
  // The sink's count of the thread's clients.
  std::size_t thread_client_count(const Uuid& thread_id) const override;

 private:
  void to_everyone(const char* type, std::int64_t timestamp_ms, Json payload);
  // To the thread's clients, the envelope's threadId the thread's id text.
  void to_thread(const char* type, const Uuid& thread_id, std::int64_t timestamp, Json payload);

  events::EventSink& sink_;
};

}  // namespace orbana::ws
