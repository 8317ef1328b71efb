#pragma once
// A rule of the asset catalogue (table rules).

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Rule {
  Uuid id;
  std::string name;
  std::string description;
  // Never stored in the table: the catalogue keeps it in the asset's file
  // and fills it in; every database read leaves it empty.
  std::string content;
  Time created_at{};
  Time updated_at{};
};

// id, name, description and content (each left out when empty), createdAt,
// updatedAt.
Json to_json(const Rule& v);
inline void to_json(Json& j, const Rule& v) { j = to_json(v); }

// The list query: search text ("search"), page ("page"), page size
// ("page_size").
struct RuleListQuery {
  std::string search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};

}  // namespace orbana::model
