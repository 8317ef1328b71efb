#pragma once
// The events the services announce to browsers, typed: a service fills one
// and hands it to its ServiceEvents port; the real-time layer
// (ws/engine/service_event_encoder.h) turns it into its envelope, so every event
// type is spelled in one place. The execution engine has its own port
// (service/agent/engine_events.h); the "agent_message" both announce is
// encoded by the same code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"

namespace orbana::events {

// "agent_message", to the thread: messageId, agentId, content, then the
// keys of whichever source the message has.
struct AgentMessage {
  Uuid thread_id;
  std::int64_t timestamp_ms = 0;  // the message's creation time
  Uuid message_id;
  std::string agent_id;
  std::string content;
  // A run's reply: contentBlocks (null without blocks), agentName,
  // agentRole.
  struct RunReply {
    Json content_blocks;
    std::string agent_name;
    std::string agent_role;
  };
  std::optional<RunReply> run_reply;
  // A message an agent posted through its callback: origin "callback" and
  // mentions (null when it mentions nobody).
  struct CallbackPost {
    std::vector<std::string> mentions;
  };
  std::optional<CallbackPost> callback_post;
};

// "agent_message" of a debug thread, to the thread: messageId, agentId,
// agentName, agentRole, content. Its timestamp is in Unix seconds, as every
// debug-thread event's.
struct DebugAgentMessage {
  Uuid thread_id;
  std::int64_t timestamp_s = 0;
  std::string message_id;  // as the debug run made it
  std::string agent_id;
  std::string agent_name;
  std::string agent_role;
  std::string content;
};

// "agent_output_chunk" of a debug thread, to the thread: chunk,
// invocationId, agentId, agentName. Timestamp in Unix seconds.
struct DebugOutputChunk {
  Uuid thread_id;
  std::int64_t timestamp_s = 0;
  std::string chunk;
  std::string invocation_id;  // as the debug run made it
  std::string agent_id;
  std::string agent_name;
};

// "system_message" of a debug thread at level "error", to the thread:
// content, level. Timestamp in Unix seconds.
struct DebugError {
  Uuid thread_id;
  std::int64_t timestamp_s = 0;
  std::string content;
};

// "thread_expired", to the browsers of the debug thread that expired, with
// an empty threadId: threadId, message (the fixed notice that the session
// is over). Timestamp in Unix seconds.
struct DebugThreadExpired {
  Uuid thread_id;
  std::int64_t timestamp_s = 0;
};

// "queue_updated", to the thread: what the agent-to-agent queue did.
struct QueueUpdated {
  enum class Action {
    Enqueued,   // action "enqueued", enqueued: the role ids the queue took
    Completed,  // action "completed", status: whether the entry's run started
  };
  // Status "succeeded" or "failed".
  enum class Outcome { Succeeded, Failed };
  Uuid thread_id;
  std::int64_t timestamp_ms = 0;
  Action action = Action::Enqueued;
  std::vector<std::string> enqueued{};
  Outcome status = Outcome::Succeeded;  // with Action::Completed only
};

// "human_task_created", to every browser.
struct HumanTaskCreated {
  std::int64_t timestamp_ms = 0;
  Uuid task_id;
  Uuid thread_id;
  Uuid invocation_id;
  std::string agent_name;
  std::string wait_reason;
  std::string status;
  Uuid project_id;
  std::string project_name;
  std::string thread_name;
  std::string created_at;  // RFC 3339
};

// "human_task_completed", to every browser: the invocation whose tasks are
// done.
struct HumanTaskCompleted {
  std::int64_t timestamp_ms = 0;
  Uuid invocation_id;
};

// "human_task_cancelled", to every browser.
struct HumanTaskCancelled {
  std::int64_t timestamp_ms = 0;
  Uuid task_id;
  std::string status;
};

// "routing_changed", to every browser: a role, a team, or the team of a
// project or a thread changed (events/routing_changes.h): revision.
struct RoutingChanged {
  std::int64_t timestamp_ms = 0;
  std::string revision;
};

// The port. Implementations may block while the browsers' queue is full:
// never call one holding a lock others need.
class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  virtual void agent_message(const AgentMessage& event) = 0;
  virtual void debug_agent_message(const DebugAgentMessage& event) = 0;
  virtual void debug_output_chunk(const DebugOutputChunk& event) = 0;
  virtual void debug_error(const DebugError& event) = 0;
  virtual void debug_thread_expired(const DebugThreadExpired& event) = 0;
  virtual void queue_updated(const QueueUpdated& event) = 0;
  virtual void human_task_created(const HumanTaskCreated& event) = 0;
  virtual void human_task_completed(const HumanTaskCompleted& event) = 0;
  virtual void human_task_cancelled(const HumanTaskCancelled& event) = 0;
  virtual void routing_changed(const RoutingChanged& event) = 0;

  // How many browsers an event to the thread reaches now, for the logs; 0
  // where the port cannot tell.
  virtual std::size_t thread_client_count(const Uuid& thread_id) const = 0;
};

}  // namespace orbana::events
