#pragma once
// Table `subagents`. Unlike commands and rules, an update stamps the
// current time (into the caller's record too), and a list that stops
// stepping early fails with "error iterating subagent rows: <cause>".

#include "db/value.h"
#include "model/markdown_asset.h"
#include "repo/asset_repository.h"

namespace orbana::repo {

// Reads one row of subagents (id, name, description, created_at,
// updated_at); joined rows are read through it too. Content stays empty.
Result<model::Subagent> scan_subagent(const db::Row& row);

struct SubagentTraits {
  using Record = model::Subagent;
  using ListQuery = model::SubagentListQuery;
  static constexpr std::string_view kTable = "subagents";
  static constexpr std::string_view kNoun = "subagent";
  static constexpr std::string_view kPlural = "subagents";
  static constexpr bool kHasUpdate = true;
  static constexpr bool kStampUpdate = true;
  static constexpr bool kCheckIteration = true;
  static constexpr bool kHasDirectory = false;
  static Result<Record> scan(const db::Row& row) { return scan_subagent(row); }
};

extern template class AssetRepository<SubagentTraits>;
using SubagentRepository = AssetRepository<SubagentTraits>;

}  // namespace orbana::repo
