#pragma once
// The events the execution engine announces, and the port they leave
// through. The engine owns the port; the real-time layer implements it
// (ws/engine/event_encoder.h turns each event into its browser envelope).
//
// Events carry values and enums, never wire texts: the names "started",
// "tool_use", ... exist only where an event is encoded. Each event holds
// views of the engine's data that are valid for the duration of the call.
//
// Threading: the engine calls the port from a run's thread, a request's
// thread or the task pool, never while holding one of its locks; calls for
// one run come in the run's order. An implementation may block (the hub
// waits while its queue is full) and must be safe to call concurrently.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "service/agent/adapter.h"
#include "service/agent/content_block.h"

namespace orbana::agent {

// What an agent run's status event reports.
enum class RunStatus { Started, Running, Completed, Failed, Cancelled, Interrupted };
std::string_view to_text(RunStatus status);

struct RunStatusEvent {
  Uuid thread_id;
  Uuid invocation_id;
  RunStatus status = RunStatus::Started;
  std::string_view role;
  std::string_view agent_name;
  std::string_view agent_id;
  // The run's input (Started) or the failure report (Failed); empty
  // otherwise or when there is none.
  std::string_view detail;
  std::int64_t timestamp_ms = 0;
};

struct ChunkEvent {
  Uuid thread_id;
  Uuid invocation_id;
  const Chunk& chunk;
  std::string_view agent_id;
  std::string_view agent_name;
  std::int64_t timestamp_ms = 0;
};

struct UsageEvent {
  Uuid thread_id;
  Uuid invocation_id;
  const TokenUsage& usage;
  std::int64_t timestamp_ms = 0;
};

// A question tool call the tool rejected: the run stops and waits for the
// user's answer. `question` is the question block, null when the run has
// none for the call.
struct QuestionReadyEvent {
  Uuid thread_id;
  Uuid invocation_id;
  std::string_view tool_call_id;
  const ContentBlockData* question = nullptr;
  std::int64_t timestamp_ms = 0;
};

struct QuestionAnsweredEvent {
  Uuid thread_id;
  Uuid invocation_id;
  std::string_view tool_call_id;
  std::string_view answer;
  std::int64_t timestamp_ms = 0;
};

// A question that ended without an answer: nobody can answer it now (the
// person closed its task, the role that asked was removed, its run ended
// cancelled or failed). `tool_call_id` empty: every question the run still
// waited on. `reason` is what the question's block now says.
struct QuestionEndedEvent {
  Uuid thread_id;
  Uuid invocation_id;
  std::string_view tool_call_id;
  std::string_view reason;
  std::int64_t timestamp_ms = 0;
};

// A stored agent reply. `blocks` is null when the message carries none or
// its stored list does not decode.
struct AgentMessageEvent {
  Uuid thread_id;
  Uuid message_id;
  std::string_view agent_id;
  std::string_view content;
  const std::vector<ContentBlockData>* blocks = nullptr;
  std::string_view agent_name;
  std::string_view agent_role;
  std::int64_t timestamp_ms = 0;  // the message's creation time
};

struct FullPromptEvent {
  Uuid thread_id;
  Uuid invocation_id;
  std::string_view full_prompt;
  std::int64_t timestamp_ms = 0;
};

// A thread's waiting list changed (a message joined it, took its turn, was
// taken back or answered by a note): the whole list as it is now, oldest
// first, read without texts beyond `preview`.
struct WaitingEntry {
  Uuid message_id;
  std::string_view author;
  std::string_view preview;  // the text's head, cut at a character
  std::int64_t bytes = 0;
  std::int64_t created_ms = 0;
};
struct WaitingMessagesEvent {
  Uuid thread_id;
  const std::vector<WaitingEntry>& messages;
  std::int64_t timestamp_ms = 0;
};

// A run with no process behind it whose ending waits to be stored
// (waiting_endings.h) began to wait (`waits`), or its ending was stored.
struct EndingWaitsEvent {
  Uuid thread_id;
  Uuid invocation_id;
  bool waits = false;
  std::int64_t timestamp_ms = 0;
};

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void run_status(const RunStatusEvent& event) = 0;
  virtual void output_chunk(const ChunkEvent& event) = 0;
  virtual void usage_update(const UsageEvent& event) = 0;
  virtual void question_ready(const QuestionReadyEvent& event) = 0;
  virtual void question_answered(const QuestionAnsweredEvent& event) = 0;
  virtual void question_ended(const QuestionEndedEvent& event) = 0;
  virtual void agent_message(const AgentMessageEvent& event) = 0;
  virtual void full_prompt(const FullPromptEvent& event) = 0;
  virtual void waiting_messages(const WaitingMessagesEvent& event) = 0;
  virtual void ending_waits(const EndingWaitsEvent& event) = 0;
};

}  // namespace orbana::agent
