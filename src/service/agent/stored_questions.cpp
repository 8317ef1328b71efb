/*
 * Finds and ends agents' questions inside stored data, where a question lives twice: in the JSON
 * block list of an agent's message and as a row of its run. Lookups read the thread's messages,
 * decode each agent reply and walk from the newest back; only the single-question lookup goes on
 * to the rows of recent runs. Ending a question across a thread edits the decoded list, writes the
 * reply back and then upserts the matching rows, so the reply leads and the rows follow. Ending
 * one run's questions touches its rows alone. Failed reads and writes never reach the caller as
 * errors.
 */
#include "service/agent/stored_questions.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/json.h"
#include "model/enums.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"

namespace orbana::agent {

namespace {

// The agent messages' decoded block lists, newest message first; what
// cannot be read is skipped.
template <class Visit>
void each_stored_reply(const std::vector<model::Message>& msgs, Visit visit) {
  // Walks from the back, so the order relies on the repository returning the oldest message first.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != model::MessageRole::Agent || !it->content_blocks || it->content_blocks->empty()) continue;
    auto blocks = blocks_from_json_text(*it->content_blocks);
    if (!blocks) continue;
    // The visitor gets a freshly decoded list it may change or move from; nothing reaches the
    // store unless it writes the list itself. Returning false ends the walk.
    if (!visit(*it, *blocks)) return;
  }
}

}  // namespace

StoredQuestions::Pick StoredQuestions::waiting(Pick pick) {
  // The returned function owns its copy of `pick`, so it may outlive the caller's. Status is
  // tested first: `pick` sees waiting blocks only.
  return [pick = std::move(pick)](const ContentBlockData& b) {
    return b.status == BlockStatus::WaitingUserInput && pick(b);
  };
}

std::optional<ContentBlockData> StoredQuestions::find(const ContextPtr& ctx, const Uuid& thread_id,
                                                      std::string_view tool_call_id, std::int64_t searched,
                                                      std::string_view asked_in) const {
  const auto of_run = [&](std::string_view run) { return asked_in.empty() || run == asked_in; };
  if (deps_.msg_repo == nullptr) return std::nullopt;
  auto msgs = deps_.msg_repo->find_by_thread_id(ctx, thread_id, searched);
  if (!msgs) {
    log_.error("Stored question not read", {log::str("threadID", thread_id.to_string()), log::err(msgs.error())});
    return std::nullopt;
  }
  std::optional<ContentBlockData> found;
  each_stored_reply(*msgs, [&](const model::Message&, std::vector<ContentBlockData>& blocks) {
    // Backwards within the reply too, so if a tool call id occurs twice in it, the later block
    // wins.
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      if (b->type == BlockType::Question && b->tool_id == tool_call_id && of_run(b->invocation_id)) {
        found = std::move(*b);
        return false;
      }
    }
    return true;
  });
  // Reached only when the messages were read: a failed read has already returned without trying
  // the rows.
  if (found || deps_.invocation_repo == nullptr || deps_.block_repo == nullptr) return found;
  auto runs = deps_.invocation_repo->find_ids_by_thread(ctx, thread_id, kRunsSearched);
  if (!runs) return found;
  // Rows are matched by id, not by tool id: for the call "toolu_q1" the row sought is
  // "question-toolu_q1".
  const std::string row_id = "question-" + std::string(tool_call_id);
  // Stops at the first run that yields a match. The limit on runs applies before `of_run` filters
  // them, so a run named by `asked_in` but outside that list is not found.
  for (std::size_t i = 0; i < runs->size() && !found; ++i) {
    if (!of_run((*runs)[i].to_string())) continue;
    auto rows = deps_.block_repo->find_by_invocation(ctx, (*runs)[i]);
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (row.id == row_id) found = from_row(row);
    }
  }
  return found;
}

std::vector<std::string> StoredQuestions::waiting_askers(const ContextPtr& ctx, const Uuid& thread_id,
                                                        std::string_view tool_call_id, std::int64_t searched) const {
  std::vector<std::string> out;
  if (deps_.msg_repo == nullptr) return out;
  auto msgs = deps_.msg_repo->find_by_thread_id(ctx, thread_id, searched);
  if (!msgs) return out;
  each_stored_reply(*msgs, [&](const model::Message&, std::vector<ContentBlockData>& blocks) {
    for (const auto& b : blocks) {
      if (b.type != BlockType::Question || b.tool_id != tool_call_id || b.status != BlockStatus::WaitingUserInput) {
        continue;
      }
      // Keeps the order of first sight, so the asker in the newest message comes first.
      if (std::find(out.begin(), out.end(), b.invocation_id) == out.end()) out.push_back(b.invocation_id);
    }
    return true;
  });
  return out;
}

void StoredQuestions::close_rows(const ContextPtr& ctx, const Uuid& invocation_id, BlockStatus status,
                                 std::string_view output, std::int64_t unix_ms) const {
  if (deps_.block_repo == nullptr) return;
  auto rows = deps_.block_repo->find_by_invocation(ctx, invocation_id);
  if (!rows) {
    log_.error("Question block rows not read", {log::str("invocationID", invocation_id.to_string()),
                                                log::err(rows.error())});
    return;
  }
  std::vector<model::InvocationContentBlock> changed;
  for (const auto& row : *rows) {
    ContentBlockData b = from_row(row);
    // Already answered or ended rows are left alone, so calling this again for the same run
    // changes nothing.
    if (b.type != BlockType::Question || b.status != BlockStatus::WaitingUserInput) continue;
    b.status = status;
    b.output = std::string(output);
    b.completed_at = unix_ms;
    changed.push_back(to_row(b, row.invocation_id));
  }
  if (changed.empty()) return;
  if (auto s = deps_.block_repo->batch_upsert(ctx, changed); !s) {
    log_.error("Question block rows not updated", {log::str("invocationID", invocation_id.to_string()),
                                                   log::err(s.error())});
  }
}

std::vector<Uuid> StoredQuestions::close(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t searched,
                                         const Pick& pick, BlockStatus status, std::string_view output,
                                         std::int64_t unix_ms, std::vector<Closed>* questions) const {
  std::vector<Uuid> closed;
  if (deps_.msg_repo == nullptr) return closed;
  auto msgs = deps_.msg_repo->find_by_thread_id(ctx, thread_id, searched);
  if (!msgs) {
    log_.error("Stored questions not read", {log::str("threadID", thread_id.to_string()), log::err(msgs.error())});
    return closed;
  }
  each_stored_reply(*msgs, [&](const model::Message& m, std::vector<ContentBlockData>& blocks) {
    std::vector<model::InvocationContentBlock> rows;
    std::vector<Uuid> asked_by;
    std::vector<Closed> changed_questions;
    for (auto& b : blocks) {
      // Status is not checked here: `pick` alone decides, so a caller who must spare answered
      // questions wraps it in waiting().
      if (b.type != BlockType::Question || !pick(b)) continue;
      b.status = status;
      b.output = std::string(output);
      b.completed_at = unix_ms;
      rows.push_back(to_row(b, b.invocation_id));
      // A block whose run id does not parse is still closed and stored, but appears in neither
      // result.
      if (auto inv = Uuid::parse(b.invocation_id)) {
        if (std::find(asked_by.begin(), asked_by.end(), *inv) == asked_by.end()) asked_by.push_back(*inv);
        changed_questions.push_back({*inv, b.tool_id});
      }
      log_.info("updatePreviousQuestionBlock: 更新 question block",
                {log::str("messageId", m.id.to_string()), log::str("blockId", b.id), log::str("status", b.status.text()),
                 log::preview("output", b.output)});
    }
    if (rows.empty()) return true;
    model::Message changed = m;
    changed.content_blocks = blocks_json_text(blocks);
    if (auto s = deps_.msg_repo->update(ctx, changed); !s) {
      log_.error("updatePreviousQuestionBlock: 更新消息失败", {log::err(s.error())});
      // Goes on to the next reply. Leaving here skips this reply's rows and results, so neither
      // reports a change the reply does not hold.
      return true;
    }
    log_.info("updatePreviousQuestionBlock: 消息更新成功", {log::str("messageId", m.id.to_string())});
    // The rows are what a page reads while the reply's run is shown live.
    if (deps_.block_repo != nullptr) {
      // A failure here is only logged: the reply is already rewritten, so its questions still
      // count as closed.
      if (auto s = deps_.block_repo->batch_upsert(ctx, rows); !s) {
        log_.error("Question block rows not updated", {log::str("messageId", m.id.to_string()), log::err(s.error())});
      }
    }
    // `asked_by` is free of duplicates within one reply, this check across replies. A run with two
    // questions closed gives one id here but two entries in `questions`.
    for (const auto& inv : asked_by) {
      if (std::find(closed.begin(), closed.end(), inv) == closed.end()) closed.push_back(inv);
    }
    if (questions != nullptr) {
      questions->insert(questions->end(), std::make_move_iterator(changed_questions.begin()),
                        std::make_move_iterator(changed_questions.end()));
    }
    return true;
  });
  return closed;
}

}  // namespace orbana::agent
