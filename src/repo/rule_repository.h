#pragma once
// Table `rules`.

#include "db/value.h"
#include "model/markdown_asset.h"
#include "repo/asset_repository.h"

namespace orbana::repo {

// Reads one row of rules (id, name, description, created_at, updated_at);
// joined rows are read through it too. Content stays empty.
Result<model::Rule> scan_rule(const db::Row& row);

struct RuleTraits {
  using Record = model::Rule;
  using ListQuery = model::RuleListQuery;
  static constexpr std::string_view kTable = "rules";
  static constexpr std::string_view kNoun = "rule";
  static constexpr std::string_view kPlural = "rules";
  static constexpr bool kHasUpdate = true;
  static constexpr bool kStampUpdate = false;
  static constexpr bool kCheckIteration = false;
  static constexpr bool kHasDirectory = false;
  static Result<Record> scan(const db::Row& row) { return scan_rule(row); }
};

extern template class AssetRepository<RuleTraits>;
using RuleRepository = AssetRepository<RuleTraits>;

}  // namespace orbana::repo
