#pragma once
// A settings package of the asset catalogue: a folder of files whose path
// the row records (table settings).

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Settings {
  Uuid id;
  std::string name;
  std::string description;
  std::string directory_path;
  Time created_at{};
  Time updated_at{};
};

// id, name, description and directoryPath (each left out when empty),
// createdAt, updatedAt.
Json to_json(const Settings& v);
inline void to_json(Json& j, const Settings& v) { j = to_json(v); }

// The list query: search text ("search"), page ("page"), page size
// ("page_size").
struct SettingsListQuery {
  std::string search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};

}  // namespace orbana::model
