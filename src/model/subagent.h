#pragma once
// A subagent of the asset catalogue (table subagents).

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Subagent {
  Uuid id;
  std::string name;
  std::string description;
  // Never stored in the table: the catalogue keeps it in the asset's file
  // and fills it in; every database read leaves it empty.
  std::string content;
  Time created_at{};
  Time updated_at{};
};

// id, name, description (left out when empty), content (always written,
// empty text included), createdAt, updatedAt.
Json to_json(const Subagent& v);
inline void to_json(Json& j, const Subagent& v) { j = to_json(v); }

// The list query: search text ("search"), page ("page"), page size
// ("page_size").
struct SubagentListQuery {
  std::string search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};

}  // namespace orbana::model
