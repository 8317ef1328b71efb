#pragma once
// A workflow template: a team of agent roles, the transitions between them
// and the other teams it may route work to (table workflow_templates).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

// One edge of a team's flow, as stored inside `transitions`.
struct Transition {
  std::string from_agent_id;
  std::string to_agent_id;
  std::string type;  // a TransitionType: free text, passed through
  std::string trigger_hint;
  std::optional<std::vector<std::string>> wait_for;  // null differs from []
};

// All five keys are always written: fromAgentId, toAgentId, type,
// triggerHint, waitFor (null without a list).
Json to_json(const Transition& t);
inline void to_json(Json& j, const Transition& t) { j = to_json(t); }

// Reads a stored `transitions` document. Missing keys keep their zero
// values; a key of the wrong type, or a document that is not an array of
// objects, is an Invalid error. Nothing, empty text and null give no edges.
Result<std::vector<Transition>> parse_transitions(const std::optional<std::string>& raw);
// Reads a stored list of ids (`agent_ids`, `routable_teams`). Nothing, empty
// text and null give no ids; anything but an array of texts is an Invalid
// error.
Result<std::vector<std::string>> parse_id_list(const std::optional<std::string>& raw);

// The texts of a parsed id list document, for readers that word their own
// errors. Null gives none; null elements are skipped when `skip_null`, else
// they do not fit. `misfit` is the first value that does not fit (the
// document itself when it is neither null nor an array), with no ids.
struct IdTexts {
  std::vector<std::string> ids;
  const Json* misfit = nullptr;
};
IdTexts read_id_texts(const Json& doc, bool skip_null);

struct WorkflowTemplate {
  Uuid id;
  std::string name;
  std::string description;
  // Raw JSON documents, kept exactly as stored; nothing is NULL in the row
  // and null in JSON.
  std::optional<std::string> agent_ids;    // array of agent role ids
  std::optional<std::string> transitions;  // array of Transition
  std::optional<std::string> checkpoints;  // array of text
  std::string estimated_time;
  bool is_system = false;
  bool is_default = false;
  std::optional<std::string> routable_teams;  // array of workflow template ids
  Time created_at{};
  Time updated_at{};
};

// id, name, description, agentIds, transitions, checkpoints, estimatedTime,
// isSystem, isDefault, routableTeams, createdAt, updatedAt; the raw fields
// are embedded as the JSON they hold.
Json to_json(const WorkflowTemplate& t);
inline void to_json(Json& j, const WorkflowTemplate& t) { j = to_json(t); }

}  // namespace orbana::model
