#pragma once
// The agent message a run's ending stores, built in one place for every
// road that ends a run (the engine's own ending, its give-up record, the
// start-up repair of a run the last stop cut off), so a reply always says
// who wrote it and, when the run did not finish its turn, how it ended:
// neither the page nor the next agent's history then takes a cut-off text
// for a finished reply.
//
//   model::Message m = run_reply({.thread_id = t, .config_id = c, .agent_name = "Dev", .agent_role = "developer",
//                                 .unfinished = InvocationStatus::Interrupted});
//   m.content = text;   // the caller adds the text and its blocks

#include <optional>
#include <string_view>

#include "base/uuid.h"
#include "model/enums.h"
#include "model/message.h"

namespace orbana::agent {

struct RunReplyOf {
  Uuid thread_id;
  Uuid config_id;
  std::string_view agent_name;
  std::string_view agent_role;
  // The status of a run whose turn the text did not finish; none for a
  // whole turn (a completed run, or a question the run asked).
  std::optional<model::InvocationStatus> unfinished;
};

// The reply without its text and block text.
model::Message run_reply(const RunReplyOf& of);

}  // namespace orbana::agent
