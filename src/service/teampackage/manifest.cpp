/*
 * Turns package manifests, import choices, previews and import reports to or from JSON. Reading
 * goes top down: a reader pulls plain fields through `get`, fetches nested objects and arrays
 * through `member`, and hands them to the reader of the next level. The first error ends the whole
 * read, so a caller gets a full record or an error, not part of one. For manifests, writer and
 * reader loop over the same kinds and list keys, so a new field has to be added on both sides.
 */
#include "service/teampackage/manifest.h"

#include <ctime>

namespace orbana::teampackage {

namespace {

// Reads one field into `out`. A field without a value leaves `out` at what the caller put there,
// which is how a record's defaults, such as false or 0, survive an absent key.
template <class T>
Status get(const Json& obj, std::string_view key, T& out) {
  auto f = read_field<T>(obj, key);
  if (!f) return tl::unexpected(f.error());
  if (f->has_value()) out = std::move(f->value);
  return {};
}

// Chosen for optional targets as the more specialised overload. T is the inner type, so the field
// is read as, say, a list of strings, and an absent one stays nullopt, distinct from an empty
// list.
template <class T>
Status get(const Json& obj, std::string_view key, std::optional<T>& out) {
  auto f = read_field<T>(obj, key);
  if (!f) return tl::unexpected(f.error());
  if (f->has_value()) out = std::move(f->value);
  return {};
}

// The member `key` when it is an object or array of objects; absent and
// null give nullptr.
Result<const Json*> member(const Json& obj, std::string_view key, bool want_array) {
  if (!obj.is_object()) return tl::unexpected(json_detail::not_object_error(key, obj));
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  // Checks the container only; the elements of an array are left to whoever loops over them.
  // Callers must test the result twice: first for an error, then for the null pointer.
  if (want_array ? !it->is_array() : !it->is_object()) {
    return tl::unexpected(json_detail::field_type_error(key, *it, want_array ? "array" : "object"));
  }
  // Points into `obj`, so it is valid only while the caller's document lives unchanged.
  return &*it;
}

Json list_or_null(const std::optional<std::vector<std::string>>& v) { return array_or_null(v); }

// Returns from the enclosing function on error. It is one statement, so it can follow a `for` or
// `if` without braces.
#define TRY(expr)                                   \
  do {                                              \
    if (auto _st = (expr); !_st) return tl::unexpected(_st.error()); \
  } while (0)

Result<model::Transition> transition_from_json(const Json& j) {
  model::Transition t;
  // A null entry becomes a blank transition instead of an error, so the list keeps its length and
  // positions.
  if (j.is_null()) return t;
  TRY(get(j, "fromAgentId", t.from_agent_id));
  TRY(get(j, "toAgentId", t.to_agent_id));
  TRY(get(j, "type", t.type));
  TRY(get(j, "triggerHint", t.trigger_hint));
  TRY(get(j, "waitFor", t.wait_for));
  return t;
}

Result<PackageWorkflow> workflow_from_json(const Json& j) {
  PackageWorkflow w;
  TRY(get(j, "id", w.id));
  TRY(get(j, "name", w.name));
  TRY(get(j, "description", w.description));
  TRY(get(j, "agentIds", w.agent_ids));
  auto ts = member(j, "transitions", true);
  if (!ts) return tl::unexpected(ts.error());
  if (*ts) {
    // Set before the loop, so [] is read as an empty list and written back as [], while null stays
    // null.
    w.transitions.emplace();
    for (const auto& e : **ts) {
      auto t = transition_from_json(e);
      if (!t) return tl::unexpected(t.error());
      w.transitions->push_back(std::move(*t));
    }
  }
  TRY(get(j, "checkpoints", w.checkpoints));
  TRY(get(j, "estimatedTime", w.estimated_time));
  TRY(get(j, "isSystem", w.is_system));
  TRY(get(j, "isDefault", w.is_default));
  return w;
}

Result<PackageRole> role_from_json(const Json& j) {
  PackageRole r;
  if (j.is_null()) return r;
  TRY(get(j, "id", r.id));
  TRY(get(j, "name", r.name));
  TRY(get(j, "role", r.role));
  TRY(get(j, "description", r.description));
  TRY(get(j, "systemPrompt", r.system_prompt));
  TRY(get(j, "maxTokens", r.max_tokens));
  TRY(get(j, "temperature", r.temperature));
  TRY(get(j, "requiresHuman", r.requires_human));
  TRY(get(j, "mentionPatterns", r.mention_patterns));
  auto b = member(j, "bindings", false);
  if (!b) return tl::unexpected(b.error());
  if (*b) {
    for (AssetKind k : kAssetKinds) TRY(get(**b, list_key(k), r.bindings.of(k)));
  }
  return r;
}

Json role_to_json(const PackageRole& r) {
  Json bindings = Json::object();
  for (AssetKind k : kAssetKinds) {
    if (!r.bindings.of(k).empty()) bindings[std::string(list_key(k))] = to_json_array(r.bindings.of(k));
  }
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["role"] = r.role;
  j["description"] = r.description;
  j["systemPrompt"] = r.system_prompt;
  j["maxTokens"] = r.max_tokens;
  j["temperature"] = r.temperature;
  j["requiresHuman"] = r.requires_human;
  j["mentionPatterns"] = list_or_null(r.mention_patterns);
  j["bindings"] = std::move(bindings);
  return j;
}

}  // namespace

// No default case, so a compiler that checks enum switches can point out a kind added later. Such
// a kind also needs a place in `kAssetKinds`, in `list_key` and in the arrays of five indexed by
// kind.
std::string_view type_word(AssetKind kind) {
  switch (kind) {
    case AssetKind::Skill: return "skill";
    case AssetKind::Command: return "command";
    case AssetKind::Subagent: return "subagent";
    case AssetKind::Rule: return "rule";
    case AssetKind::Settings: return "settings";
  }
  return "";
}

std::string_view list_key(AssetKind kind) {
  switch (kind) {
    case AssetKind::Skill: return "skills";
    case AssetKind::Command: return "commands";
    case AssetKind::Subagent: return "subagents";
    case AssetKind::Rule: return "rules";
    case AssetKind::Settings: return "settings";
  }
  return "";
}

Json item_to_json(AssetKind kind, const AssetItem& item) {
  Json j = Json::object();
  j["name"] = item.name;
  if (!item.description.empty()) j["description"] = item.description;
  if (kind == AssetKind::Skill) {
    // Nullopt and an empty list are both left out, so an empty tag list comes back from a package
    // as nullopt.
    if (item.tags && !item.tags->empty()) j["tags"] = to_json_array(*item.tags);
    if (item.supported_agents && !item.supported_agents->empty()) {
      j["supportedAgents"] = to_json_array(*item.supported_agents);
    }
    j["isPublic"] = item.is_public;
    j["sourceType"] = item.source_type;
  }
  if ((kind == AssetKind::Command || kind == AssetKind::Subagent) && !item.bound_skills.empty()) {
    j["boundSkills"] = to_json_array(item.bound_skills);
  }
  return j;
}

// Looks only at the keys its kind owns: a `boundSkills` on a rule, for instance, is ignored
// whatever its type. A null value gives an item with an empty name, which callers must expect.
Result<AssetItem> item_from_json(AssetKind kind, const Json& j) {
  AssetItem item;
  if (j.is_null()) return item;
  TRY(get(j, "name", item.name));
  TRY(get(j, "description", item.description));
  if (kind == AssetKind::Skill) {
    TRY(get(j, "tags", item.tags));
    TRY(get(j, "supportedAgents", item.supported_agents));
    TRY(get(j, "isPublic", item.is_public));
    TRY(get(j, "sourceType", item.source_type));
  }
  if (kind == AssetKind::Command || kind == AssetKind::Subagent) TRY(get(j, "boundSkills", item.bound_skills));
  return item;
}

Json assets_to_json(const AssetLists& a) {
  Json j = Json::object();
  for (AssetKind k : kAssetKinds) {
    if (a.of(k).empty()) continue;
    Json list = Json::array();
    for (const auto& item : a.of(k)) list.push_back(item_to_json(k, item));
    j[std::string(list_key(k))] = std::move(list);
  }
  return j;
}

Result<AssetLists> assets_from_json(const Json& j) {
  AssetLists out;
  if (j.is_null()) return out;
  for (AssetKind k : kAssetKinds) {
    auto list = member(j, list_key(k), true);
    if (!list) return tl::unexpected(list.error());
    if (!*list) continue;
    for (const auto& e : **list) {
      auto item = item_from_json(k, e);
      if (!item) return tl::unexpected(item.error());
      out.of(k).push_back(std::move(*item));
    }
  }
  return out;
}

Json to_json(const TeamPackageManifest& m) {
  Json w = Json::object();
  w["id"] = m.workflow.id;
  w["name"] = m.workflow.name;
  w["description"] = m.workflow.description;
  w["agentIds"] = list_or_null(m.workflow.agent_ids);
  if (m.workflow.transitions) {
    Json ts = Json::array();
    for (const auto& t : *m.workflow.transitions) ts.push_back(model::to_json(t));
    w["transitions"] = std::move(ts);
  } else {
    w["transitions"] = nullptr;
  }
  w["checkpoints"] = list_or_null(m.workflow.checkpoints);
  w["estimatedTime"] = m.workflow.estimated_time;
  w["isSystem"] = m.workflow.is_system;
  w["isDefault"] = m.workflow.is_default;

  Json roles = Json::array();
  for (const auto& r : m.roles) roles.push_back(role_to_json(r));

  Json j = Json::object();
  j["exportedAt"] = m.exported_at;
  j["workflow"] = std::move(w);
  j["roles"] = std::move(roles);
  j["assets"] = assets_to_json(m.assets);
  return j;
}

Result<TeamPackageManifest> team_manifest_from_json(const Json& j) {
  TeamPackageManifest m;
  // The root must be an object: null is refused here, though a null `workflow`, `roles` or
  // `assets` inside it reads as blank.
  if (!j.is_object()) return tl::unexpected(json_detail::not_object_error("manifest", j));
  TRY(get(j, "exportedAt", m.exported_at));
  auto w = member(j, "workflow", false);
  if (!w) return tl::unexpected(w.error());
  if (*w) {
    auto wf = workflow_from_json(**w);
    if (!wf) return tl::unexpected(wf.error());
    m.workflow = std::move(*wf);
  }
  auto roles = member(j, "roles", true);
  if (!roles) return tl::unexpected(roles.error());
  if (*roles) {
    for (const auto& e : **roles) {
      auto r = role_from_json(e);
      if (!r) return tl::unexpected(r.error());
      m.roles.push_back(std::move(*r));
    }
  }
  auto assets = member(j, "assets", false);
  if (!assets) return tl::unexpected(assets.error());
  if (*assets) {
    auto a = assets_from_json(**assets);
    if (!a) return tl::unexpected(a.error());
    m.assets = std::move(*a);
  }
  return m;
}

Json to_json(const TeamPackagePreview& p) {
  Json roles = Json::array();
  for (const auto& r : p.roles) {
    Json e = Json::object();
    e["name"] = r.name;
    e["exists"] = r.exists;
    if (!r.local_id.empty()) e["localId"] = r.local_id;
    roles.push_back(std::move(e));
  }
  Json assets = Json::object();
  // Every kind gets its key here, with [] when it has no assets, unlike the manifest writer, which
  // drops empty lists.
  for (AssetKind k : kAssetKinds) {
    Json list = Json::array();
    for (const auto& a : p.assets[static_cast<int>(k)]) list.push_back(Json{{"name", a.name}, {"exists", a.exists}});
    assets[std::string(list_key(k))] = std::move(list);
  }
  Json j = Json::object();
  j["workflow"] = Json{{"name", p.workflow_name}, {"exists", p.workflow_exists}};
  j["roles"] = std::move(roles);
  j["assets"] = std::move(assets);
  return j;
}

// Takes the object that holds `assetActions`, not the list itself, so it can be given a whole
// confirm body.
Result<std::vector<AssetAction>> asset_actions_from_json(const Json& j) {
  std::vector<AssetAction> out;
  auto list = member(j, "assetActions", true);
  if (!list) return tl::unexpected(list.error());
  if (!*list) return out;
  for (const auto& e : **list) {
    AssetAction a;
    // A null entry is kept as a blank action. Its empty type equals no type word, so
    // `get_asset_action` never picks it.
    if (!e.is_null()) {
      TRY(get(e, "assetType", a.asset_type));
      TRY(get(e, "name", a.name));
      TRY(get(e, "action", a.action));
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<TeamPackageImportConfirm> team_confirm_from_json(const Json& j) {
  TeamPackageImportConfirm c;
  TRY(get(j, "mode", c.mode));
  TRY(get(j, "workflowAction", c.workflow_action));
  auto roles = member(j, "roleActions", true);
  if (!roles) return tl::unexpected(roles.error());
  if (*roles) {
    for (const auto& e : **roles) {
      RoleAction a;
      if (!e.is_null()) {
        TRY(get(e, "name", a.name));
        TRY(get(e, "action", a.action));
      }
      c.role_actions.push_back(std::move(a));
    }
  }
  auto assets = asset_actions_from_json(j);
  if (!assets) return tl::unexpected(assets.error());
  c.asset_actions = std::move(*assets);
  return c;
}

// For skill "a" listed first as "skip" and then as "overwrite", the answer is "skip". A matching
// entry without an action gives an empty string; the fallback is only for items with no entry.
std::string get_asset_action(const std::vector<AssetAction>& actions, AssetKind kind, std::string_view name) {
  for (const auto& a : actions) {
    if (a.asset_type == type_word(kind) && a.name == name) return a.action;
  }
  return "overwrite";
}

std::string get_role_action(const std::vector<RoleAction>& actions, std::string_view name) {
  for (const auto& a : actions) {
    if (a.name == name) return a.action;
  }
  return "overwrite";
}

// Counts a status other than success or skipped as failed, a blank one included, so the three
// counters add up to the number of details as long as entries come in through here.
void ImportResult::add(ImportDetail d) {
  if (d.status == kStatusSuccess) {
    ++success;
  } else if (d.status == kStatusSkipped) {
    ++skipped;
  } else {
    ++failed;
  }
  details.push_back(std::move(d));
}

Json to_json(const ImportDetail& d) {
  Json j = Json::object();
  j["assetType"] = d.asset_type;
  j["name"] = d.name;
  if (!d.id.empty()) j["id"] = d.id;
  j["status"] = d.status;
  if (!d.message.empty()) j["message"] = d.message;
  return j;
}

Json to_json(const ImportResult& r) {
  Json details = Json::array();
  for (const auto& d : r.details) details.push_back(to_json(d));
  Json j = Json::object();
  j["success"] = r.success;
  j["skipped"] = r.skipped;
  j["failed"] = r.failed;
  j["details"] = std::move(details);
  return j;
}

// `localtime_r` fills the caller's struct, so calls on several threads do not share a result. The
// text has 15 characters, 8 for the date, a dash and 6 for the time, and fits `buf` with its NUL.
// Two calls within one second give the same stamp, so it does not make a name unique.
std::string file_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

}  // namespace orbana::teampackage
