/*
 * Checks two steps that turn configuration into settings: reading the router mode, and replacing
 * the feishu section with an entry from the list of platforms. Both tests walk a table; the second
 * fills each entry with values derived from its app_id, so the merged section shows which entry it
 * came from.
 */
#include <gtest/gtest.h>

#include "server/feishu_merge.h"
#include "server/router_mode.h"

namespace orbana::server {
namespace {

TEST(RouterMode, AcceptsTheThreeModesAndNamesAnUnknownOne) {
  struct Case {
    const char* text;
    bool ok;
    RouterMode mode;
  };
  // Matching is exact: a capital letter or a leading space is enough to be refused. The mode of a
  // refused case is never compared.
  const Case cases[] = {
      {"", true, RouterMode::Debug},          {"debug", true, RouterMode::Debug},
      {"release", true, RouterMode::Release}, {"test", true, RouterMode::Test},
      {"Release", false, {}},                 {"production", false, {}},
      {" debug", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_router_mode(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*m, c.mode);
    } else {
      const std::string& msg = m.error().message();
      // The quotes are searched for too, so the offending text must stand quoted in the message,
      // as in "production".
      EXPECT_NE(msg.find("\"" + std::string(c.text) + "\""), std::string::npos) << msg;
      for (const char* accepted : {"\"debug\"", "\"release\"", "\"test\""}) {
        EXPECT_NE(msg.find(accepted), std::string::npos) << msg;
      }
    }
  }
}

// For app_id "a" the secret becomes "secret-a" and the path "/opt/lark-a", so no two entries with
// different ids share these values.
config::IMPlatformConfig platform(std::string type, bool enabled, std::string app_id, std::string mode = "") {
  config::IMPlatformConfig p;
  p.type = std::move(type);
  p.enabled = enabled;
  p.app_id = std::move(app_id);
  p.app_secret = "secret-" + p.app_id;
  p.verification_token = "token-" + p.app_id;
  p.encrypt_key = "";  // empty values are copied too
  p.lark_cli_path = "/opt/lark-" + p.app_id;
  p.default_project_id = "proj-" + p.app_id;
  p.event_mode = std::move(mode);
  return p;
}

TEST(FeishuMerge, TheFirstEnabledFeishuEntryReplacesTheSection) {
  config::FeishuConfig file_section;
  file_section.enabled = false;
  file_section.app_id = "from-file";
  file_section.app_secret = "file-secret";
  file_section.encrypt_key = "file-key";
  file_section.lark_cli_path = "lark-cli";
  file_section.event_mode = "listener";

  struct Case {
    const char* name;
    bool section_enabled;
    std::vector<config::IMPlatformConfig> platforms;
    bool merged;
    const char* app_id;  // of the resulting section
    bool enabled;
  };
  const Case cases[] = {
      {"no platforms", false, {}, false, "from-file", false},
      {"section alone switches on", true, {}, false, "from-file", true},
      {"disabled entry", false, {platform("feishu", false, "a")}, false, "from-file", false},
      {"other type", false, {platform("slack", true, "s"), platform("Feishu", true, "F")}, false, "from-file", false},
      {"enabled entry", false, {platform("feishu", true, "a", "webhook")}, true, "a", true},
      {"first of two", false, {platform("feishu", false, "x"), platform("feishu", true, "b"),
                               platform("feishu", true, "c")}, true, "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // Every case starts from a fresh copy of the section, so an earlier merge cannot leak into the
    // next.
    cfg.feishu = file_section;
    cfg.feishu.enabled = c.section_enabled;
    cfg.im.platforms = c.platforms;
    EXPECT_EQ(merge_feishu_platform(cfg), c.merged);
    EXPECT_EQ(cfg.feishu.enabled, c.enabled);
    EXPECT_EQ(cfg.feishu.app_id, c.app_id);
    if (c.merged) {
      const std::string id = c.app_id;
      EXPECT_EQ(cfg.feishu.app_secret, "secret-" + id);
      EXPECT_EQ(cfg.feishu.verification_token, "token-" + id);
      EXPECT_EQ(cfg.feishu.encrypt_key, "");
      EXPECT_EQ(cfg.feishu.lark_cli_path, "/opt/lark-" + id);
      EXPECT_EQ(cfg.feishu.default_project_id, "proj-" + id);
      // Only entry "a" sets an event mode; "b" leaves it empty, and that empty value must replace
      // "listener".
      EXPECT_EQ(cfg.feishu.event_mode, id == "a" ? "webhook" : "");
    } else {
      // Without a merge the section keeps its own values, and enabled stays as the case set it.
      EXPECT_EQ(cfg.feishu.app_secret, "file-secret");
      EXPECT_EQ(cfg.feishu.encrypt_key, "file-key");
      EXPECT_EQ(cfg.feishu.event_mode, "listener");
    }
  }
}

}  // namespace
}  // namespace orbana::server
