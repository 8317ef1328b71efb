#pragma once
// Table `human_tasks`. Times are stored as local "YYYY-MM-DD hh:mm:ss" text
// (whole seconds, no zone).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/human_task.h"

namespace orbana::repo {

class HumanTaskRepository {
 public:
  explicit HumanTaskRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Stores the record as given (the nil project id as NULL).
  // "failed to create human task: <cause>".
  Status create(const ContextPtr& ctx, const model::HumanTask& t) const;
  // Stores the record as create() does unless the invocation has a pending
  // task, in one statement; whether it stored it. Same errors as create().
  Result<bool> create_unless_pending(const ContextPtr& ctx, const model::HumanTask& t) const;
  // "human task not found: <no rows>" (NotFound), else "failed to find human task: <cause>".
  Result<model::HumanTask> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // A pending task of the invocation, or none.
  Result<std::optional<model::HumanTask>> find_by_invocation(const ContextPtr& ctx, const Uuid& invocation_id) const;
  // Tasks with that status whose thread exists, newest first; a row that
  // cannot be read is left out and logged. A task whose thread was deleted
  // leads nowhere, so neither the lists nor the counts show it.
  Result<std::vector<model::HumanTask>> list_by_status(const ContextPtr& ctx, model::HumanTaskStatus status) const;
  // The thread's pending tasks, oldest first.
  Result<std::vector<model::HumanTask>> list_pending_of_thread(const ContextPtr& ctx, const Uuid& thread_id) const;
  // Rewrites agent name, wait reason, status and completion time.
  Status update(const ContextPtr& ctx, const model::HumanTask& t) const;
  // Completes every pending task of the invocation with the current time.
  Status complete_by_invocation(const ContextPtr& ctx, const Uuid& invocation_id) const;
  // The number of tasks per status text present in the table, any text
  // counted as stored; only tasks whose thread exists count.
  Result<std::map<std::string, std::int64_t>> count_by_status(const ContextPtr& ctx) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
