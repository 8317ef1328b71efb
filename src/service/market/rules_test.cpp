// The market's pure rules: check intervals, version order, the marketplace
// file's decoding.

#include <gtest/gtest.h>

#include <string>

#include "service/market/cron.h"
#include "service/market/marketplace.h"
#include "service/market/version.h"

namespace orbana::market {
namespace {

TEST(ValidateCron, AcceptsOnlyTheNarrowForms) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"* * * * *", true},
      {"0 0 1 1 0", true},
      {"59 23 31 12 6", true},
      {"05 * * * *", true},        // two-digit minute with a leading zero
      {"*/30 * * * *", true},
      {"*/0 * * * *", true},       // a step of 0 is accepted
      {"0-30 * * * *", true},
      {"0,15,30,45 * * * *", true},
      {"0 23-5 * * *", true},      // 2x-d hour range
      {"0 10-19 * * *", true},
      {"0 1,2,3 * * 1-5", true},
      {"0 0 31-1 * *", true},
      {"0 0 * 12-1 *", true},
      {"24h", false},              // what a new market starts with
      {"0 9-17 * * *", false},     // d-dd hour range
      {"0 8,12 * * *", false},     // hour lists of single digits only
      {"0 05 * * *", false},       // no leading zero outside the minute
      {"60 * * * *", false},
      {"* 24 * * *", false},
      {"* * 0 * *", false},
      {"* * 1,2 * *", false},      // no day lists
      {"* * * 13 *", false},
      {"* * * JAN *", false},
      {"* * * * 7", false},
      {"* * * * MON", false},
      {"* * * *", false},          // four fields
      {"* * * * * *", false},      // six fields
      {"*  * * * *", false},       // a double space
      {" * * * * *", false},
      {"* * * * * ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_cron(c.text), c.ok) << '"' << c.text << '"';
}

TEST(CompareVersions, ThreeLeadingNumbersMajorFirst) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.9.9", "1.10.0", -1},
      {"1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3.4", "1.2.3.9", 0},    // the third part keeps further dots
      {"v2.0.0", "1.0.0", -1},      // "v2" starts with no digit: 0.0.0
      {"007", "7", 0},
      {"2", "10", -1},
      {"1.0.0", "0.9.9", 1},
      {"", "0.0.0", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // saturates
      {"1..3", "1.0.3", 0},
      {"1.x", "1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(DecodeMarketplace, KeysInAnyCaseUnknownIgnoredMissingEmpty) {
  auto mp = decode_marketplace(R"({
    "NAME": "m", "Version": "2", "owner": {"NaMe": "o"}, "extra": [1, 2],
    "PLUGINS": [
      {"Name": "a", "VERSION": "1.0", "Repository": "git://x/a", "SOURCE": "pkg", "Category": "Team"},
      {"name": "b", "category": null, "unknown": {"deep": true}},
      null
    ]})");
  ASSERT_TRUE(mp) << mp.error().message();
  EXPECT_EQ(mp->name, "m");
  EXPECT_EQ(mp->version, "2");
  EXPECT_EQ(mp->description, "");
  EXPECT_EQ(mp->owner.name, "o");
  ASSERT_EQ(mp->plugins.size(), 3u);
  EXPECT_EQ(mp->plugins[0].name, "a");
  EXPECT_EQ(mp->plugins[0].version, "1.0");
  EXPECT_EQ(mp->plugins[0].repository, "git://x/a");
  EXPECT_EQ(mp->plugins[0].source, "pkg");
  EXPECT_TRUE(is_team_package(mp->plugins[0]));
  EXPECT_EQ(mp->plugins[1].name, "b");
  EXPECT_FALSE(is_team_package(mp->plugins[1]));
  EXPECT_EQ(mp->plugins[2].name, "");

  auto bare = decode_marketplace("{}");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->plugins.empty());
}

// The last member in the file whose key matches, whatever its case, wins;
// a key given twice in one spelling counts where it was last given.
TEST(DecodeMarketplace, TheLastSpellingInTheFileWins) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {R"({"name":"a","Name":"b"})", "b"},
      {R"({"name":"a","Name":"b","name":"c"})", "c"},
      {R"({"Name":"a","name":"b","NAME":"c","name":"d"})", "d"},
      {R"({"name":"a","Name":"b","name":null})", "b"},  // null leaves the field alone
      {R"({"name":"a","name":"b","Name":"c"})", "c"},
  };
  for (const auto& c : cases) {
    auto mp = decode_marketplace(c.text);
    ASSERT_TRUE(mp) << c.text;
    EXPECT_EQ(mp->name, c.name) << c.text;
  }
  auto mp = decode_marketplace(R"({"plugins":[{"category":"team","Category":"rules","category":"Team"}]})");
  ASSERT_TRUE(mp);
  ASSERT_EQ(mp->plugins.size(), 1u);
  EXPECT_TRUE(is_team_package(mp->plugins[0]));
}

TEST(DecodeMarketplace, AWrongTypeAnywhereFailsTheWholeFile) {
  const char* bad[] = {
      R"({"name": 5})",
      R"({"plugins": [{"name": "a", "version": 1.2}]})",  // a number for a text
      R"({"plugins": {"name": "a"}})",
      R"({"plugins": ["a"]})",
      R"({"owner": "o"})",
      R"({"owner": {"name": true}})",
      R"([])",
      "not json",
      R"({"name": "a")",
  };
  for (const char* text : bad) EXPECT_FALSE(decode_marketplace(text)) << text;
}

TEST(IsTeamPackage, CategoryLowerCasedEqualsTeam) {
  for (const char* c : {"team", "Team", "TEAM", "tEaM"}) EXPECT_TRUE(is_team_package({.category = c})) << c;
  for (const char* c : {"teams", "team ", " team", "plugin", ""}) EXPECT_FALSE(is_team_package({.category = c})) << c;
}

}  // namespace
}  // namespace orbana::market
