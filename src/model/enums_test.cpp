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
}

TEST(InvocationStatusTest, TextsRoundTripAndOnlyTheEndsAreFinal) {
  struct Case {
    InvocationStatus status;
    std::string_view text;
    bool final;
  };
  for (const Case& c : {Case{InvocationStatus::Pending, "pending", false},
                        Case{InvocationStatus::Running, "running", false},
                        Case{InvocationStatus::Completed, "completed", true},
                        Case{InvocationStatus::Failed, "failed", true},
                        Case{InvocationStatus::Cancelled, "cancelled", true},
                        Case{InvocationStatus::Interrupted, "interrupted", true}}) {
    EXPECT_EQ(to_text(c.status), c.text);
    EXPECT_EQ(parse_invocation_status(c.text), c.status) << c.text;
    EXPECT_EQ(is_final(c.status), c.final) << c.text;
  }
  for (std::string_view text : {"", "Running", "done", "running "}) {
    EXPECT_FALSE(parse_invocation_status(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace orbana::model
