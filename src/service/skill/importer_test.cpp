/*
 * Pins the pure routines behind a repository or directory import, with no network, disk or git
 * process. One test runs a table of skill files through the parser; the other checks the address
 * rule, both escapers and the argument list for a shallow clone.
 */
#include "service/skill/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/git_command.h"
#include "service/skill/skill_md.h"

namespace orbana::skill::import_detail {
namespace {

using ::testing::ElementsAre;

TEST(SkillImportRoutines, ParseSkillMdTakesTheFirstTitleAndTheDescriptionSection) {
  struct Case {
    std::string name, text, title, description;
  };
  const std::vector<Case> cases{
      {"plain", "# My Skill\n\nIntro\n\n## Description\n\nDoes things.\nMore.\n\n## Usage\nx", "My Skill",
       "Does things.\nMore."},
      {"heading text on the next line", "#\nTitle\n", "Title", ""},
      {"CRLF", "# Title \r\n## Description\r\n\r\nText\r\n## Next\r\n", "Title", "Text"},
      {"description at the end", "## Description\n\nlast words  \n", "", "last words"},
      {"level-two first", "## Sub\n# Real\n", "Real", ""},
      {"case-sensitive heading", "# T\n## description\n\nno\n", "T", ""},
      {"neither", "just text", "", ""},
  };
  // Each check prints its row's name, since all rows share these two lines.
  for (const auto& c : cases) {
    const auto [title, description] = parse_skill_md(c.text);
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(description, c.description) << c.name;
  }
}

TEST(SkillImportRoutines, RepoAddressRuleAndEscaping) {
  const std::vector<std::string> hosts{"github.com", "gitee.com"};
  for (const char* ok : {"https://github.com/a/b", "git@gitee.com:a/b.git"}) {
    EXPECT_TRUE(is_valid_repo_url(ok, hosts)) << ok;
  }
  for (const char* bad : {"http://github.com/a/b", "https://github.com.evil.test/a", "https://GitHub.com/a",
                          "ssh://git@github.com/a", "git@github.com/a", "https://gitlab.com/a", "-u https://github.com/"}) {
    EXPECT_FALSE(is_valid_repo_url(bad, hosts)) << bad;
  }
  EXPECT_EQ(query_escape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(path_escape("x/y z"), "x%2Fy%20z");
  // "--" ends git's options, so an address starting with "-" is taken as an address.
  EXPECT_THAT(platform::git_shallow_clone_args("-bad", "/t"), ElementsAre("clone", "--depth", "1", "--", "-bad", "/t"));
}

}  // namespace
}  // namespace orbana::skill::import_detail
