#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, ValidityFollowsGo) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii text", true},
      {"caf\xC3\xA9", true},                   // é
      {"\xE2\x82\xAC", true},                  // €
      {"\xF0\x9D\x84\x9E", true},              // U+1D11E
      {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF
      {"\xEF\xBF\xBD", true},                  // U+FFFD itself
      {"abcdefgh\xC3\xA9", true},              // past the 8-byte ASCII stride
      {"\x80", false},                         // stray continuation
      {"\xC0\xAF", false},                     // overlong '/'
      {"\xE0\x80\xAF", false},                 // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false},             // overlong, four bytes
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},                     // truncated at the end
      {"abcdefghijklmnop\xE2\x82\x41", false}, // truncated mid-text, after the stride
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, RepairReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      {"\xE2\x82" "A", kFFFD + kFFFD + "A"},  // a truncated character: one per byte
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},
      {"ok\xC3", "ok" + kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::string clef = "\xF0\x9D\x84\x9E";
  const std::vector<Case> cases = {
      {"hello", 10, "hello"},
      {"hello", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},  // inside é
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {"a" + clef + "b", 2, "a"},
      {"a" + clef + "b", 4, "a"},
      {"a" + clef + "b", 5, "a" + clef},
      // Bytes that were already invalid may be cut through.
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
      {"ab\xE2\x82", 3, "ab\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8(c.in, c.max), c.out) << testing::PrintToString(c.in) << " max " << c.max;
  }
}

// Repairing a cut gives a prefix of repairing the whole text exactly when no
// valid character was split: the cut adds no fault of its own.
TEST(Utf8, CutAddsNoInvalidBytesAtAnyLength) {
  const std::vector<std::string> texts = {
      "x\xC3\xA9y\xE2\x82\xAC\xF0\x9D\x84\x9Ez",  // valid, 1- to 4-byte characters
      "\xE2\x82\xAC\xFF\xE2\x82" "A\x80\xF0\x9D\x84\x9E\xED\xA0\x80",  // mixed with faults
  };
  for (const auto& text : texts) {
    const std::string whole = to_valid_utf8(text);
    for (std::size_t max = 0; max <= text.size(); ++max) {
      const std::string_view cut = cut_utf8(text, max);
      ASSERT_LE(cut.size(), max);
      ASSERT_GE(cut.size() + 3, max) << "cut more than one character";
      ASSERT_EQ(text.compare(0, cut.size(), cut), 0);
      const std::string repaired = to_valid_utf8(cut);
      EXPECT_EQ(whole.compare(0, repaired.size(), repaired), 0) << "max " << max;
    }
  }
}

TEST(Utf8, TrimSpaceRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\n\r\v\f"), "");
  EXPECT_EQ(trim_space("\xE3\x80\x80\xC2\xA0 word\n\xE2\x80\xA8\xE3\x80\x80"), "word");
  EXPECT_EQ(trim_space("\xE2\x80\x8B" "a" "\xE2\x80\x8B"), "\xE2\x80\x8B" "a" "\xE2\x80\x8B");  // zero width: not a space
  EXPECT_EQ(trim_space("  汉 字  "), "汉 字");
  EXPECT_EQ(trim_space("a\x80"), "a\x80");
  // A truncated U+2000..U+200A lead takes no ASCII character with it.
  EXPECT_EQ(trim_space("\xE2\x80}"), "\xE2\x80}");
  EXPECT_EQ(trim_space("\xE2\x80\tx"), "\xE2\x80\tx");
}

}  // namespace
}  // namespace orbana
