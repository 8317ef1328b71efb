#pragma once
// The agent's "session/update" notifications turned into chunks, and the
// questions of a question tool call. Pure functions apart from logging.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"
#include "service/agent/adapter.h"

namespace orbana::agent::open_code {

// One `update` object to at most one chunk, by its "sessionUpdate" kind:
// agent_message_chunk -> text, agent_thought_chunk -> thinking, tool_call ->
// question or tool_use, tool_call_update -> tool_result (status completed
// or failed only), usage_update -> usage, plan -> status; other kinds give
// nothing. A known kind whose members have the wrong JSON types fails as a
// whole: "ACP: parse <kind>: <cause>" (or "ACP: parse session update
// header: <cause>").
// Each update is noted on `logger` (debug and info), each failure as an
// error.
Result<std::vector<Chunk>> parse_acp_session_update(const Json& update, log::Logger& logger);

// A tool call is a question to the user when its title (in lower case)
// mentions "askuserquestion", "ask user" or "user question", its kind is
// "ask_user", "user_input" or "question", or its input has "questions".
bool is_question_tool_call(std::string_view title, std::string_view kind, const Json* raw_input);

// The "questions" array of a tool input: one item per object element, text
// and flag members taken only when they have those JSON types; none for no
// input, an empty list when "questions" is no array.
std::vector<QuestionItem> parse_questions_from_input(const Json* input);

}  // namespace orbana::agent::open_code
