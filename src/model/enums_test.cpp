#include "model/enums.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orbana::model {
namespace {

TEST(Enums, RoleAndStatusTests) {
  const std::vector<std::string_view> roles = {
      "agent",     "human",     "custom",      "devops",       "reviewer",
      "architect", "developer", "requirement", "testengineer", "fullstack_engineer"};
  for (auto r : roles) {
    EXPECT_TRUE(agent_role::is_valid(r)) << r;
    EXPECT_EQ(agent_role::is_agent_role(r), r != "human") << r;
    EXPECT_EQ(agent_role::is_human_role(r), r == "human") << r;
  }
  for (std::string_view r : {"Human", "Developer", "", "test_engineer", "pm"}) {
    EXPECT_FALSE(agent_role::is_valid(r)) << r;
    EXPECT_FALSE(agent_role::is_agent_role(r)) << r;
    EXPECT_FALSE(agent_role::is_human_role(r)) << r;
  }
  EXPECT_FALSE(invocation_status::is_final(invocation_status::kPending));
  EXPECT_FALSE(invocation_status::is_final(invocation_status::kRunning));
  for (auto s : {invocation_status::kCompleted, invocation_status::kFailed, invocation_status::kCancelled,
                 invocation_status::kInterrupted}) {
    EXPECT_TRUE(invocation_status::is_final(s)) << s;
  }
}

}  // namespace
}  // namespace orbana::model
