#include "parser/mention_parser.h"
#include "parser/mention_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orbana::parser {
namespace {

using Ids = std::vector<std::string>;

MentionPattern pat(std::string pattern, Ids ids) { return MentionPattern{std::move(pattern), {}, std::move(ids)}; }

// Given shortest first, so a parser that tries patterns in the given order
// would pick "@dev" for "@developer".
std::vector<MentionPattern> dev_patterns() {
  return {pat("@dev", {"D"}), pat("@qa", {"Q"}), pat("@developer", {"E"})};
}

TEST(MentionParser, FiveLineExampleGivesOneGroupPerLine) {
  const std::string text = "Done.\n  @Developer please check\n@qa thanks\n@dev.\n@developer again";
  auto patterns = dev_patterns();
  EXPECT_EQ(parse_a2a_mentions_multi(text, "Q", patterns), (std::vector<Ids>{{"E"}, {"D"}}));
  EXPECT_EQ(parse_a2a_mentions(text, "Q", patterns), (Ids{"E", "D"}));
}

struct MentionCase {
  const char* name;
  std::string text;
  std::string current;
  std::vector<MentionPattern> patterns;
  Ids want;
};

std::vector<MentionCase> mention_cases() {
  using Case = MentionCase;
  const auto dev = dev_patterns();
  return {
      {"empty text", "", "", dev, {}},
      {"example with @devops on line 4; repeated pattern counts once",
       "Done.\n  @Developer please check\n@qa thanks\n@devops now\n@developer again", "Q", dev, {"E"}},
      {"not at line start", "please ask @dev", "", dev, {}},
      {"other leading character", "- @dev", "", dev, {}},
      {"leading spaces and tabs", "\t \t@dev hi", "", dev, {"D"}},
      {"upper-case text, mixed-case pattern", "@DEV now", "", {pat("@Dev", {"D"})}, {"D"}},
      {"upper-case continuation still continues", "@DEVops", "", dev, {}},
      {"longest wins whatever the order", "@developer", "", dev, {"E"}},
      {"hyphen continues", "@dev-team", "", dev, {}},
      {"underscore continues", "@dev_x", "", dev, {}},
      {"digit continues", "@dev2", "", dev, {}},
      {"letter continues", "@devops", "", dev, {}},
      {"full stop ends", "@dev.", "", dev, {"D"}},
      {"comma ends", "@dev, go", "", dev, {"D"}},
      {"full-width colon ends", "@dev：请看", "", dev, {"D"}},
      {"non-ASCII letter ends", "@devé", "", dev, {"D"}},
      {"alone on its line", "@dev", "", dev, {"D"}},
      {"carriage return ends", "@dev\r\n@qa\r\n", "", dev, {"D", "Q"}},
      {"pattern without @ never matches", "@dev hi", "", {pat("dev", {"D"})}, {}},
      {"empty pattern takes what no longer pattern took", "@devops\n@dev", "",
       {pat("", {"X"}), pat("@dev", {"D"})}, {"X", "D"}},
      {"empty pattern needs a leading @", "dev", "", {pat("", {"X"})}, {}},
      {"fenced mention ignored", "```\n@dev\n```\n@qa", "", dev, {"Q"}},
      {"text right after a line-start fence starts the line", "```sh\nx\n```@qa go", "", dev, {"Q"}},
      {"text after a mid-line fence does not", "see ```x``` @qa", "", dev, {}},
      {"two blocks, each shortest", "```a```@dev\n```b\n@qa\n```", "", dev, {"D"}},
      {"unclosed fence removes nothing", "```\n@dev", "", dev, {"D"}},
      {"third mention line not taken", "@dev\n@qa\n@developer", "", dev, {"D", "Q"}},
      {"one pattern for three agents gives two", "@team go", "", {pat("@team", {"A", "B", "C"})}, {"A", "B"}},
      {"two patterns of one agent flatten to one id; third line unread", "@a1\n@a2\n@b", "",
       {pat("@a1", {"A"}), pat("@a2", {"A"}), pat("@b", {"B"})}, {"A"}},
      {"current agent never returned", "@qa", "Q", dev, {}},
      {"current agent's pattern stops shorter ones", "@dev.team please", "Q",
       {pat("@dev", {"D"}), pat("@dev.team", {"Q"})}, {}},
      {"pattern without ids stops shorter ones", "@dev.team please", "",
       {pat("@dev", {"D"}), pat("@dev.team", {})}, {}},
      {"current agent dropped from a shared pattern", "@team", "B", {pat("@team", {"A", "B"})}, {"A"}},
      {"empty current agent excludes nobody", "@qa", "", dev, {"Q"}},
      {"single id used when the list is empty", "@ops now", "", {MentionPattern{"@ops", "O", {}}}, {"O"}},
      {"id list preferred over single id", "@ops", "", {MentionPattern{"@ops", "O", {"P"}}}, {"P"}},
      {"Unicode lower-case", "@ÉQUIPE on it", "", {pat("@Équipe", {"U"})}, {"U"}},
      {"invalid UTF-8 after a mention ends it", "@dev\xff", "", dev, {"D"}},
  };
}

TEST(MentionParser, CaseTable) {
  for (const auto& c : mention_cases()) {
    auto patterns = c.patterns;
    EXPECT_EQ(parse_a2a_mentions(c.text, c.current, patterns), c.want) << c.name;
  }
}

// The snapshot every post reads answers as the pure parser does over the
// same patterns, each pattern standing for the roles that declared it (a
// pattern that stands for no role is no entry of a snapshot's).
TEST(MentionSnapshot, AnswersTheCaseTableAsTheParserDoes) {
  for (const auto& c : mention_cases()) {
    std::vector<RoleAddressing> roles;
    bool representable = true;
    for (const auto& p : c.patterns) {
      const Ids ids = p.agent_ids.empty() && !p.agent_id.empty() ? Ids{p.agent_id} : p.agent_ids;
      representable = representable && !ids.empty();
      for (const auto& id : ids) {
        auto it = std::find_if(roles.begin(), roles.end(), [&](const RoleAddressing& r) { return r.id == id; });
        if (it == roles.end()) it = roles.insert(roles.end(), RoleAddressing{id, "name " + id, {}});
        it->patterns.push_back(p.pattern);
      }
    }
    if (!representable) continue;
    const auto snap = MentionSnapshot::build(roles, {});
    EXPECT_EQ(snap->parse(c.text, c.current), c.want) << c.name;
    // Limited to every role it is the same parse; limited to none, nothing.
    Ids all;
    for (const auto& r : roles) all.push_back(r.id);
    EXPECT_EQ(snap->parse_for(c.text, c.current, snap->allow(all)), c.want) << c.name;
    EXPECT_EQ(snap->parse_for(c.text, c.current, snap->allow({})), Ids{}) << c.name;
    // As removed roles, the same lines address them.
    Ids removed;
    for (const auto& r : snap->parse_removed(c.text)) removed.push_back(r.id);
    auto patterns = c.patterns;
    EXPECT_EQ(MentionSnapshot::build({}, roles)->parse_removed(c.text).size(),
              parse_a2a_mentions(c.text, "", patterns).size())
        << c.name;
    EXPECT_EQ(removed, Ids{}) << c.name << ": live roles are not removed ones";
  }
}

// Limited to some roles, a longer pattern of another role is no pattern at
// all: the shorter one of an allowed role takes the line.
TEST(MentionSnapshot, ALimitedParseSkipsPatternsOfOtherRoles) {
  const auto snap = MentionSnapshot::build(
      {{"D", "dev", {"@dev"}}, {"E", "developer", {"@dev.ops", "@Dev"}}, {"Q", "qa", {"@qa"}}}, {});
  EXPECT_EQ(snap->parse("@dev.ops now", ""), Ids{"E"});
  EXPECT_EQ(snap->parse_for("@dev.ops now", "", snap->allow(Ids{"D", "Q"})), Ids{"D"});
  EXPECT_EQ(snap->parse_for("@dev now", "", snap->allow(Ids{"E"})), Ids{"E"});
  EXPECT_EQ(snap->parse_for("@dev now\n@qa", "", snap->allow(Ids{"Q", "unknown"})), Ids{"Q"});
  std::size_t count = 0;
  const auto shown = snap->entries_for(snap->allow(Ids{"E", "D"}), 1, &count);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].pattern, "@dev");
  EXPECT_EQ(shown[0].agent_ids, (Ids{"D", "E"}));
}

TEST(MentionParser, SortsPatternsLongestFirstInPlace) {
  auto patterns = dev_patterns();
  parse_a2a_mentions_multi("@qa", "", patterns);
  ASSERT_EQ(patterns.size(), 3U);
  EXPECT_EQ(patterns[0].pattern, "@developer");
  EXPECT_EQ(patterns[2].pattern.size(), 3U);
}

TEST(MentionParser, MultiKeepsWholeGroups) {
  auto patterns = std::vector<MentionPattern>{pat("@team", {"A", "B", "C"}), pat("@qa", {"Q"})};
  EXPECT_EQ(parse_a2a_mentions_multi("@team\n@qa\n@qa", "", patterns), (std::vector<Ids>{{"A", "B", "C"}, {"Q"}}));
}

// An answer typed to an agent loses the mention that addressed it, by the
// same rules that found the agent; nothing else of the text changes.
TEST(MentionParser, WithoutAddressDropsOnlyTheMentionOfThatAgent) {
  struct Case {
    const char* name;
    std::string text;
    std::string agent;
    std::string want;
  };
  const Case cases[] = {
      {"mention and answer on one line", "@dev blue", "D", "blue"},
      {"blanks after the mention go", "@dev \t blue and green", "D", "blue and green"},
      {"leading blanks go with it", "  @Dev blue", "D", "blue"},
      {"a mention alone on its line goes with its line feed", "@dev\nblue\nred", "D", "blue\nred"},
      {"a last line of just the mention", "blue\n@dev", "D", "blue"},
      {"punctuation after the mention stays", "@dev, blue", "D", ", blue"},
      {"the longest pattern decides", "@developer blue", "E", "blue"},
      {"a longer pattern of another agent is no address", "@developer blue", "D", "@developer blue"},
      {"only the first addressing line", "@dev blue\n@dev red", "D", "blue\n@dev red"},
      {"a line addressing another agent stays", "@qa look\n@dev blue", "D", "@qa look\nblue"},
      {"not at a line start", "blue, @dev", "D", "blue, @dev"},
      {"a continued handle is no address", "@devops blue", "D", "@devops blue"},
      {"inside a fenced block", "```\n@dev x\n```\n@dev blue", "D", "```\n@dev x\n```\nblue"},
      {"inside the second of two blocks", "```\n@dev a\n```\n```\n  @dev b\n```\n@dev blue", "D",
       "```\n@dev a\n```\n```\n  @dev b\n```\nblue"},
      {"an unclosed fence hides nothing", "```\n@dev blue", "D", "```\nblue"},
      {"a block's closing fence ends its reach", "```a```\n@dev blue", "D", "```a```\nblue"},
      {"a line that starts with a fence is no address", "```a```@dev blue", "D", "```a```@dev blue"},
      {"no address at all", "blue", "D", "blue"},
      {"lower-casing that changes a letter's length", "@\u0130dev blue", "I", "blue"},
  };
  for (const auto& c : cases) {
    auto patterns = dev_patterns();
    patterns.push_back(pat("@\u0130dev", {"I"}));
    EXPECT_EQ(without_address(c.text, c.agent, patterns), c.want) << c.name;
  }
}

// The fastest of a few calls, in seconds: a busy machine slows a call, it
// never speeds one up.
double fastest_seconds(const std::function<void()>& call) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// A post of many short lines that each start with "@" costs what its size
// does: four times the lines take about four times as long, never the
// sixteen a search of the whole text per line would take. Each line names
// no one and carries a lone backtick (inline code, never a fence), so every
// line is read and a search for fences stops on every line.
TEST(MentionParser, ManyMentionLinesTakeTimeLinearInTheirSize) {
  const auto lines = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "@x`\n";
    return text;
  };
  const std::string small = lines(5'000);
  const std::string large = lines(20'000);
  const struct {
    const char* name;
    std::function<void(const std::string&)> parse;
  } parsers[] = {
      {"without_address",
       [](const std::string& text) {
         auto patterns = dev_patterns();
         EXPECT_EQ(without_address(text, "D", patterns).size(), text.size());
       }},
      {"parse_a2a_mentions",
       [](const std::string& text) {
         auto patterns = dev_patterns();
         EXPECT_TRUE(parse_a2a_mentions(text, "", patterns).empty());
       }},
  };
  for (const auto& p : parsers) {
    const double t_small = fastest_seconds([&] { p.parse(small); });
    const double t_large = fastest_seconds([&] { p.parse(large); });
    EXPECT_LT(t_large, 8 * t_small + 0.005) << p.name << ": " << t_small << " s, then " << t_large << " s";
  }
}

TEST(MentionParser, CountLeadingWhitespaceCountsOnlySpacesAndTabs) {
  EXPECT_EQ(count_leading_whitespace(""), 0U);
  EXPECT_EQ(count_leading_whitespace(" \t x"), 3U);
  EXPECT_EQ(count_leading_whitespace("\r\n@x"), 0U);
  EXPECT_EQ(count_leading_whitespace("\u3000@x"), 0U);
}

TEST(MentionParser, ToLowerMapsCodePointsAndKeepsInvalidBytes) {
  EXPECT_EQ(to_lower("@ABC-Ünï ΣΑ"), "@abc-ünï σα");
  EXPECT_EQ(to_lower("A\xff\xc3Z"), "a\xff\xc3z");
  EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
}

}  // namespace
}  // namespace orbana::parser
