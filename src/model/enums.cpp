/*
 * Maps enums to their stored texts and back through one constant table each, and sorts invocation
 * statuses and role names into groups. An enum's numeric value is the index into its table, so a
 * table must list its texts in the order the enum declares them. Roles are not an enum here: they
 * stay strings and are checked against a fixed list.
 */
#include "model/enums.h"

#include <algorithm>
#include <array>

namespace orbana::model {

namespace {

// The texts of an enum's values, indexed by the values in declaration order.
template <class Enum, std::size_t N>
struct TextTable {
  std::array<std::string_view, N> texts;

  // The value must be a declared one, since the index is not checked.
  constexpr std::string_view text(Enum value) const { return texts[static_cast<std::size_t>(value)]; }
  // Matches the exact text, case included: "failed" is found at index 3 and gives the status with
  // value 3, while "Failed" gives nullopt.
  std::optional<Enum> parse(std::string_view text) const {
    const auto it = std::find(texts.begin(), texts.end(), text);
    if (it == texts.end()) return std::nullopt;
    return static_cast<Enum>(it - texts.begin());
  }
};

// The number must equal the count of texts. Too many texts do not compile, but too few leave empty
// entries at the end, which parse would match for "".
constexpr TextTable<InvocationStatus, 6> kInvocationStatuses{
    {"pending", "running", "completed", "failed", "cancelled", "interrupted"}};
constexpr TextTable<HumanTaskStatus, 3> kHumanTaskStatuses{{"pending", "completed", "cancelled"}};
constexpr TextTable<MessageRole, 2> kMessageRoles{{"user", "agent"}};
// The value 0 has an empty text, so to_text can return "" for a strategy.
constexpr TextTable<SessionStrategy, 3> kSessionStrategies{{"", "resume", "new"}};
constexpr TextTable<RegistrySyncStatus, 3> kRegistrySyncStatuses{{"pending", "success", "failed"}};

}  // namespace

std::string_view to_text(InvocationStatus status) { return kInvocationStatuses.text(status); }
std::optional<InvocationStatus> parse_invocation_status(std::string_view text) {
  return kInvocationStatuses.parse(text);
}

std::string_view to_text(HumanTaskStatus status) { return kHumanTaskStatuses.text(status); }
std::optional<HumanTaskStatus> parse_human_task_status(std::string_view text) {
  return kHumanTaskStatuses.parse(text);
}

std::string_view to_text(MessageRole role) { return kMessageRoles.text(role); }
std::optional<MessageRole> parse_message_role(std::string_view text) { return kMessageRoles.parse(text); }

std::string_view to_text(SessionStrategy strategy) { return kSessionStrategies.text(strategy); }

std::string_view to_text(RegistrySyncStatus status) { return kRegistrySyncStatuses.text(status); }
std::optional<RegistrySyncStatus> parse_registry_sync_status(std::string_view text) {
  return kRegistrySyncStatuses.parse(text);
}

// Defined by exclusion: a status added to the enum counts as final unless it is named here.
bool is_final(InvocationStatus status) {
  return status != InvocationStatus::Pending && status != InvocationStatus::Running;
}

namespace agent_role {

namespace {
// A new role must be added here, and the count raised, before is_valid accepts it. The human role
// is in the list too.
constexpr std::array<std::string_view, 10> kAll = {
    kAgent,     kHuman,     kCustom,      kDevops,       kReviewer,
    kArchitect, kDeveloper, kRequirement, kTestEngineer, kFullstackEngineer};
}

bool is_valid(std::string_view role) { return std::find(kAll.begin(), kAll.end(), role) != kAll.end(); }
// Human is ruled out first because is_valid would accept it. An unknown name is neither an agent
// role nor a human one.
bool is_agent_role(std::string_view role) { return role != kHuman && is_valid(role); }
bool is_human_role(std::string_view role) { return role == kHuman; }

}  // namespace agent_role

}  // namespace orbana::model
