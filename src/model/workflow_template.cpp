/*
 * Turns a team template and its edges into JSON, and reads the stored list texts back into typed
 * values. Writing is lenient: a raw list that does not parse becomes null and the rest of the
 * object still goes out. Reading is strict: parse_transitions and parse_id_list return an error at
 * the first misfit, not a partial list. parse_id_list rests on read_id_texts, which only points at
 * the misfit and leaves the wording to its caller.
 */
#include "model/workflow_template.h"

namespace orbana::model {

Json to_json(const Transition& t) {
  Json j = Json::object();
  j["fromAgentId"] = t.from_agent_id;
  j["toAgentId"] = t.to_agent_id;
  j["type"] = t.type;
  j["triggerHint"] = t.trigger_hint;
  j["waitFor"] = array_or_null(t.wait_for);
  return j;
}

namespace {

// Nothing and empty text are null; so is text that is not one JSON document.
Json raw_json_or_null(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return nullptr;
  return raw_json_value(*raw);
}

// Writes to `out` only when the field holds a value, so a missing key leaves the default the
// caller set; a failed read is passed up.
template <class T>
Status take(const Json& obj, std::string_view key, T& out) {
  auto f = read_field<T>(obj, key);
  if (!f) return tl::unexpected(f.error());
  if (f->has_value()) out = std::move(f->value);
  return {};
}

}  // namespace

Result<std::vector<Transition>> parse_transitions(const std::optional<std::string>& raw) {
  std::vector<Transition> out;
  if (!raw || raw->empty()) return out;
  auto doc = parse_json(*raw);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail(ErrorKind::Invalid, "transitions: not a JSON array");
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    Transition t;
    // A null element still becomes an edge, with each field at its default: `[null]` gives one
    // edge, not none.
    if (!e.is_null()) {
      auto wf = read_field<std::vector<std::string>>(e, "waitFor");
      if (!wf) return tl::unexpected(wf.error());
      if (auto s = take(e, "fromAgentId", t.from_agent_id); !s) return tl::unexpected(s.error());
      if (auto s = take(e, "toAgentId", t.to_agent_id); !s) return tl::unexpected(s.error());
      if (auto s = take(e, "type", t.type); !s) return tl::unexpected(s.error());
      if (auto s = take(e, "triggerHint", t.trigger_hint); !s) return tl::unexpected(s.error());
      if (wf->has_value()) t.wait_for = std::move(wf->value);
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::string>> parse_id_list(const std::optional<std::string>& raw) {
  std::vector<std::string> out;
  if (!raw || raw->empty()) return out;
  auto doc = parse_json(*raw);
  if (!doc) return tl::unexpected(doc.error());
  IdTexts texts = read_id_texts(*doc, false);
  // `misfit` points into `doc`, so its address tells the cases apart: for `{}` it is the document
  // itself, for `["a",3]` the element 3. It is valid only while `doc` lives.
  if (texts.misfit == &*doc) return fail(ErrorKind::Invalid, "id list: not a JSON array");
  if (texts.misfit != nullptr) return fail(ErrorKind::Invalid, "id list: holds a value that is not text");
  // A member of a local is not moved implicitly on return; without the move the list would be
  // copied.
  return std::move(texts.ids);
}

IdTexts read_id_texts(const Json& doc, bool skip_null) {
  IdTexts out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    out.misfit = &doc;
    return out;
  }
  out.ids.reserve(doc.size());
  for (const auto& e : doc) {
    if (skip_null && e.is_null()) continue;
    if (!e.is_string()) {
      out.ids.clear();
      out.misfit = &e;
      return out;
    }
    out.ids.push_back(e.get<std::string>());
  }
  return out;
}

Json to_json(const WorkflowTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id.to_string();
  j["name"] = t.name;
  j["description"] = t.description;
  j["agentIds"] = raw_json_or_null(t.agent_ids);
  j["transitions"] = raw_json_or_null(t.transitions);
  j["checkpoints"] = raw_json_or_null(t.checkpoints);
  j["estimatedTime"] = t.estimated_time;
  j["isSystem"] = t.is_system;
  j["isDefault"] = t.is_default;
  j["routableTeams"] = raw_json_or_null(t.routable_teams);
  j["createdAt"] = time_json(t.created_at);
  j["updatedAt"] = time_json(t.updated_at);
  return j;
}

}  // namespace orbana::model
