/*
 * Seeds the process environment with settings that conflict with a restricted clone, calls
 * git_environment() in both modes and compares the entries returned.
 */
#include "platform/git_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace orbana::platform {
namespace {

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
// The "=" makes the whole name match, so a longer name that merely starts the same does not count.
bool has_name(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
}

TEST(GitEnvironment, RemoteOnlyClonesCannotBeWidenedByOurOwnEnvironment) {
  ::setenv("GIT_ALLOW_PROTOCOL", "file:git", 1);
  ::setenv("GIT_PROTOCOL_FROM_USER", "1", 1);
  ::setenv("DATABASE.PASSWORD", "secret", 1);
  // Both results own their strings, so the variables can be unset before the checks.
  const auto remote = git_environment(GitProtocols::Remote);
  const auto any = git_environment();
  ::unsetenv("GIT_ALLOW_PROTOCOL");
  ::unsetenv("GIT_PROTOCOL_FROM_USER");
  ::unsetenv("DATABASE.PASSWORD");

  EXPECT_TRUE(has(remote, "GIT_PROTOCOL_FROM_USER=0"));
  // Finding the 0 is not enough: an inherited 1 left beside it would make the setting ambiguous.
  EXPECT_FALSE(has(remote, "GIT_PROTOCOL_FROM_USER=1"));
  EXPECT_FALSE(has_name(remote, "GIT_ALLOW_PROTOCOL"));
  EXPECT_TRUE(has(remote, "GIT_TERMINAL_PROMPT=0"));
  EXPECT_FALSE(has_name(remote, "DATABASE.PASSWORD"));

  // Addresses a user typed keep whatever the server's environment allows.
  EXPECT_TRUE(has(any, "GIT_PROTOCOL_FROM_USER=1"));
  EXPECT_TRUE(has(any, "GIT_ALLOW_PROTOCOL=file:git"));
  EXPECT_TRUE(has(any, "GIT_TERMINAL_PROMPT=0"));
}

}  // namespace
}  // namespace orbana::platform
