#pragma once
// Table `settings`: settings packages, with the folder that holds their
// files. Rows are created and deleted, never updated.

#include "db/value.h"
#include "model/settings.h"
#include "repo/asset_repository.h"

namespace orbana::repo {

// Reads one row of settings (id, name, description, directory_path,
// created_at, updated_at).
Result<model::Settings> scan_settings(const db::Row& row);

struct SettingsTraits {
  using Record = model::Settings;
  using ListQuery = model::SettingsListQuery;
  static constexpr std::string_view kTable = "settings";
  static constexpr std::string_view kNoun = "settings";
  static constexpr std::string_view kPlural = "settings";
  static constexpr bool kHasUpdate = false;
  static constexpr bool kStampUpdate = false;
  static constexpr bool kCheckIteration = false;
  static constexpr bool kHasDirectory = true;
  static Result<Record> scan(const db::Row& row) { return scan_settings(row); }
};

extern template class AssetRepository<SettingsTraits>;
using SettingsRepository = AssetRepository<SettingsTraits>;

}  // namespace orbana::repo
