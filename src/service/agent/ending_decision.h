#pragma once
// What a run's ending is, decided in one place from what is known when the
// run stops: how it stopped, what it streamed, and whether the server is
// stopping. No store, no clock, no log: the same facts always give the same
// ending, so every way a run ends is one row of a table.
//
//   EndingFacts f{.end = RunEnd::ToolReturned, .streamed = RunText::of_blocks(), .blocks = blocks};
//   const EndingDecision d = decide_ending(std::move(f));  // completed, its reply the blocks' text
//
// Storing and announcing the decision is run_endings.h's part.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.h"
#include "service/agent/content_block.h"
#include "service/agent/run_text.h"

namespace orbana::agent {

inline constexpr std::string_view kNoReplyText = "the agent ended without a reply";
// The output of a question still waiting when its run failed.
inline constexpr std::string_view kFailedQuestionOutput = "运行失败";
// The output of a question whose tool ended while it waited for the answer.
inline constexpr std::string_view kQuestionAgentGone = "提问的 Agent 已退出";

// How the run stopped.
enum class RunEnd {
  NotStarted,    // the run failed before its tool ran; `error` says why
  ToolFailed,    // the tool returned an error; `error` is the detailed report
  ToolReturned,  // the tool returned cleanly
  Crashed,       // the run body threw; `error` says what
  CancelAsked,   // a person stopped the run
  Swept,         // the sweep found the run silent too long
  // A run the last server left going, found at start-up: `error` says how
  // it was found, `blocks` are the blocks it had stored.
  CutOff,
};

struct EndingFacts {
  RunEnd end = RunEnd::ToolReturned;
  // The server is stopping: a run that did not finish on its own is left
  // for the next start to mark interrupted.
  bool stopping = false;
  // A question stopped the tool (or the tool refused one): the run waits
  // for the person's answer.
  bool waits_for_answer = false;
  // The tool ended on its own while its question waited, alive, for the
  // person: the agent that asked is gone and cannot take the answer.
  bool question_lost = false;
  std::string error{};
  // Everything the tool streamed, chunk contents in order: its own string,
  // or the text of `blocks`, left in them until the ending is written.
  RunText streamed{};
  // The tool's closing result text, when it gave one.
  std::string closing{};
  // The blocks the run streamed.
  std::vector<ContentBlockData> blocks{};
  // The tool's last output lines, for a run that ended without a reply.
  std::vector<std::string> last_lines{};
};

struct EndingDecision {
  // Leave: nothing is written; the next start marks the run interrupted.
  enum class Action { Store, Leave };
  Action action = Action::Store;
  model::InvocationStatus status = model::InvocationStatus::Failed;
  // The invocation's stored output, and the reply message's text (none: no
  // reply message); a text in blocks is the text of `blocks`. A completed
  // run's output and reply are one text, held once.
  RunText output;
  std::optional<RunText> reply;
  // The blocks stored with the reply (and as the run's block rows); with
  // Leave, every block the run streamed, which stays the run's.
  std::vector<ContentBlockData> blocks;
  // The failure report announced with a "failed" status; empty otherwise.
  std::string detail;
  // The ending may replace a "failed" the sweep stored first; it is then
  // not announced again when it is itself "failed".
  bool over_swept = false;
  // A completed reply is handed to the agents it mentions.
  bool routes = false;
  // The run ended by asking the person a question: its reply is a whole
  // turn (the question) though the run is not completed.
  bool asks = false;
  // Why the questions this ending closed unanswered went so, the text
  // their blocks now hold; empty when it closed none. The pages showing
  // them are told once the ending is stored.
  std::string_view questions_ended{};

  // The stored statuses this ending may replace (besides a swept "failed").
  static constexpr std::initializer_list<model::InvocationStatus> kActive = {model::InvocationStatus::Pending,
                                                                             model::InvocationStatus::Running};
};

// Takes the facts' texts and blocks over.
EndingDecision decide_ending(EndingFacts facts);

// "the agent ended without a reply", then the tool's last lines.
std::string without_reply_diagnosis(const std::vector<std::string>& last_lines);

}  // namespace orbana::agent
