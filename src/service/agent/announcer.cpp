/*
 * Turns what callers report about a run into typed events and hands each to the port on the
 * caller's own thread. Without a port every announcement ends early, but status changes and ending
 * waits write their log line before that check. Nothing is kept between calls, so the order of
 * events is the order in which the callers make them.
 */
#include "service/agent/announcer.h"

#include <chrono>
#include <vector>

#include "db/store.h"

namespace orbana::agent {

// Read anew for each event. This is wall time, so stamps can step back when the system clock is
// set; don't order events by them alone.
std::int64_t Announcer::now_ms() const { return db::now_millis(clock_); }

void Announcer::status(const Uuid& thread_id, const Uuid& invocation_id, RunStatus status, std::string_view role,
                       std::string_view agent_name, std::string_view agent_id, std::string_view detail) {
  // The line carries only the ids and the status; role, agent and detail go out in the event
  // alone.
  log_.info("broadcastStatus called", {log::str("threadId", thread_id.to_string()),
                                       log::str("invocationId", invocation_id.to_string()),
                                       log::str("status", to_text(status))});
  if (events_ == nullptr) return;
  events_->run_status(RunStatusEvent{
      .thread_id = thread_id,
      .invocation_id = invocation_id,
      .status = status,
      .role = role,
      .agent_name = agent_name,
      .agent_id = agent_id,
      .detail = detail,
      .timestamp_ms = now_ms(),
  });
}

void Announcer::reply(const Uuid& thread_id, const model::Message& msg, const std::vector<ContentBlockData>* blocks,
                      std::string_view agent_name, std::string_view agent_role) {
  if (events_ == nullptr) return;
  // A created_at at the clock's epoch counts as unset: 0 ms gives the present time below, while
  // 1500 ms is sent as 1500.
  const std::int64_t created =
      std::chrono::duration_cast<std::chrono::milliseconds>(msg.created_at.time_since_epoch()).count();
  events_->agent_message(AgentMessageEvent{
      .thread_id = thread_id,
      .message_id = msg.id,
      .agent_id = msg.agent_id,
      .content = msg.content,
      .blocks = blocks,
      .agent_name = agent_name,
      .agent_role = agent_role,
      .timestamp_ms = created != 0 ? created : now_ms(),
  });
}

void Announcer::full_prompt(const Uuid& thread_id, const Uuid& invocation_id, std::string_view full_prompt) {
  if (events_ == nullptr) return;
  events_->full_prompt(FullPromptEvent{thread_id, invocation_id, full_prompt, now_ms()});
}

void Announcer::waiting(const Uuid& thread_id, const std::vector<model::WaitingMessage>& list) {
  if (events_ == nullptr) return;
  // An empty list is sent too, as an event without entries. The size comes from the record's own
  // count, not from the length of the content passed as preview.
  std::vector<WaitingEntry> entries;
  entries.reserve(list.size());
  for (const auto& w : list) {
    entries.push_back(WaitingEntry{
        .message_id = w.id,
        .author = w.author,
        .preview = w.content,
        .bytes = w.bytes,
        .created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.created_at.time_since_epoch()).count()});
  }
  events_->waiting_messages(WaitingMessagesEvent{thread_id, entries, now_ms()});
}

void Announcer::ending_waits(const Uuid& thread_id, const Uuid& invocation_id, bool waits) {
  log_.info(waits ? "Run ending waits to be stored" : "Waiting run ending stored",
            {log::str("invocationID", invocation_id.to_string()), log::str("threadID", thread_id.to_string())});
  if (events_ == nullptr) return;
  events_->ending_waits(EndingWaitsEvent{thread_id, invocation_id, waits, now_ms()});
}

void Announcer::question_answered(const Uuid& thread_id, const Uuid& invocation_id, std::string_view tool_call_id,
                                  std::string_view answer) {
  if (events_ == nullptr) return;
  events_->question_answered(QuestionAnsweredEvent{thread_id, invocation_id, tool_call_id, answer, now_ms()});
}

// An empty tool_call_id is passed on as it is, not expanded here into the single questions.
void Announcer::question_ended(const Uuid& thread_id, const Uuid& invocation_id, std::string_view tool_call_id,
                               std::string_view reason) {
  if (events_ == nullptr) return;
  events_->question_ended(QuestionEndedEvent{thread_id, invocation_id, tool_call_id, reason, now_ms()});
}

}  // namespace orbana::agent
