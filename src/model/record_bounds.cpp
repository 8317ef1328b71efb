#include "model/record_bounds.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orbana::model {

namespace {

tl::unexpected<Error> refuse(std::string text) {
  return fail(ErrorKind::Invalid, kOutOfBounds, std::move(text));
}

// Characters as the columns count them: every byte that does not continue
// a UTF-8 sequence.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Status name_within(std::string_view key, std::string_view text) {
  if (characters(text) <= kMaxNameCharacters) return {};
  return refuse(std::string(key) + " is too long: at most " + std::to_string(kMaxNameCharacters) + " characters");
}

Status text_within(std::string_view key, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return refuse(std::string(key) + " is too long: at most " + std::to_string(limit) + " bytes");
}

// The list's entries, then each of its texts.
Status list_within(std::string_view key, const std::vector<std::string>& list, std::size_t text_limit) {
  if (list.size() > kMaxListItems) {
    return refuse("too many " + std::string(key) + ": at most " + std::to_string(kMaxListItems) + " allowed");
  }
  for (const auto& text : list) {
    if (auto st = text_within(key, text, text_limit); !st) return st;
  }
  return {};
}

Status id_list_within(std::string_view key, const std::optional<std::string>& raw, std::size_t text_limit) {
  auto list = parse_id_list(raw);
  if (!list) return refuse(std::string(key) + ": " + list.error().message());
  return list_within(key, *list, text_limit);
}

Status transitions_within(const std::optional<std::string>& raw) {
  auto list = parse_transitions(raw);
  if (!list) return refuse("transitions: " + list.error().message());
  if (list->size() > kMaxListItems) {
    return refuse("too many transitions: at most " + std::to_string(kMaxListItems) + " allowed");
  }
  for (const auto& t : *list) {
    for (auto [key, text, limit] : {std::tuple{"fromAgentId", &t.from_agent_id, kMaxIdBytes},
                                    std::tuple{"toAgentId", &t.to_agent_id, kMaxIdBytes},
                                    std::tuple{"type", &t.type, kMaxIdBytes},
                                    std::tuple{"triggerHint", &t.trigger_hint, kMaxTriggerHintBytes}}) {
      if (auto st = text_within(key, *text, limit); !st) return st;
    }
    if (t.wait_for) {
      if (auto st = list_within("waitFor", *t.wait_for, kMaxIdBytes); !st) return st;
    }
  }
  return {};
}

std::size_t stored_size(const std::optional<std::string>& raw) { return raw ? raw->size() : 0; }

}  // namespace

bool is_out_of_bounds(const Error& e) { return e.has_code(kOutOfBounds); }

Status check_bounds(const AgentRoleConfig& role) {
  if (auto st = name_within("name", role.name); !st) return st;
  if (auto st = name_within("role", role.role); !st) return st;
  if (auto st = text_within("description", role.description, kMaxDescriptionBytes); !st) return st;
  if (auto st = text_within("systemPrompt", role.system_prompt, kMaxSystemPromptBytes); !st) return st;
  if (!role.mention_patterns) return {};
  return list_within("mentionPatterns", *role.mention_patterns, kMaxMentionPatternBytes);
}

Status check_bounds(const WorkflowTemplate& team) {
  if (auto st = name_within("name", team.name); !st) return st;
  if (auto st = name_within("estimatedTime", team.estimated_time); !st) return st;
  if (auto st = text_within("description", team.description, kMaxDescriptionBytes); !st) return st;
  // Measured before anything is parsed: a list past this costs no parse.
  const std::size_t lists = stored_size(team.agent_ids) + stored_size(team.transitions) +
                            stored_size(team.checkpoints) + stored_size(team.routable_teams);
  if (lists > kMaxTeamListsBytes) {
    return refuse("team lists are too large: at most " + std::to_string(kMaxTeamListsBytes) + " bytes in all");
  }
  if (auto st = id_list_within("agentIds", team.agent_ids, kMaxIdBytes); !st) return st;
  if (auto st = transitions_within(team.transitions); !st) return st;
  if (auto st = id_list_within("checkpoints", team.checkpoints, kMaxCheckpointBytes); !st) return st;
  return id_list_within("routableTeams", team.routable_teams, kMaxIdBytes);
}

Error too_many_agent_roles() {
  return Error(ErrorKind::Invalid,
               "too many agent roles: at most " + std::to_string(kMaxAgentRoles) + " allowed", &kOutOfBounds);
}

Error too_many_teams() {
  return Error(ErrorKind::Invalid, "too many teams: at most " + std::to_string(kMaxTeams) + " allowed",
               &kOutOfBounds);
}

}  // namespace orbana::model
