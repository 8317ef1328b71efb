/*
 * Pins down which asset names are accepted, in which bytes they are stored, and when a name counts
 * as too long. Both tests are tables run through the functions directly, with no disk or database.
 * Many inputs are raw UTF-8 bytes, because the outcome depends on the exact spelling and on
 * lengths counted in bytes after composition.
 */
#include "service/skill/asset_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::skill {
namespace {

// Needed for multi-byte characters, as the string constructor repeats only a single byte.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StoredAssetName, KeepsHonestNamesInComposedFormAndRefusesTheRest) {
  struct Case {
    std::string label;
    std::string raw;
    // Holds the stored form, or nothing when the name is refused.
    std::optional<std::string> want;
  };
  const std::string composed = "caf\xC3\xA9";     // "café" with U+00E9
  const std::string decomposed = "cafe\xCC\x81";  // "e" and U+0301
  // Fifty decomposed letters take 150 bytes but compose to 100, so they pass. The 300-byte name is
  // under the early bound of 400 and is refused after normalization, while the 10,000-byte one
  // never reaches ICU.
  const std::vector<Case> cases = {
      {"plain", "code-review", "code-review"},
      {"inner dash and dots", "a-b.c_d", "a-b.c_d"},
      {"CJK", "代码审查", "代码审查"},
      {"composed stays", composed, composed},
      {"decomposed is composed", decomposed, composed},
      {"exactly the longest", std::string(100, 'a'), std::string(100, 'a')},
      {"one byte too long", std::string(101, 'a'), std::nullopt},
      {"300 characters", std::string(300, 'a'), std::nullopt},
      {"10,000 characters", std::string(10000, 'a'), std::nullopt},
      {"over the limit only while decomposed", repeat("e\xCC\x81", 50), repeat("\xC3\xA9", 50)},
      {"leading dash", "-rf", std::nullopt},
      {"leading dot", ".ssh", std::nullopt},
      {"empty", "", std::nullopt},
      {"slash", "a/b", std::nullopt},
      {"right-to-left override", "report\xE2\x80\xAEgpj.md", std::nullopt},
      {"left-to-right isolate", "a\xE2\x81\xA6" "b", std::nullopt},
      {"zero-width space", "a\xE2\x80\x8B" "b", std::nullopt},
      {"zero-width joiner", "a\xE2\x80\x8D" "b", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF" "a", std::nullopt},
      {"line separator", "a\xE2\x80\xA8" "b", std::nullopt},
      {"paragraph separator", "a\xE2\x80\xA9" "b", std::nullopt},
      {"C1 control", "a\xC2\x85" "b", std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"not UTF-8", "a\xFF" "b", std::nullopt},
      {"truncated UTF-8", "caf\xC3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_asset_name(c.raw), c.want) << c.label;
  }
}

// Length alone, judged on the composed form; bytes that are no UTF-8 count
// as themselves.
TEST(AssetNameTooLong, CountsTheComposedBytes) {
  std::string decomposed(98, 'n');
  decomposed += "e\xCC\x81";  // 101 bytes, 100 composed
  // Sixty invalid bytes count as 60; as replacement characters of three bytes each they would make
  // 180 and wrongly exceed the limit. The "-" case is 121 bytes, so it reports its length even
  // though the dash alone is refused too.
  const std::vector<std::pair<std::string, bool>> cases{
      {std::string(100, 'n'), false},     {std::string(101, 'n'), true},
      {decomposed, false},                {decomposed + "x", true},
      {std::string(60, '\xFF'), false},   {std::string(101, '\xFF'), true},
      {std::string(5000, 'n'), true},     {"-" + std::string(120, 'n'), true},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(asset_name_too_long(raw), want) << raw.size();
  // The stored form comes first, then the decomposed one; a name that decomposes to itself gives a
  // single entry.
  EXPECT_EQ(stored_name_spellings("caf\xC3\xA9"), (std::vector<std::string>{"caf\xC3\xA9", "cafe\xCC\x81"}));
  EXPECT_EQ(stored_name_spellings("plain"), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace orbana::skill
