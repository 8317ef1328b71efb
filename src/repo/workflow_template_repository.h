#pragma once
// Table `workflow_templates`: the teams.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/workflow_template.h"

namespace orbana::repo {

class WorkflowTemplateRepository {
 public:
  explicit WorkflowTemplateRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Inserts the record (id and flags from the caller) with one current time
  // as both times, which are set on the record only on success. A record
  // past its bounds, or a table that holds model::kMaxTeams already, is
  // refused (model::kOutOfBounds). "failed to create workflow template:
  // <cause>".
  Status create(const ContextPtr& ctx, model::WorkflowTemplate& t) const;
  // "failed to find workflow template: <cause>", a missing row included.
  Result<model::WorkflowTemplate> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Newest first. "failed to find workflow templates: <cause>", "failed to
  // scan workflow template: <cause>".
  Result<std::vector<model::WorkflowTemplate>> find_all(const ContextPtr& ctx) const;
  // The id of the newest template whose name is exactly `name` (bytes
  // compared, trailing blanks included), none when no template has it.
  // Read from the name's index. "failed to find workflow templates: <cause>".
  Result<std::optional<Uuid>> find_id_by_name(const ContextPtr& ctx, std::string_view name) const;
  // The ids of find_all's rows, in its order, and the rows of some of them
  // in the order asked (ids without a row passed over): a long list read a
  // page at a time. "failed to find workflow templates: <cause>".
  Result<std::vector<Uuid>> list_ids(const ContextPtr& ctx) const;
  Result<std::vector<model::WorkflowTemplate>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // Sets the record's updated time to now (kept even when the write fails)
  // and rewrites everything but the two flags and created_at. A record past
  // its bounds is refused (model::kOutOfBounds). "failed to update workflow
  // template: <cause>"; a missing id is no error.
  Status update(const ContextPtr& ctx, model::WorkflowTemplate& t) const;
  // Deletes a template that is not a system template and that no project
  // or thread names, in one statement, so one that is taken up meanwhile
  // stays. No row deleted: "cannot delete system template or template not
  // found" (NotFound; the caller tells a template in use apart); "failed to
  // delete workflow template: <cause>".
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // A template with the default flag. "no default workflow template found:
  // <cause>", none found included.
  Result<model::WorkflowTemplate> get_default(const ContextPtr& ctx) const;
  // In one transaction: clears every default flag and sets it on `id`;
  // updated_at is left alone. An id without a row rolls back (the previous
  // default stays) with "workflow template not found: <id>" (NotFound).
  // Other texts: "failed to begin transaction: ", "failed to clear default
  // flags: ", "failed to set default: ", "failed to commit transaction: ".
  Status set_default(const ContextPtr& ctx, const Uuid& id) const;
  // Projects naming the template. "failed to count project references: <cause>".
  Result<std::int64_t> count_project_references(const ContextPtr& ctx, const Uuid& id) const;
  // Threads naming the template as their own. "failed to count thread
  // references: <cause>".
  Result<std::int64_t> count_thread_references(const ContextPtr& ctx, const Uuid& id) const;
  // Templates whose agent_ids array holds the role's id, once each, in the
  // database's order. "failed to find workflow templates by agent id:
  // <cause>", "failed to scan workflow template: <cause>".
  Result<std::vector<model::WorkflowTemplate>> find_by_agent_id(const ContextPtr& ctx, const Uuid& agent_id) const;

 private:
  // Rows of `table` naming the template; `failure` prefixes an error.
  Result<std::int64_t> count_naming(const ContextPtr& ctx, std::string_view table, std::string_view failure,
                                    const Uuid& id) const;

  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
