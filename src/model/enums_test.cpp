/*
 * Checks that the closed sets turn into text and back without loss and that the role tests accept
 * just their own names. The invocation status has a test of its own because it also has is_final.
 * The other closed sets share one table: closed_set wraps each enum's to_text and parser in
 * functions over int, so one loop can walk sets of different types.
 */
#include "model/enums.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orbana::model {
namespace {

TEST(Enums, RoleAndStatusTests) {
  const std::vector<std::string_view> roles = {
      "agent",     "human",     "custom",      "devops",       "reviewer",
      "architect", "developer", "requirement", "testengineer", "fullstack_engineer"};
  for (auto r : roles) {
    // The streamed role names the failing entry, since one loop covers the whole list.
    EXPECT_TRUE(agent_role::is_valid(r)) << r;
    EXPECT_EQ(agent_role::is_agent_role(r), r != "human") << r;
    EXPECT_EQ(agent_role::is_human_role(r), r == "human") << r;
  }
  // Near misses: two differ in letter case alone, and "test_engineer" has an underscore that the
  // real "testengineer" lacks. The human test must refuse them too, so "Human" is no role at all.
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
    // Compares the optional itself with the status, so a refused text fails the check instead of
    // reading an empty optional.
    EXPECT_EQ(parse_invocation_status(c.text), c.status) << c.text;
    EXPECT_EQ(is_final(c.status), c.final) << c.text;
  }
  // "Running" and "running " show that parsing neither folds case nor trims spaces.
  for (std::string_view text : {"", "Running", "done", "running "}) {
    EXPECT_FALSE(parse_invocation_status(text).has_value()) << text;
  }
}

// One closed set's row in the table below, its enum erased to int. A set
// that is only ever written has no parser.
struct ClosedSet {
  std::string_view name;
  std::vector<std::pair<int, std::string_view>> values;  // every value with its text
  std::vector<std::string_view> refused;
  std::function<std::string_view(int)> to_text;
  // Empty when the set has no parser; calling it then would throw std::bad_function_call.
  std::function<std::optional<int>(std::string_view)> parse;
};

// The enum type is given explicitly at each call, so nullptr can stand for the parser and the
// right to_text overload is picked inside the lambda.
template <class Enum>
ClosedSet closed_set(std::string_view name, std::optional<Enum> (*parse)(std::string_view),
                     std::vector<std::pair<Enum, std::string_view>> values, std::vector<std::string_view> refused) {
  ClosedSet set{name, {}, std::move(refused), [](int v) { return to_text(static_cast<Enum>(v)); }, nullptr};
  if (parse != nullptr) {
    // Captures the function pointer by value, so the stored function stays usable after closed_set
    // returns.
    set.parse = [parse](std::string_view text) -> std::optional<int> {
      const auto v = parse(text);
      return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
  }
  for (const auto& [value, text] : values) set.values.emplace_back(static_cast<int>(value), text);
  return set;
}

TEST(ClosedSetTexts, EveryValueRoundTripsAndOtherTextsAreRefused) {
  const std::vector<ClosedSet> table = {
      closed_set<HumanTaskStatus>("human task status", &parse_human_task_status,
                                  {{HumanTaskStatus::Pending, "pending"},
                                   {HumanTaskStatus::Completed, "completed"},
                                   {HumanTaskStatus::Cancelled, "cancelled"}},
                                  {"", "Pending", "done", "failed", "pending "}),
      closed_set<MessageRole>("message role", &parse_message_role,
                              {{MessageRole::User, "user"}, {MessageRole::Agent, "agent"}},
                              {"", "User", "system", "human", "assistant"}),
      closed_set<SessionStrategy>(
          "session strategy", nullptr,
          {{SessionStrategy::Unset, ""}, {SessionStrategy::Resume, "resume"}, {SessionStrategy::New, "new"}}, {}),
      closed_set<RegistrySyncStatus>("registry sync status", &parse_registry_sync_status,
                                     {{RegistrySyncStatus::Pending, "pending"},
                                      {RegistrySyncStatus::Success, "success"},
                                      {RegistrySyncStatus::Failed, "failed"}},
                                     {"", "succeeded", "Success", "syncing"}),
  };
  for (const ClosedSet& set : table) {
    for (const auto& [value, text] : set.values) {
      EXPECT_EQ(set.to_text(value), text) << set.name;
      // Session strategy has no parser, so only its texts are compared.
      if (set.parse) {
        EXPECT_EQ(set.parse(text), value) << set.name << ": " << text;
      }
    }
    // Calls the parser without testing for one, so a set without a parser must keep its refused
    // list empty, as session strategy does.
    for (std::string_view text : set.refused) EXPECT_FALSE(set.parse(text).has_value()) << set.name << ": " << text;
  }
}

}  // namespace
}  // namespace orbana::model
