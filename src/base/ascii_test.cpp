#include "base/ascii.h"

#include <gtest/gtest.h>

namespace orbana {
namespace {

TEST(Ascii, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  // "É" (C3 89) and "Ä" (C3 84) stay as they are.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x84"), "\xC3\x89t\xC3\x84");
}

TEST(Ascii, EqualsIgnoringAsciiCase) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("Connection", "Connectio"));
  EXPECT_FALSE(iequals("close", "clos3"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII letters
}

}  // namespace
}  // namespace orbana
