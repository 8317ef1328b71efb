/*
 * Runs a table of arguments, environment value and file-test answer through the injectable
 * FindConfigPath, so no case depends on the real environment or disk.
 */
#include "config/config_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbana::config {
namespace {

struct Case {
  const char* name;
  std::vector<std::string_view> args;
  // nullptr stands for an unset variable, which the table keeps apart from one set to empty text.
  const char* env;
  bool local_file;
  std::string want;
};

TEST(FindConfigPath, PrecedenceTable) {
  const std::vector<Case> cases = {
      {"first -config wins", {"-config", "a.yaml", "-config", "b.yaml"}, "env.yaml", true, "a.yaml"},
      {"trailing -config falls back to env", {"x", "-config"}, "env.yaml", true, "env.yaml"},
      {"=form and --config not recognised", {"-config=a.yaml", "--config", "b.yaml"}, nullptr, false,
       "configs/config.yaml"},
      {"env not checked for existence", {}, "missing.yaml", true, "missing.yaml"},
      {"empty env ignored", {}, "", true, "data/configs/config.yaml"},
      {"last resort", {}, nullptr, false, "configs/config.yaml"},
  };
  for (const auto& c : cases) {
    // Both lambdas give the case's fixed answer, whatever name or path they are asked about.
    auto got = FindConfigPath(
        c.args, [&](const char*) { return c.env; }, [&](const std::string&) { return c.local_file; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orbana::config
