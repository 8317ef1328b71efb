#pragma once
// The questions in a thread's stored replies. A question an agent asked
// waits in its reply's block list, and in its run's block rows, until it is
// answered or ends without an answer; both are written here, to the list
// and the rows alike, so a page loaded later shows what the stream showed.
//
//   StoredQuestions questions({.msg_repo = &messages, .block_repo = &blocks}, logger);
//   auto q = questions.find(ctx, thread_id, "toolu_q1", StoredQuestions::kSearched);
//   questions.close(ctx, thread_id, StoredQuestions::kSearched, asked_by(invocation_id),
//                   BlockStatus::Cancelled, "任务已取消", now_ms);
//
// Holds no state of its own: safe from any thread. Closing rewrites a
// reply's whole block list, so two closings of questions of one reply at
// once may lose one of them; the engine closes a thread's questions under
// its dispatch gate, or one invocation's from its human task.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "service/agent/content_block.h"

namespace orbana::repo {
class AgentInvocationRepository;
class ContentBlockRepository;
class MessageRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class StoredQuestions {
 public:
  // How many of a thread's newest messages an answer to a question whose
  // run has ended, or the end of a task's question, looks through.
  static constexpr std::int64_t kSearched = 50;
  // How many of a thread's newest runs have their block rows searched.
  static constexpr std::size_t kRunsSearched = 10;

  struct Deps {
    const repo::MessageRepository* msg_repo = nullptr;         // null: no question is stored
    const repo::ContentBlockRepository* block_repo = nullptr;  // null: no rows to rewrite
    // Null: only replies are searched, not the rows of runs that kept none.
    const repo::AgentInvocationRepository* invocation_repo = nullptr;
  };
  // The repositories and `logger` must outlive the object.
  StoredQuestions(Deps deps, log::Logger& logger) : deps_(deps), log_(logger) {}

  using Pick = std::function<bool(const ContentBlockData&)>;
  // The questions waiting for an answer that `pick` also takes.
  static Pick waiting(Pick pick);

  // The newest question block with this tool call id among the thread's
  // `searched` newest messages, else among the block rows of the thread's
  // newest runs that kept no reply (a cancelled one); none when there is
  // none or they cannot be read.
  // A non-empty `asked_in` (a run id text) takes only that run's block.
  std::optional<ContentBlockData> find(const ContextPtr& ctx, const Uuid& thread_id, std::string_view tool_call_id,
                                       std::int64_t searched, std::string_view asked_in = {}) const;
  // The runs (id texts, each once) whose question with this tool call id
  // waits for an answer in the thread's `searched` newest messages.
  std::vector<std::string> waiting_askers(const ContextPtr& ctx, const Uuid& thread_id,
                                          std::string_view tool_call_id, std::int64_t searched) const;

  // A question close() changed.
  struct Closed {
    Uuid invocation_id;
    std::string tool_call_id;
  };
  // Gives every question block `pick` takes, among the thread's `searched`
  // newest messages, `status`, `output` and the completion time `unix_ms`;
  // rewrites their replies and their rows. The invocations whose questions
  // it changed, each once, and with `closed` each question changed. A reply
  // that cannot be rewritten is logged and counts as unchanged.
  std::vector<Uuid> close(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t searched, const Pick& pick,
                          BlockStatus status, std::string_view output, std::int64_t unix_ms,
                          std::vector<Closed>* closed = nullptr) const;
  // The same for the waiting questions in the block rows of one run.
  void close_rows(const ContextPtr& ctx, const Uuid& invocation_id, BlockStatus status, std::string_view output,
                  std::int64_t unix_ms) const;

 private:
  Deps deps_;
  log::Logger& log_;
};

}  // namespace orbana::agent
