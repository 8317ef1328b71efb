#include "model/enums.h"

#include <algorithm>
#include <array>

namespace orbana::model {

bool invocation_status::is_final(std::string_view status) {
  return status == kCompleted || status == kFailed || status == kCancelled || status == kInterrupted;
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
