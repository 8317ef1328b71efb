#pragma once
// The markdown assets of the catalogue: slash commands (table commands),
// rules (table rules) and subagents (table subagents). All three are the
// same record; each is its own type so that bindings, repositories and JSON
// forms cannot mix them up.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

template <class Kind>
struct MarkdownAsset {
  Uuid id;
  std::string name;
  std::string description;
  // Never stored in the table: the catalogue keeps it in the asset's file
  // and fills it in; every database read leaves it empty.
  std::string content;
  Time created_at{};
  Time updated_at{};
};

struct CommandKind;
struct RuleKind;
struct SubagentKind;
using Command = MarkdownAsset<CommandKind>;
using Rule = MarkdownAsset<RuleKind>;
using Subagent = MarkdownAsset<SubagentKind>;

// id, name, description and content (each left out when empty), createdAt,
// updatedAt.
Json to_json(const Command& v);
Json to_json(const Rule& v);
// id, name, description (left out when empty), content (always written,
// empty text included), createdAt, updatedAt.
Json to_json(const Subagent& v);
template <class Kind>
void to_json(Json& j, const MarkdownAsset<Kind>& v) {
  j = to_json(v);
}

// The list query of each kind: search text ("search"), page ("page"), page
// size ("page_size").
struct AssetListQuery {
  std::string search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};
using CommandListQuery = AssetListQuery;
using RuleListQuery = AssetListQuery;
using SubagentListQuery = AssetListQuery;

}  // namespace orbana::model
