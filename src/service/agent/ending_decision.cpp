#include "service/agent/ending_decision.h"

#include <utility>

namespace orbana::agent {

using model::InvocationStatus;

namespace {

// What a run that stopped short keeps of its stream: the text of its text
// blocks, with the blocks, as a reply message; none when it streamed no
// block.
void keep_streamed(EndingDecision& d, std::vector<ContentBlockData>& blocks) {
  if (blocks.empty()) return;
  d.reply = RunText::of_blocks();
  d.blocks = std::move(blocks);
}

// The streamed text as a string of its own, for an ending that keeps no
// blocks.
RunText joined(EndingFacts& f) { return f.streamed.in_blocks() ? RunText(text_of(f.blocks)) : std::move(f.streamed); }

EndingDecision failed(std::string output, std::string detail, std::vector<ContentBlockData>& blocks,
                      std::string_view question_output = kFailedQuestionOutput) {
  EndingDecision d;
  d.status = InvocationStatus::Failed;
  d.output = std::move(output);
  d.detail = std::move(detail);
  // Nobody can answer the failed run's question any more.
  for (auto& b : blocks) {
    if (b.type != BlockType::Question || b.status != BlockStatus::WaitingUserInput) continue;
    b.status = BlockStatus::Cancelled;
    b.output = std::string(question_output);
    d.questions_ended = question_output;
  }
  keep_streamed(d, blocks);
  d.over_swept = true;
  return d;
}

}  // namespace

std::string without_reply_diagnosis(const std::vector<std::string>& last_lines) {
  std::string text(kNoReplyText);
  if (last_lines.empty()) return text + "; it wrote nothing";
  text += "; its last lines:";
  for (const auto& line : last_lines) text += "\n" + line;
  return text;
}

EndingDecision decide_ending(EndingFacts f) {
  EndingDecision d;
  switch (f.end) {
    case RunEnd::CancelAsked:
      // The text the person watched stream stays with the stopped run's
      // record; a cancelled run keeps no message.
      d.status = InvocationStatus::Cancelled;
      d.output = joined(f);
      return d;
    case RunEnd::Swept:
      d.status = InvocationStatus::Failed;
      d.output = std::move(f.error);
      return d;
    case RunEnd::CutOff:
      // What it said before the stop is its reply, so a reload shows it;
      // thoughts and tool calls alone are no reply.
      d.status = InvocationStatus::Interrupted;
      d.output = std::move(f.error);
      if (text_size_of(f.blocks) > 0) keep_streamed(d, f.blocks);
      return d;
    case RunEnd::NotStarted:
    case RunEnd::ToolFailed:
    case RunEnd::ToolReturned:
    case RunEnd::Crashed:
      break;
  }
  // A tool that finished on its own has its ending whatever the server does
  // next; any other run the stop cut off is the next start's to repair.
  const bool finished = f.end == RunEnd::ToolReturned && !f.waits_for_answer;
  if (f.stopping && !finished) {
    d.action = EndingDecision::Action::Leave;
    d.blocks = std::move(f.blocks);
    return d;
  }
  if (f.waits_for_answer && (f.end == RunEnd::ToolFailed || f.end == RunEnd::ToolReturned)) {
    // The text so far becomes the message; the record keeps no partial
    // reply (it would show the tool's own "stdin is closed" rejection).
    d.status = InvocationStatus::Interrupted;
    d.asks = true;
    keep_streamed(d, f.blocks);
    return d;
  }
  switch (f.end) {
    case RunEnd::ToolReturned:
      if (f.blocks.empty() && f.streamed.size(f.blocks) == 0) {
        // Nothing streamed: the tool's closing result, if it gave one, is
        // the reply.
        if (f.closing.empty()) return failed(without_reply_diagnosis(f.last_lines), "", f.blocks);
        f.streamed = std::move(f.closing);
      }
      d.status = InvocationStatus::Completed;
      d.output = f.streamed;
      d.reply = std::move(f.streamed);
      d.blocks = std::move(f.blocks);
      d.over_swept = true;
      d.routes = true;
      return d;
    case RunEnd::ToolFailed: {
      std::string detail = f.error;
      return failed(std::move(f.error), std::move(detail), f.blocks,
                    f.question_lost ? kQuestionAgentGone : kFailedQuestionOutput);
    }
    default:
      return failed(std::move(f.error), "", f.blocks);
  }
}

}  // namespace orbana::agent
