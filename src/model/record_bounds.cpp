/*
 * Holds the size limits of the database's text columns in one table and refuses or cuts texts that
 * go past them. check_texts and check_text_size find a row by table and column and measure in that
 * row's unit; cut_to_bound shortens instead of refusing. The limits of contents kept in files can
 * be changed through configure_content_bound, so sizes are compared with limit_of, not with the
 * row's own number. The check_bounds overloads test whole role and team records against the
 * constants directly. Size refusals carry the code kOutOfBounds; a lookup without a usable bound
 * gives an Internal error.
 */
#include "model/record_bounds.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"

namespace orbana::model {

namespace {

// The refusals of the checks in this file are made here, so they share one kind and one code.
// is_out_of_bounds relies on that code to tell a text that is too long from other errors.
tl::unexpected<Error> refuse(std::string text) {
  return fail(ErrorKind::Invalid, kOutOfBounds, std::move(text));
}

// Characters as the columns count them: every byte that does not continue
// a UTF-8 sequence.
std::size_t characters(std::string_view text) {
  // A byte of the form 10xxxxxx continues a character; masking with 0xC0 leaves 0x80 for just
  // those. "né" is the bytes 6E C3 A9: A9 is skipped and the count is 2, while size() is 3. The
  // text is not validated, so a damaged sequence still yields a count and never an error.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Measures in characters, so a name in a script with multi-byte characters may take more bytes
// than the limit's number. The limit itself is still allowed, and an empty name passes: whether a
// name is required is not decided here.
Status name_within(std::string_view key, std::string_view text) {
  if (characters(text) <= kMaxNameCharacters) return {};
  return refuse(std::string(key) + " is too long: at most " + std::to_string(kMaxNameCharacters) + " characters");
}

// Measures in bytes, which needs no walk over the text. A text of exactly the limit passes.
Status text_within(std::string_view key, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return refuse(std::string(key) + " is too long: at most " + std::to_string(limit) + " bytes");
}

// The list's entries, then each of its texts.
Status list_within(std::string_view key, const std::vector<std::string>& list, std::size_t text_limit) {
  // The number of entries is tested first, so an overlong list is refused before its texts are
  // measured. An empty list passes.
  if (list.size() > kMaxListItems) {
    return refuse("too many " + std::string(key) + ": at most " + std::to_string(kMaxListItems) + " allowed");
  }
  for (const auto& text : list) {
    // Stops at the first text that is too long. The message carries the list's key, not the
    // entry's position, so each entry of a list is refused in the same words.
    if (auto st = text_within(key, text, text_limit); !st) return st;
  }
  return {};
}

// Parses a stored list and then applies the list limits to its entries. A text that parse_id_list
// refuses is reported through refuse as well, so a malformed list carries the same code as an
// oversized one; the parser's own message follows the key.
Status id_list_within(std::string_view key, const std::optional<std::string>& raw, std::size_t text_limit) {
  auto list = parse_id_list(raw);
  if (!list) return refuse(std::string(key) + ": " + list.error().message());
  return list_within(key, *list, text_limit);
}

// Transitions are objects, not plain texts, so list_within cannot be used for the outer list: the
// count is tested here and then each field against its own limit. As with the id lists, a parse
// error is passed on as a refusal under the key "transitions".
Status transitions_within(const std::optional<std::string>& raw) {
  auto list = parse_transitions(raw);
  if (!list) return refuse("transitions: " + list.error().message());
  if (list->size() > kMaxListItems) {
    return refuse("too many transitions: at most " + std::to_string(kMaxListItems) + " allowed");
  }
  for (const auto& t : *list) {
    // The tuples hold pointers to the texts, so nothing is copied per transition. The entries of
    // the braced list must have one tuple type, so a field added here has to be a text of the same
    // type with a limit of the same type. The key is what the refusal names; it does not say which
    // transition was at fault.
    for (auto [key, text, limit] : {std::tuple{"fromAgentId", &t.from_agent_id, kMaxIdBytes},
                                    std::tuple{"toAgentId", &t.to_agent_id, kMaxIdBytes},
                                    std::tuple{"type", &t.type, kMaxIdBytes},
                                    std::tuple{"triggerHint", &t.trigger_hint, kMaxTriggerHintBytes}}) {
      if (auto st = text_within(key, *text, limit); !st) return st;
    }
    // An absent wait list has nothing to measure. A present one obeys the same entry count as the
    // transitions themselves, so the number of texts checked is bounded at both levels.
    if (t.wait_for) {
      if (auto st = list_within("waitFor", *t.wait_for, kMaxIdBytes); !st) return st;
    }
  }
  return {};
}

// The size of the raw stored text, brackets, quotes and spaces included, not the sum of the
// entries. For example ["a","b"] counts 9 bytes. An absent list counts 0.
std::size_t stored_size(const std::optional<std::string>& raw) { return raw ? raw->size() : 0; }

// Used for rows whose limit is written out here instead of named by a constant: 16 * kKiB is 16384
// bytes.
constexpr std::size_t kKiB = 1024;

// Each row gives the table, the column, the key used in messages, the limit, its unit and how the
// limit is kept; a seventh value, true, marks a content kept in a file. Column and key can differ:
// git_repo of projects is refused as "repositoryUrl". Lookups take the first matching row, so a
// table and column pair should appear once. A row marked true also needs an entry in
// g_content_bounds, or configure_content_bound cannot change its limit. The functions below do not
// read the Kept value; text_bounds hands it out with the rest.
constexpr TextBound kTextBounds[] = {
    // projects
    {"projects", "id", "id", 36, Unit::Characters, Kept::Form},
    {"projects", "name", "name", 255, Unit::Characters, Kept::Width},
    {"projects", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"projects", "type", "type", 255, Unit::Characters, Kept::Width},
    {"projects", "mode", "mode", 255, Unit::Characters, Kept::Width},
    {"projects", "status", "status", 255, Unit::Characters, Kept::Width},
    {"projects", "local_path", "localPath", kMaxPathBytes, Unit::Bytes, Kept::Record},
    {"projects", "git_repo", "repositoryUrl", kMaxUrlBytes, Unit::Bytes, Kept::Record},
    {"projects", "config", "config", kMaxConfigBytes, Unit::Bytes, Kept::Record},
    {"projects", "workflow_template_id", "workflowTemplateId", 36, Unit::Characters, Kept::Form},
    {"projects", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"projects", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // threads
    {"threads", "id", "id", 36, Unit::Characters, Kept::Form},
    {"threads", "project_id", "projectId", 36, Unit::Characters, Kept::Form},
    {"threads", "name", "name", 255, Unit::Characters, Kept::Width},
    {"threads", "status", "status", 255, Unit::Characters, Kept::Width},
    {"threads", "current_phase", "currentPhase", 255, Unit::Characters, Kept::Width},
    {"threads", "current_agent", "currentAgent", 255, Unit::Characters, Kept::Width},
    {"threads", "workflow_template_id", "workflowTemplateId", 36, Unit::Characters, Kept::Form},
    {"threads", "abort_token", "abortToken", 255, Unit::Characters, Kept::Width},
    {"threads", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"threads", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // messages
    {"messages", "id", "id", 36, Unit::Characters, Kept::Form},
    {"messages", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    {"messages", "role", "role", 255, Unit::Characters, Kept::Width},
    {"messages", "agent_id", "agentId", 255, Unit::Characters, Kept::Width},
    // A reply's text and blocks are cut as the run's texts are; a post's
    // are within its body.
    {"messages", "content", "content", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    {"messages", "content_blocks", "contentBlocks", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    {"messages", "message_type", "messageType", 255, Unit::Characters, Kept::Width},
    {"messages", "metadata", "metadata", kMaxMetadataBytes, Unit::Bytes, Kept::Record},
    {"messages", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"messages", "mentions", "mentions", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"messages", "origin", "origin", 255, Unit::Characters, Kept::Width},
    {"messages", "reply_to", "replyTo", 36, Unit::Characters, Kept::Form},
    // artifacts
    {"artifacts", "id", "id", 36, Unit::Characters, Kept::Form},
    {"artifacts", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    {"artifacts", "type", "type", 255, Unit::Characters, Kept::Width},
    // Each within the JSON body of the route that writes them.
    {"artifacts", "name", "name", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"artifacts", "path", "path", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"artifacts", "content", "content", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"artifacts", "metadata", "metadata", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"artifacts", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // agent_invocations
    {"agent_invocations", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_invocations", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    {"agent_invocations", "agent_config_id", "agentConfigId", 36, Unit::Characters, Kept::Form},
    {"agent_invocations", "role", "role", 255, Unit::Characters, Kept::Width},
    {"agent_invocations", "agent_name", "agentName", 255, Unit::Characters, Kept::Width},
    {"agent_invocations", "status", "status", 255, Unit::Characters, Kept::Width},
    // The input is a post or the reply a hand-off passes on.
    {"agent_invocations", "input", "input", kMaxRunTextBytes, Unit::Bytes, Kept::Record},
    {"agent_invocations", "full_prompt", "fullPrompt", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    {"agent_invocations", "output", "output", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    {"agent_invocations", "started_at", "startedAt", 64, Unit::Characters, Kept::Form},
    {"agent_invocations", "completed_at", "completedAt", 64, Unit::Characters, Kept::Form},
    {"agent_invocations", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"agent_invocations", "process_id", "processId", 255, Unit::Characters, Kept::Width},
    {"agent_invocations", "session_id", "sessionId", 255, Unit::Characters, Kept::Width},
    // human_tasks
    {"human_tasks", "id", "id", 36, Unit::Characters, Kept::Form},
    {"human_tasks", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    {"human_tasks", "invocation_id", "invocationId", 36, Unit::Characters, Kept::Form},
    {"human_tasks", "agent_config_id", "agentConfigId", 36, Unit::Characters, Kept::Form},
    {"human_tasks", "agent_name", "agentName", 255, Unit::Characters, Kept::Width},
    // The run's question, cut to 100 bytes and an ellipsis where it
    // is asked.
    {"human_tasks", "wait_reason", "waitReason", kMaxReasonBytes, Unit::Bytes, Kept::Record},
    {"human_tasks", "status", "status", 255, Unit::Characters, Kept::Width},
    {"human_tasks", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"human_tasks", "completed_at", "completedAt", 64, Unit::Characters, Kept::Form},
    {"human_tasks", "project_id", "projectId", 36, Unit::Characters, Kept::Form},
    {"human_tasks", "project_name", "projectName", 255, Unit::Characters, Kept::Width},
    {"human_tasks", "thread_name", "threadName", 255, Unit::Characters, Kept::Width},
    // im_sessions
    {"im_sessions", "id", "id", 36, Unit::Characters, Kept::Form},
    {"im_sessions", "platform", "platform", 255, Unit::Characters, Kept::Width},
    {"im_sessions", "chat_id", "chatId", 255, Unit::Characters, Kept::Width},
    {"im_sessions", "chat_type", "chatType", 255, Unit::Characters, Kept::Width},
    {"im_sessions", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    {"im_sessions", "project_id", "projectId", 36, Unit::Characters, Kept::Form},
    {"im_sessions", "user_id", "userId", 255, Unit::Characters, Kept::Width},
    {"im_sessions", "user_name", "userName", 255, Unit::Characters, Kept::Width},
    {"im_sessions", "last_message_at", "lastMessageAt", 64, Unit::Characters, Kept::Form},
    {"im_sessions", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"im_sessions", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // base_agents
    {"base_agents", "id", "id", 36, Unit::Characters, Kept::Form},
    {"base_agents", "name", "name", 255, Unit::Characters, Kept::Width},
    {"base_agents", "type", "type", 255, Unit::Characters, Kept::Width},
    {"base_agents", "api_url", "apiUrl", kMaxUrlBytes, Unit::Bytes, Kept::Record},
    {"base_agents", "api_token", "apiToken", 16 * kKiB, Unit::Bytes, Kept::Record},
    {"base_agents", "default_model", "defaultModel", 255, Unit::Characters, Kept::Width},
    {"base_agents", "cli_path", "cliPath", kMaxPathBytes, Unit::Bytes, Kept::Record},
    {"base_agents", "git_bash_path", "gitBashPath", kMaxPathBytes, Unit::Bytes, Kept::Record},
    {"base_agents", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"base_agents", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // agent_configs
    {"agent_configs", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_configs", "name", "name", 255, Unit::Characters, Kept::Width},
    {"agent_configs", "role", "role", 255, Unit::Characters, Kept::Width},
    {"agent_configs", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"agent_configs", "system_prompt", "systemPrompt", kMaxSystemPromptBytes, Unit::Bytes, Kept::Record},
    {"agent_configs", "base_agent_id", "baseAgentId", 36, Unit::Characters, Kept::Form},
    // Each pattern; kMaxListItems of them.
    {"agent_configs", "mention_patterns", "mentionPatterns", kMaxMentionPatternBytes, Unit::Bytes, Kept::Record},
    {"agent_configs", "config_generated_at", "configGeneratedAt", 64, Unit::Characters, Kept::Form},
    // The role's folder on this machine.
    {"agent_configs", "config_path", "configPath", kMaxPathBytes, Unit::Bytes, Kept::Record},
    {"agent_configs", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"agent_configs", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // workflow_templates
    {"workflow_templates", "id", "id", 36, Unit::Characters, Kept::Form},
    {"workflow_templates", "name", "name", 255, Unit::Characters, Kept::Width},
    {"workflow_templates", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    // The four lists together.
    {"workflow_templates", "agent_ids", "agentIds", kMaxTeamListsBytes, Unit::Bytes, Kept::Record},
    {"workflow_templates", "transitions", "transitions", kMaxTeamListsBytes, Unit::Bytes, Kept::Record},
    {"workflow_templates", "checkpoints", "checkpoints", kMaxTeamListsBytes, Unit::Bytes, Kept::Record},
    {"workflow_templates", "estimated_time", "estimatedTime", 255, Unit::Characters, Kept::Width},
    {"workflow_templates", "routable_teams", "routableTeams", kMaxTeamListsBytes, Unit::Bytes, Kept::Record},
    {"workflow_templates", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"workflow_templates", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // commands
    {"commands", "id", "id", 36, Unit::Characters, Kept::Form},
    {"commands", "name", "name", 255, Unit::Characters, Kept::Width},
    {"commands", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"commands", "content", "content", kMaxContentBytes, Unit::Bytes, Kept::Record, true},
    {"commands", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"commands", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // rules
    {"rules", "id", "id", 36, Unit::Characters, Kept::Form},
    {"rules", "name", "name", 255, Unit::Characters, Kept::Width},
    {"rules", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"rules", "content", "content", kMaxContentBytes, Unit::Bytes, Kept::Record, true},
    {"rules", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"rules", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // subagents
    {"subagents", "id", "id", 36, Unit::Characters, Kept::Form},
    {"subagents", "name", "name", 255, Unit::Characters, Kept::Width},
    {"subagents", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"subagents", "content", "content", kMaxContentBytes, Unit::Bytes, Kept::Record, true},
    {"subagents", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"subagents", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // settings
    {"settings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"settings", "name", "name", 255, Unit::Characters, Kept::Width},
    {"settings", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"settings", "directory_path", "directoryPath", kMaxPathBytes, Unit::Bytes, Kept::Record},
    {"settings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"settings", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // skills
    {"skills", "id", "id", 36, Unit::Characters, Kept::Form},
    {"skills", "name", "name", 255, Unit::Characters, Kept::Width},
    {"skills", "description", "description", 16 * kKiB, Unit::Bytes, Kept::Record},
    {"skills", "tags", "tags", 16 * kKiB, Unit::Bytes, Kept::Record},
    {"skills", "source_type", "sourceType", 255, Unit::Characters, Kept::Width},
    {"skills", "source_registry_id", "sourceRegistryId", 36, Unit::Characters, Kept::Form},
    {"skills", "author_id", "authorId", 36, Unit::Characters, Kept::Form},
    {"skills", "project_id", "projectId", 36, Unit::Characters, Kept::Form},
    {"skills", "supported_agents", "supportedAgents", 4 * kKiB, Unit::Bytes, Kept::Record},
    {"skills", "status", "status", 255, Unit::Characters, Kept::Width},
    {"skills", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"skills", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // skill_registries
    {"skill_registries", "id", "id", 36, Unit::Characters, Kept::Form},
    {"skill_registries", "name", "name", 255, Unit::Characters, Kept::Width},
    {"skill_registries", "display_name", "displayName", 255, Unit::Characters, Kept::Width},
    {"skill_registries", "type", "type", 255, Unit::Characters, Kept::Width},
    {"skill_registries", "url", "url", kMaxUrlBytes, Unit::Bytes, Kept::Record},
    {"skill_registries", "auth_config", "authConfig", 16 * kKiB, Unit::Bytes, Kept::Record},
    {"skill_registries", "last_sync_at", "lastSyncAt", 64, Unit::Characters, Kept::Form},
    {"skill_registries", "sync_status", "syncStatus", 255, Unit::Characters, Kept::Width},
    {"skill_registries", "status", "status", 255, Unit::Characters, Kept::Width},
    {"skill_registries", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // knowledge_bases
    {"knowledge_bases", "id", "id", 36, Unit::Characters, Kept::Form},
    {"knowledge_bases", "name", "name", 255, Unit::Characters, Kept::Width},
    {"knowledge_bases", "display_name", "displayName", 255, Unit::Characters, Kept::Width},
    {"knowledge_bases", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"knowledge_bases", "type", "type", 255, Unit::Characters, Kept::Width},
    {"knowledge_bases", "config", "config", kMaxConfigBytes, Unit::Bytes, Kept::Record},
    {"knowledge_bases", "query_endpoint", "queryEndpoint", kMaxUrlBytes, Unit::Bytes, Kept::Record},
    {"knowledge_bases", "status", "status", 255, Unit::Characters, Kept::Width},
    {"knowledge_bases", "last_query_at", "lastQueryAt", 64, Unit::Characters, Kept::Form},
    {"knowledge_bases", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"knowledge_bases", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // agent_command_bindings
    {"agent_command_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_command_bindings", "agent_role_id", "agentRoleId", 36, Unit::Characters, Kept::Form},
    {"agent_command_bindings", "command_id", "commandId", 36, Unit::Characters, Kept::Form},
    {"agent_command_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // agent_rule_bindings
    {"agent_rule_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_rule_bindings", "agent_role_id", "agentRoleId", 36, Unit::Characters, Kept::Form},
    {"agent_rule_bindings", "rule_id", "ruleId", 36, Unit::Characters, Kept::Form},
    {"agent_rule_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // agent_settings_bindings
    {"agent_settings_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_settings_bindings", "agent_role_id", "agentRoleId", 36, Unit::Characters, Kept::Form},
    {"agent_settings_bindings", "settings_id", "settingsId", 36, Unit::Characters, Kept::Form},
    {"agent_settings_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // agent_subagent_bindings
    {"agent_subagent_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_subagent_bindings", "agent_role_id", "agentRoleId", 36, Unit::Characters, Kept::Form},
    {"agent_subagent_bindings", "subagent_id", "subagentId", 36, Unit::Characters, Kept::Form},
    {"agent_subagent_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // agent_skill_bindings
    {"agent_skill_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"agent_skill_bindings", "agent_role_id", "agentRoleId", 36, Unit::Characters, Kept::Form},
    {"agent_skill_bindings", "skill_id", "skillId", 36, Unit::Characters, Kept::Form},
    {"agent_skill_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // command_skill_bindings
    {"command_skill_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"command_skill_bindings", "command_id", "commandId", 36, Unit::Characters, Kept::Form},
    {"command_skill_bindings", "skill_id", "skillId", 36, Unit::Characters, Kept::Form},
    {"command_skill_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // subagent_skill_bindings
    {"subagent_skill_bindings", "id", "id", 36, Unit::Characters, Kept::Form},
    {"subagent_skill_bindings", "subagent_id", "subagentId", 36, Unit::Characters, Kept::Form},
    {"subagent_skill_bindings", "skill_id", "skillId", 36, Unit::Characters, Kept::Form},
    {"subagent_skill_bindings", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // markets
    {"markets", "id", "id", 36, Unit::Characters, Kept::Form},
    {"markets", "name", "name", 255, Unit::Characters, Kept::Width},
    {"markets", "url", "url", kMaxUrlBytes, Unit::Bytes, Kept::Record},
    {"markets", "branch", "branch", 255, Unit::Characters, Kept::Width},
    {"markets", "check_interval", "checkInterval", 255, Unit::Characters, Kept::Width},
    {"markets", "last_synced_at", "lastSyncedAt", 64, Unit::Characters, Kept::Form},
    {"markets", "last_error", "lastError", kMaxReasonBytes, Unit::Bytes, Kept::Cut},
    {"markets", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"markets", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // team_package_versions
    {"team_package_versions", "id", "id", 36, Unit::Characters, Kept::Form},
    {"team_package_versions", "workflow_id", "workflowId", 36, Unit::Characters, Kept::Form},
    {"team_package_versions", "name", "name", 255, Unit::Characters, Kept::Width},
    {"team_package_versions", "category", "category", 255, Unit::Characters, Kept::Width},
    {"team_package_versions", "version", "version", 255, Unit::Characters, Kept::Width},
    {"team_package_versions", "description", "description", kMaxDescriptionBytes, Unit::Bytes, Kept::Record},
    {"team_package_versions", "last_synced_at", "lastSyncedAt", 64, Unit::Characters, Kept::Form},
    {"team_package_versions", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"team_package_versions", "updated_at", "updatedAt", 64, Unit::Characters, Kept::Form},
    // waiting_messages
    {"waiting_messages", "id", "id", 36, Unit::Characters, Kept::Form},
    {"waiting_messages", "thread_id", "threadId", 36, Unit::Characters, Kept::Form},
    // The post's author (its agentId) and text, before the post is stored.
    {"waiting_messages", "author", "author", kMaxNameCharacters, Unit::Characters, Kept::Record},
    {"waiting_messages", "content", "content", kMaxPostBytes, Unit::Bytes, Kept::Record},
    {"waiting_messages", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // invocation_content_blocks
    {"invocation_content_blocks", "id", "id", 255, Unit::Characters, Kept::Width},
    {"invocation_content_blocks", "invocation_id", "invocationId", 36, Unit::Characters, Kept::Form},
    {"invocation_content_blocks", "type", "type", 255, Unit::Characters, Kept::Width},
    {"invocation_content_blocks", "content", "content", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    // Each from one line of the CLI's output.
    {"invocation_content_blocks", "tool_name", "toolName", kMaxCliLineBytes, Unit::Bytes, Kept::Record},
    {"invocation_content_blocks", "tool_id", "toolId", kMaxCliLineBytes, Unit::Bytes, Kept::Record},
    {"invocation_content_blocks", "input", "input", kMaxCliLineBytes, Unit::Bytes, Kept::Record},
    {"invocation_content_blocks", "output", "output", kMaxRunTextBytes, Unit::Bytes, Kept::Cut},
    {"invocation_content_blocks", "status", "status", 255, Unit::Characters, Kept::Width},
    {"invocation_content_blocks", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    // removed_agent_roles
    {"removed_agent_roles", "id", "id", 36, Unit::Characters, Kept::Form},
    // Copied by the store from the role's row at its removal.
    {"removed_agent_roles", "name", "name", kMaxNameCharacters, Unit::Characters, Kept::Record},
    {"removed_agent_roles", "mention_patterns", "mentionPatterns", kMaxPatternListBytes, Unit::Bytes, Kept::Record},
    {"removed_agent_roles", "removed_at", "removedAt", 64, Unit::Characters, Kept::Form},
    // im_cards
    {"im_cards", "invocation_id", "invocationId", 36, Unit::Characters, Kept::Form},
    // The chat's platform (one of this server's chat tools) and its id as
    // its session keeps it, the card's id as the platform gave it, the
    // role's name.
    {"im_cards", "platform", "platform", 32, Unit::Characters, Kept::Record},
    {"im_cards", "chat_id", "chatId", kMaxNameCharacters, Unit::Characters, Kept::Record},
    {"im_cards", "card_id", "cardId", kMaxNameCharacters, Unit::Characters, Kept::Record},
    {"im_cards", "agent_name", "agentName", kMaxNameCharacters, Unit::Characters, Kept::Record},
    {"im_cards", "created_at", "createdAt", 64, Unit::Characters, Kept::Form},
    {"im_cards", "next_try_at", "nextTryAt", 64, Unit::Characters, Kept::Form},
    {"im_cards", "notice", "notice", kMaxNoticeBytes, Unit::Bytes, Kept::Record},
};

// The configured bounds of the contents kept in files; each is read by
// every write of its kind and set once at start-up.
struct ContentBound {
  // Matches the table name in kTextBounds; limit_of joins the two by this text, so both spellings
  // must agree exactly.
  std::string_view table;
  // Atomic so that setting the limit while another thread checks a text is no data race. It also
  // makes the struct impossible to copy, which is why the code below handles entries by reference
  // or pointer.
  std::atomic<std::size_t> bytes;
};
// The entries start at kMaxContentBytes, the same number as in their kTextBounds rows, so until
// one is configured limit_of gives the row's own limit.
ContentBound g_content_bounds[] = {
    {"commands", kMaxContentBytes},
    {"rules", kMaxContentBytes},
    {"subagents", kMaxContentBytes},
};

// Finds the changeable entry of a table, or null when the table has no content kept in files. The
// pointer leads into the static array, so it stays valid, and a store through it is seen by later
// checks.
ContentBound* content_bound(std::string_view table) {
  for (auto& b : g_content_bounds) {
    if (b.table == table) return &b;
  }
  return nullptr;
}

}  // namespace

// A view of the static table, valid for the whole run. Its limits are the fixed ones: for contents
// kept in files the number in force comes from limit_of and may differ once configured.
std::span<const TextBound> text_bounds() { return kTextBounds; }

// Replaces the limit of one kind of content. A table outside g_content_bounds gives an Internal
// error and changes nothing, so "projects" fails although it has rows in kTextBounds. Texts
// accepted earlier are not measured again; the new limit counts for later checks.
Status configure_content_bound(std::string_view table, std::size_t bytes) {
  ContentBound* b = content_bound(table);
  if (b == nullptr) return fail(ErrorKind::Internal, "no content kept in files for " + std::string(table));
  // Relaxed order is enough because the number stands alone: no other data is published along with
  // it, and a reader sees either the old limit or the new one.
  b->bytes.store(bytes, std::memory_order_relaxed);
  return {};
}

// The limit in force for a row. The checks, the cut and the refusal messages take it from here, so
// a configured limit is both applied and named in the message. Without this step a changed content
// limit would have no effect.
std::size_t limit_of(const TextBound& b) {
  // Both conditions matter: messages and artifacts also have a "content" column, but their rows
  // are not marked as kept in a file and so keep their fixed limits.
  if (b.in_file && b.column == "content") {
    if (const ContentBound* c = content_bound(b.table)) return c->bytes.load(std::memory_order_relaxed);
  }
  // Reached by ordinary rows, and by a marked row whose table has no configurable entry.
  return b.limit;
}

// Walks the rows in order and returns the first match, or null. It wants the database column, not
// the message key: projects with "git_repo" is found, projects with "repositoryUrl" is not.
// Callers must decide what null means: checked_bound makes it an error, cut_to_bound leaves the
// text as it is.
const TextBound* text_bound(std::string_view table, std::string_view column) {
  for (const auto& b : kTextBounds) {
    // The column alone would not do, since names such as "content", "status" and "description"
    // occur in several tables with different limits.
    if (b.table == table && b.column == column) return &b;
  }
  return nullptr;
}

namespace {

// The lookup for checks that must not go ahead without a limit. On failure it returns null and
// puts the error in missing; on success missing is left untouched, so callers test the pointer
// first and read the status only when it is null.
const TextBound* checked_bound(std::string_view table, std::string_view column, Status& missing) {
  const TextBound* b = text_bound(table, column);
  // A limit of 0 counts as no bound, so it never means "only the empty text is allowed". The error
  // is Internal, not Invalid, because the table or column name comes from the calling code and the
  // person's text is not to blame.
  if (b == nullptr || limit_of(*b) == 0) {
    missing = fail(ErrorKind::Internal, "no bound for " + std::string(table) + "." + std::string(column));
    return nullptr;
  }
  return b;
}

// Builds the refusal for a row, with the limit in force and the word for its unit. For the name of
// a project it reads "name is too long: at most 255 characters".
Status past(const TextBound& b) {
  return refuse(std::string(b.key) + " is too long: at most " + std::to_string(limit_of(b)) +
                (b.unit == Unit::Characters ? " characters" : " bytes"));
}

}  // namespace

// Checks several columns of one table in the order given and stops at the first problem, so a
// single refusal is reported even when more texts are too long. No text is changed. An empty list
// passes without looking the table up.
Status check_texts(std::string_view table, std::initializer_list<TextOf> texts) {
  for (const auto& t : texts) {
    Status missing;
    const TextBound* b = checked_bound(table, t.column, missing);
    // A column without a row fails the whole call, so a column newly passed to this check needs
    // its row in kTextBounds first.
    if (b == nullptr) return missing;
    // The row's unit decides the measure. Under a limit of 255 characters, a text of 200 two-byte
    // characters has the size 200 and passes, although it takes 400 bytes.
    const std::size_t size = b->unit == Unit::Characters ? characters(t.text) : t.text.size();
    if (size > limit_of(*b)) return past(*b);
  }
  return {};
}

// Shortens a text to its column's limit instead of refusing it, and reports no error in any case.
// The result is a view and can be the very text passed in, so the caller must keep that text alive
// while using it.
std::string_view cut_to_bound(std::string_view table, std::string_view column, std::string_view text) {
  const TextBound* b = text_bound(table, column);
  // Without a row, or with one counted in characters, the text comes back whole: the cut works on
  // a number of bytes, and a character limit used as one would cut multi-byte texts too early.
  if (b == nullptr || b->unit != Unit::Bytes || b->limit == 0) return text;
  return cut_utf8(text, limit_of(*b));
}

// The check for a caller that knows just the size of a text and need not hold the text itself. It
// works for columns bounded in bytes alone and uses the same limit and the same refusal as
// check_texts.
Status check_text_size(std::string_view table, std::string_view column, std::size_t bytes) {
  Status missing;
  const TextBound* b = checked_bound(table, column, missing);
  if (b == nullptr) return missing;
  // A byte count cannot be turned into characters: 300 bytes may be 100 three-byte characters,
  // well within 255. Comparing the two would refuse good texts, so such a column is reported as a
  // mistake in the call.
  if (b->unit != Unit::Bytes) return fail(ErrorKind::Internal, "not a bound in bytes: " + std::string(column));
  if (bytes > limit_of(*b)) return past(*b);
  return {};
}

// Tells a refusal for size, count or a malformed list from other errors by its code, not by its
// kind or message. It holds for the errors made by refuse, too_many_agent_roles and
// too_many_teams, so a new refusal has to carry the same code to be recognised.
bool is_out_of_bounds(const Error& e) { return e.has_code(kOutOfBounds); }

// Tests a role's fields one after another and returns the first refusal. The short fields are
// counted in characters, the description and the system prompt in bytes. The keys are those of the
// JSON form, so "systemPrompt" is named and not system_prompt.
Status check_bounds(const AgentRoleConfig& role) {
  if (auto st = name_within("name", role.name); !st) return st;
  if (auto st = name_within("role", role.role); !st) return st;
  if (auto st = text_within("description", role.description, kMaxDescriptionBytes); !st) return st;
  if (auto st = text_within("systemPrompt", role.system_prompt, kMaxSystemPromptBytes); !st) return st;
  // Absent patterns are allowed and have nothing to measure.
  if (!role.mention_patterns) return {};
  // The patterns are already a list in the record, so no parsing is needed, unlike the lists of a
  // team.
  return list_within("mentionPatterns", *role.mention_patterns, kMaxMentionPatternBytes);
}

// Tests a team's own texts first, then the raw size of its four lists together, and last the
// entries of each list. The cheap checks come before the parsing, and the first refusal ends the
// call.
Status check_bounds(const WorkflowTemplate& team) {
  if (auto st = name_within("name", team.name); !st) return st;
  if (auto st = name_within("estimatedTime", team.estimated_time); !st) return st;
  if (auto st = text_within("description", team.description, kMaxDescriptionBytes); !st) return st;
  // Measured before anything is parsed: a list past this costs no parse.
  const std::size_t lists = stored_size(team.agent_ids) + stored_size(team.transitions) +
                            stored_size(team.checkpoints) + stored_size(team.routable_teams);
  // The limit is shared: if agent_ids alone fills it, one more byte in any other list is refused.
  // The kTextBounds rows of these columns give the same number for each list alone, so passing
  // those rows does not mean that a team passes here.
  if (lists > kMaxTeamListsBytes) {
    return refuse("team lists are too large: at most " + std::to_string(kMaxTeamListsBytes) + " bytes in all");
  }
  // From here on the texts are parsed, so these refusals can also mean that a list is malformed.
  // The combined limit above has already bounded how much there is to parse.
  if (auto st = id_list_within("agentIds", team.agent_ids, kMaxIdBytes); !st) return st;
  if (auto st = transitions_within(team.transitions); !st) return st;
  // Checkpoints go through the same parser as the id lists but have a limit of their own for each
  // entry.
  if (auto st = id_list_within("checkpoints", team.checkpoints, kMaxCheckpointBytes); !st) return st;
  return id_list_within("routableTeams", team.routable_teams, kMaxIdBytes);
}

// Only builds the error; the caller counts the roles and decides when to return it. The code is
// attached by address, so is_out_of_bounds recognises this error like the refusals for size.
Error too_many_agent_roles() {
  return Error(ErrorKind::Invalid,
               "too many agent roles: at most " + std::to_string(kMaxAgentRoles) + " allowed", &kOutOfBounds);
}

// The counterpart for teams, with its own limit; here too the counting is the caller's part.
Error too_many_teams() {
  return Error(ErrorKind::Invalid, "too many teams: at most " + std::to_string(kMaxTeams) + " allowed",
               &kOutOfBounds);
}

}  // namespace orbana::model
