#pragma once
// A knowledge base: a source that agents' questions can be sent to (table
// knowledge_bases).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"
#include "model/skill_registry.h"

namespace orbana::model {

// The configuration entry that holds the base's access token: sealed at
// rest, plain in the record, never part of an answer.
inline constexpr std::string_view kKnowledgeBaseTokenKey = "token";

struct KnowledgeBase {
  Uuid id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string type;  // a KnowledgeBaseType value
  // Query settings such as "endpoint" and "token". No map (stored "null")
  // differs from an empty one ("{}").
  std::optional<StringMap> config;
  std::string query_endpoint;
  std::string status;  // a KnowledgeBaseStatus value
  std::optional<Time> last_query_at;
  std::int64_t query_count = 0;
  Time created_at{};
  Time updated_at{};
};

// id, name, displayName, description (each left out when empty), type,
// config (left out when empty), queryEndpoint (left out when empty), status,
// lastQueryAt (left out when absent), queryCount, createdAt, updatedAt.
Json to_json(const KnowledgeBase& k);
inline void to_json(Json& j, const KnowledgeBase& k) { j = to_json(k); }

// The list query: type ("type"), status ("status"), search ("search"), page
// ("page"), page size ("size", not "page_size").
struct KnowledgeBaseListQuery {
  std::string type;
  std::string status;
  std::string search;
  std::int64_t page = 0;
  std::int64_t size = 0;
};

}  // namespace orbana::model
