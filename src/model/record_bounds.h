#pragma once
// The bounds of what a person writes into an agent role or a team, and of
// how many of each the store keeps. Every road that writes one of these
// records (its routes, a team package import, a market sync or install)
// ends in its repository's create or update, which checks here, so a bound
// one road keeps holds on all of them:
//
//   if (auto st = model::check_bounds(role); !st) return st;
//   // Invalid, code kOutOfBounds: "systemPrompt is too long: at most 65536 bytes"
//
// Each bound sits far past anything a person writes by hand; together with
// the count bounds they bound what the list routes answer and hold (the
// README gives the figures). Texts are measured in UTF-8 bytes, except the
// names, which keep the characters of their columns.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "model/agent_role_config.h"
#include "model/workflow_template.h"

namespace orbana::model {

// The finer kind of every refusal here: the caller's fault (400).
inline constexpr ErrorCode kOutOfBounds{"out of bounds"};
bool is_out_of_bounds(const Error& e);

// The most entries of any list a record holds (a role's patterns, a team's
// roles, transitions, checkpoints, routable teams, a transition's waitFor).
inline constexpr std::size_t kMaxListItems = 200;
// Names, role values, a team's estimated time: the width of their columns.
inline constexpr std::size_t kMaxNameCharacters = 255;
inline constexpr std::size_t kMaxDescriptionBytes = 4 * 1024;
inline constexpr std::size_t kMaxSystemPromptBytes = 64 * 1024;
// Matched against every post: a name, not a document.
inline constexpr std::size_t kMaxMentionPatternBytes = 128;
// Role and team ids, a transition's type.
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxTriggerHintBytes = 1024;
inline constexpr std::size_t kMaxCheckpointBytes = 1024;
// A team's four stored lists together: 200 transitions with hints of a
// few hundred bytes each fit; every listing of teams carries them.
inline constexpr std::size_t kMaxTeamListsBytes = 128 * 1024;

// How many roles and teams the store keeps (checked by the insert itself).
inline constexpr std::size_t kMaxAgentRoles = 500;
inline constexpr std::size_t kMaxTeams = 500;

// The role's name, role value, description, system prompt and mention
// patterns against their bounds; the first that does not keep to its bound
// is named.
Status check_bounds(const AgentRoleConfig& role);
// The team's name, description and estimated time, then its stored lists:
// their bytes in all, then each list's entries and every text in them. A
// stored list that is not of its kind's form is refused as well.
Status check_bounds(const WorkflowTemplate& team);

// The refusal of an insert past kMaxAgentRoles or kMaxTeams.
Error too_many_agent_roles();
Error too_many_teams();

}  // namespace orbana::model
