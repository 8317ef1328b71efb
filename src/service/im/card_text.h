#pragma once
// The words a chat reads about a run: the lines a reply card grows by, the
// way a question is put to the person, and reasons cleared of the server's
// own paths. A card is grown from a live run's chunks and, after a restart,
// rebuilt from the run's stored blocks; both go through the lines here, so
// the rebuilt card reads as the live one did.
//
//   tool_use_line("Dev", "Bash")          // "\n🔧 **[Dev] Using tool: Bash**\n"
//   without_paths("fork/exec /usr/bin/claude: no such file")  // "fork/exec claude: no such file"
//
// Pure functions: safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "service/agent/adapter.h"
#include "service/agent/content_block.h"

namespace orbana::im {

std::string tool_use_line(std::string_view agent_name, std::string_view tool);
std::string tool_done_line(std::string_view agent_name, std::string_view tool, bool is_error);
std::string error_line(std::string_view agent_name, std::string_view text);
// The line that says the agent's CLI tries a failed call to the model's
// service again: why (by the status), which try of how many.
std::string retry_line(std::string_view agent_name, const agent::ServiceRetry& retry);
// Why a run failed, as a chat reads it, from the run's stored output (the
// report of build_detailed_error_output, or a plain reason): the class in
// the chat's words with what the person can do, where the class says more
// than the error does, then the error's line cut to `max_bytes` and cleared
// of the server's paths.
//   "CLI 未登录，或它的登录已失效、被拒绝：请在服务器上重新登录它，或为它填写
//    API Token。adapter execution failed: CLI error: Failed to authenticate. …"
std::string failure_card_reason(std::string_view output, std::size_t max_bytes);

// The question an agent asks, with its options and how the person answers
// it: a reply that starts with "@<name>" reaches the role that asked, and
// so does any reply when `plain_reply` (the asker is the role a reply
// naming none reaches).
std::string question_text(std::string_view agent_name, const std::vector<agent::QuestionItem>& questions,
                          bool plain_reply);
// The line that says a question ended without an answer, and why (plain:
// it also goes out as a text of its own).
std::string question_ended_line(std::string_view agent_name, std::string_view why);

// The text a card showed, rebuilt from the run's stored blocks: texts,
// tool lines, questions (with the line of one that ended unanswered).
std::string card_text_of(const std::vector<agent::ContentBlockData>& blocks, std::string_view agent_name,
                         bool plain_reply);

// `text` with every absolute path of more than one part (a "/" that starts
// a word) cut to its last part: a chat is told what failed, never where the
// server keeps its files; "/login" (a CLI's command) stays as it is.
std::string without_paths(std::string_view text);

}  // namespace orbana::im
