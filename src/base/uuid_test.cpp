/*
 * Checks parsing, random ids and ordering. Accepted texts are parsed and printed again, so reading
 * and writing are tested as a pair, and random ids go through the same round trip.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace orbana {
namespace {

TEST(Uuid, ParseIsStrict) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"0123abcd-4567-89ef-0123-456789abcdef", ""},
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", ""},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"0123abcd-4567-89ef-0123-456789abcde", "invalid UUID length: 35"},
      {"0123abcd-4567-89ef-0123-456789abcdef0", "invalid UUID length: 37"},
      {"0123abcd456789ef0123456789abcdef", "invalid UUID length: 32"},
      {"{0123abcd-4567-89ef-0123-456789abcdef}", "invalid UUID length: 38"},
      {"", "invalid UUID length: 0"},
      {"0123abc-d4567-89ef-0123-456789abcdef", "invalid UUID format"},   // hyphen one early
      {"0123abcd-4567-89ef-0123_456789abcdef", "invalid UUID format"},
      {"0123abcg-4567-89ef-0123-456789abcdef", "invalid UUID format"},   // not hex
      {"0123abcd-4567-89ef-0123-456789abcde ", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    const auto r = Uuid::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      // Printing gives lower case whatever the input's case, so the expected text is the input
      // lowered.
      EXPECT_EQ(r->to_string(), [&] {
        std::string lower = c.text;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
      }());
    } else {
      ASSERT_FALSE(r) << c.text;
      // The length is checked before the format, so the text in braces reports its 38 characters
      // and not the brace.
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      EXPECT_TRUE(is_invalid(r.error()));
    }
  }
  const auto upper = Uuid::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
  EXPECT_EQ(*upper, *Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef"));
  // Bytes follow the text from left to right: the first pair, 01, is byte 0 and the last pair, EF,
  // is byte 15.
  EXPECT_EQ(upper->bytes()[0], 0x01);
  EXPECT_EQ(upper->bytes()[15], 0xEF);
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random();
    // The high half of byte 6 is the version. It is the 13th hex digit, which two hyphens push to
    // index 14 of the text.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The variant bits 10 read as the number 2.
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(id).second);
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(*Uuid::parse(text), id);
  }
  const std::string id = new_id();
  ASSERT_TRUE(Uuid::parse(id));
  EXPECT_EQ(id, Uuid::parse(id)->to_string());  // already lower case
}

TEST(Uuid, NilAndOrder) {
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_FALSE(Uuid::random().is_nil());
  const Uuid a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const Uuid b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  const Uuid c = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  // Ids compare byte by byte from the first, so c, larger in byte 0, sorts after b although its
  // last byte is smaller.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  const std::set<Uuid> ordered = {c, a, b};
  EXPECT_EQ(*ordered.begin(), a);
}

}  // namespace
}  // namespace orbana
