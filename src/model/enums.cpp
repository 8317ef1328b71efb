#include "model/enums.h"

#include <algorithm>
#include <array>

namespace orbana::model {

namespace {
constexpr std::array<std::string_view, 6> kInvocationStatusTexts = {"pending",   "running",   "completed",
                                                                     "failed",    "cancelled", "interrupted"};
}

std::string_view to_text(InvocationStatus status) {
  return kInvocationStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<InvocationStatus> parse_invocation_status(std::string_view text) {
  const auto it = std::find(kInvocationStatusTexts.begin(), kInvocationStatusTexts.end(), text);
  if (it == kInvocationStatusTexts.end()) return std::nullopt;
  return static_cast<InvocationStatus>(it - kInvocationStatusTexts.begin());
}

bool is_final(InvocationStatus status) {
  return status != InvocationStatus::Pending && status != InvocationStatus::Running;
}

namespace agent_role {

namespace {
constexpr std::array<std::string_view, 10> kAll = {
    kAgent,     kHuman,     kCustom,      kDevops,       kReviewer,
    kArchitect, kDeveloper, kRequirement, kTestEngineer, kFullstackEngineer};
}

bool is_valid(std::string_view role) { return std::find(kAll.begin(), kAll.end(), role) != kAll.end(); }
bool is_agent_role(std::string_view role) { return role != kHuman && is_valid(role); }
bool is_human_role(std::string_view role) { return role == kHuman; }

}  // namespace agent_role

}  // namespace orbana::model
