#pragma once
// The real-time layer's side of the execution engine's event port: each
// typed event becomes its browser envelope (type, threadId, timestamp,
// payload) and goes to the sink, under the thread's id text.
//
//   ws::Hub hub;
//   ws::EngineEventEncoder events(hub);
//   agent::EngineDeps deps{..., .events = &events, ...};
//
// Stateless apart from the sink: safe from any number of threads, as safe
// as the sink itself.

#include "service/agent/engine_events.h"
#include "events/ports.h"

namespace orbana::ws {

class EngineEventEncoder final : public agent::EngineEvents {
 public:
  // The sink must outlive the encoder.
  explicit EngineEventEncoder(events::EventSink& sink) : sink_(sink) {}

  // "agent_status": invocationId, status, role, agentName, agentId, then
  // input (started) or errorDetails (failed) when the detail is not empty.
  void run_status(const agent::RunStatusEvent& e) override;
  // "agent_output_chunk": invocationId, chunk, chunkType, agentId,
  // agentName, and the kind's own keys (done, toolName, toolId, toolInput,
  // toolOutput, isError, questions).
  void output_chunk(const agent::ChunkEvent& e) override;
  // "usage_update": invocationId, usage with all eight counters.
  void usage_update(const agent::UsageEvent& e) override;
  // "question_ready": invocationId, toolCallId, status, message, and the
  // question block's questions and toolName when there is one.
  void question_ready(const agent::QuestionReadyEvent& e) override;
  // "question_answered": invocationId, toolId, answer.
  void question_answered(const agent::QuestionAnsweredEvent& e) override;
  // "question_ended": invocationId, toolId ("" for every question the run
  // waited on), reason.
  void question_ended(const agent::QuestionEndedEvent& e) override;
  // "agent_message", as agent_message_envelope (service_events.h) writes a
  // run's reply: messageId, agentId, content, contentBlocks (null without
  // blocks), agentName, agentRole.
  void agent_message(const agent::AgentMessageEvent& e) override;
  // "invocation_full_prompt": invocationId, fullPrompt.
  void full_prompt(const agent::FullPromptEvent& e) override;
  // "ending_waits": invocationId, waits.
  void ending_waits(const agent::EndingWaitsEvent& e) override;
  // "waiting_messages": messages, a list of {id, authorId, preview, bytes,
  // createdAt (ms)}, oldest first (the next to run first).
  void waiting_messages(const agent::WaitingMessagesEvent& e) override;

 private:
  void send(const Uuid& thread_id, const char* type, Json payload, std::int64_t timestamp_ms);

  events::EventSink& sink_;
};

}  // namespace orbana::ws
