#pragma once
// The four named-asset tables of the catalogue (commands, rules, subagents,
// settings) share one design; each kind is this template over its traits
// (see command_repository.h and its siblings). A row holds only identity,
// name, description and times: the asset's body lives in files.

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "repo/list_page.h"

namespace orbana::repo {

// Traits give: Record, ListQuery; kTable; kNoun ("command": "command not
// found", "failed to find command", "failed to scan command") and kPlural
// ("commands": "failed to count commands", "failed to list commands");
// kHasUpdate; kStampUpdate (update writes the current time, into the record
// too, instead of the record's own); kCheckIteration (a failure while
// stepping through a list's rows fails it with "error iterating <noun>
// rows: <cause>"); kHasDirectory (the directory_path column after
// description); and `static Result<Record> scan(const db::Row&)`.
template <class Traits>
class AssetRepository {
 public:
  using Record = typename Traits::Record;
  using ListQuery = typename Traits::ListQuery;
  // Its table, whose rows in model/record_bounds.h bound its texts.
  static constexpr std::string_view kTable = Traits::kTable;

  explicit AssetRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Inserts the record as given (id and times from the caller). The
  // database's error unchanged (a taken name violates the unique index).
  Status create(const ContextPtr& ctx, const Record& r) const;
  // A missing row: "<noun> not found: sql: no rows in result set" (NotFound);
  // any other failure "failed to find <noun>: <cause>".
  Result<Record> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<Record> find_by_name(const ContextPtr& ctx, std::string_view name) const;
  // Newest first. A search matches name or description with LIKE
  // "%<search>%" ("%" and "_" in it stay wildcards). Page <= 0 is 1; size
  // <= 0 is 20, above 100 is 100. The total is counted first.
  Result<ListPage<Record>> list(const ContextPtr& ctx, const ListQuery& q) const;
  // Rewrites name, description and updated_at; a missing id is no error.
  // The database's error unchanged.
  Status update(const ContextPtr& ctx, Record& r) const requires Traits::kHasUpdate;
  // A missing id is no error. The database's error unchanged.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;

 private:
  Result<Record> find_one(const ContextPtr& ctx, std::string_view column, std::string_view value) const;

  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
