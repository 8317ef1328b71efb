#pragma once
// The data model's enumerations. A closed set is an enum class with one
// to_text/parse pair: the text is what tables store and answers carry, and
// parsing refuses any other text. An open set is a text stored unchanged:
// its constants are the values the server writes or tests, and a field may
// hold any other text where its table allows it.

#include <optional>
#include <string_view>

namespace orbana::model {

// The status of an agent invocation; its text ("pending", "running",
// "completed", "failed", "cancelled", "interrupted") is what the table
// stores and the JSON answers carry.
enum class InvocationStatus { Pending, Running, Completed, Failed, Cancelled, Interrupted };
std::string_view to_text(InvocationStatus status);
// None for any other text.
std::optional<InvocationStatus> parse_invocation_status(std::string_view text);
// Completed, Failed, Cancelled and Interrupted.
bool is_final(InvocationStatus status);

// The status of a human task: "pending", "completed", "cancelled".
enum class HumanTaskStatus { Pending, Completed, Cancelled };
std::string_view to_text(HumanTaskStatus status);
// None for any other text.
std::optional<HumanTaskStatus> parse_human_task_status(std::string_view text);

// Who wrote a message: the person ("user") or an agent ("agent").
enum class MessageRole { User, Agent };
std::string_view to_text(MessageRole role);
// None for any other text.
std::optional<MessageRole> parse_message_role(std::string_view text);

// How a run treats the tool's conversation session: Resume continues an
// earlier session ("resume"), New starts a fresh one ("new"). Unset (the
// empty text) leaves the choice to the spawner; a run that keeps it starts
// a fresh session. Only log lines print it, so it has no parser.
enum class SessionStrategy { Unset, Resume, New };
std::string_view to_text(SessionStrategy strategy);

namespace message_type {
inline constexpr std::string_view kText = "text";
}  // namespace message_type

namespace artifact_type {
inline constexpr std::string_view kReview = "review";
}  // namespace artifact_type

// Defaults given at creation; any other text is kept as it is.
namespace project_type {
inline constexpr std::string_view kService = "service";
}
namespace project_mode {
inline constexpr std::string_view kNew = "new";
}
namespace project_status {
inline constexpr std::string_view kDraft = "draft";
}
namespace thread_status {
inline constexpr std::string_view kIdle = "idle";
}
namespace phase {
inline constexpr std::string_view kRequirement = "requirement";
}

namespace skill_source_type {
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kFederated = "federated";
inline constexpr std::string_view kPlatform = "platform";
}  // namespace skill_source_type

namespace skill_status {
inline constexpr std::string_view kActive = "active";
}

namespace base_agent_type {
inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kOpenCode = "open_code";
}  // namespace base_agent_type

namespace im_platform {
inline constexpr std::string_view kFeishu = "feishu";
}

namespace knowledge_base_type {
inline constexpr std::string_view kApi = "api";
inline constexpr std::string_view kMcp = "mcp";
inline constexpr std::string_view kGit = "git";
}  // namespace knowledge_base_type

namespace knowledge_base_status {
inline constexpr std::string_view kActive = "active";
}

namespace registry_type {
inline constexpr std::string_view kApi = "api";
inline constexpr std::string_view kGithub = "github";
inline constexpr std::string_view kGitlab = "gitlab";
}  // namespace registry_type

// The outcome of a skill registry's last sync: "pending" until the first,
// then "success" or "failed".
enum class RegistrySyncStatus { Pending, Success, Failed };
std::string_view to_text(RegistrySyncStatus status);
// None for any other text.
std::optional<RegistrySyncStatus> parse_registry_sync_status(std::string_view text);

namespace registry_status {
inline constexpr std::string_view kActive = "active";
}

// The role of an agent role configuration and of an invocation. The tests
// compare exactly; letter case matters.
namespace agent_role {
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kHuman = "human";
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kDevops = "devops";
inline constexpr std::string_view kReviewer = "reviewer";
inline constexpr std::string_view kArchitect = "architect";
inline constexpr std::string_view kDeveloper = "developer";
inline constexpr std::string_view kRequirement = "requirement";
inline constexpr std::string_view kTestEngineer = "testengineer";
inline constexpr std::string_view kFullstackEngineer = "fullstack_engineer";

// One of the ten roles above.
bool is_valid(std::string_view role);
// One of the nine roles other than "human".
bool is_agent_role(std::string_view role);
// "human" alone.
bool is_human_role(std::string_view role);
}  // namespace agent_role

}  // namespace orbana::model
