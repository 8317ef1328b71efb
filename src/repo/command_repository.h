#pragma once
// Table `commands`.

#include "db/value.h"
#include "model/markdown_asset.h"
#include "repo/asset_repository.h"

namespace orbana::repo {

// Reads one row of commands (id, name, description, created_at,
// updated_at); joined rows are read through it too. Content stays empty.
Result<model::Command> scan_command(const db::Row& row);

struct CommandTraits {
  using Record = model::Command;
  using ListQuery = model::CommandListQuery;
  static constexpr std::string_view kTable = "commands";
  static constexpr std::string_view kNoun = "command";
  static constexpr std::string_view kPlural = "commands";
  static constexpr bool kHasUpdate = true;
  static constexpr bool kStampUpdate = false;
  static constexpr bool kCheckIteration = false;
  static constexpr bool kHasDirectory = false;
  static Result<Record> scan(const db::Row& row) { return scan_command(row); }
};

extern template class AssetRepository<CommandTraits>;
using CommandRepository = AssetRepository<CommandTraits>;

}  // namespace orbana::repo
