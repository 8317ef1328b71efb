#include "http/message.h"

#include <gtest/gtest.h>

namespace orbana::http {
namespace {

TEST(EscapePathTest, EscapesWhatAPathCannotHoldAndDecodesBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"/assets/index-3f.js", "/assets/index-3f.js"},
      {"/a b/c", "/a%20b/c"},
      {"/100%/x", "/100%25/x"},
      {"/q?x=1#frag", "/q%3Fx=1%23frag"},
      {"/\xE9\x97\xAE", "/%E9%97%AE"},
      {std::string_view("/nul\0x", 6), "/nul%00x"},
      {"/line\r\nX-Evil: 1", "/line%0D%0AX-Evil:%201"},
      {"/keep-._~!$&'()*+,;=:@", "/keep-._~!$&'()*+,;=:@"},
  };
  for (const auto& [decoded, want] : cases) {
    EXPECT_EQ(escape_path(decoded), want);
    EXPECT_EQ(percent_decode(want), std::string(decoded));
  }
}

}  // namespace
}  // namespace orbana::http
