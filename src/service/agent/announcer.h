#pragma once
// What a run tells the browsers about itself, apart from its chunks: its
// status changes, its stored reply, the full prompt it was given and the
// answer to its question. Each announcement becomes one typed event on the
// engine's port (engine_events.h), stamped with the clock's wall time in
// milliseconds.
//
//   Announcer announce(deps.events, clock, logger);
//   announce.status({thread_id, invocation_id, RunStatus::Running, ...});
//
// Stateless: safe from any number of threads. Never call it holding a lock
// others need; the port may wait while the browsers' queue is full.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/message.h"
#include "service/agent/content_block.h"
#include "service/agent/engine_events.h"

namespace orbana::agent {

class Announcer {
 public:
  // `events` may be null: nothing is announced then (status changes are
  // still logged). Every reference must outlive the announcer.
  Announcer(EngineEvents* events, const Clock& clock, log::Logger& logger)
      : events_(events), clock_(clock), log_(logger) {}

  // A status change of a run; `detail` as RunStatusEvent says. Logged
  // whether or not there is a port.
  void status(const Uuid& thread_id, const Uuid& invocation_id, RunStatus status, std::string_view role,
              std::string_view agent_name, std::string_view agent_id, std::string_view detail);
  // A stored agent reply with `blocks`, the list its stored blocks were
  // encoded from, which must be null when it stores none; `msg`'s own block
  // text is not read. Stamped with its creation time, or now when it has
  // none. Taking the list rather than decoding the stored text keeps a long
  // reply from being held twice more.
  void reply(const Uuid& thread_id, const model::Message& msg, const std::vector<ContentBlockData>* blocks,
             std::string_view agent_name, std::string_view agent_role);
  void full_prompt(const Uuid& thread_id, const Uuid& invocation_id, std::string_view full_prompt);
  void question_answered(const Uuid& thread_id, const Uuid& invocation_id, std::string_view tool_call_id,
                         std::string_view answer);
  // Questions of the run that ended unanswered; an empty `tool_call_id`
  // names every question it waited on.
  void question_ended(const Uuid& thread_id, const Uuid& invocation_id, std::string_view tool_call_id,
                      std::string_view reason);
  // The thread's waiting list as it is now (read without texts).
  void waiting(const Uuid& thread_id, const std::vector<model::WaitingMessage>& list);
  // The run's ending began to wait for the store (`waits`), or was stored.
  void ending_waits(const Uuid& thread_id, const Uuid& invocation_id, bool waits);

 private:
  std::int64_t now_ms() const;

  EngineEvents* const events_;
  const Clock& clock_;
  log::Logger& log_;
};

}  // namespace orbana::agent
