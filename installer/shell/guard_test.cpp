/*
 * Checks the guard's answers through its public functions, with tables of accepted and refused
 * inputs. The tests share no state and can run in any order.
 */
#include "guard.h"

#include <gtest/gtest.h>

namespace orbana::installer::shell {
namespace {

TEST(GuardTest, GrantsHoldForTheMainWindowOfTheLocalPageOnly) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  };
  // The rows after the granted ones each break one condition: first the label, then the origin,
  // then the key. "plugin:Event|listen" shows that keys are compared with case.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:store|values", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|set_position", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:tray|new", "main", true, false},
      {"plugin:webview|print", "main", true, false},
      {"plugin:single-instance|x", "main", true, false},
      {"plugin:Event|listen", "main", true, false},
  };
  for (const auto& c : cases) {
    auto refused = check_plugin_call(c.key, c.label, c.local);
    // No value means the call may run, hence the negation; the key and label are printed to
    // identify a failing row.
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.key << " " << c.label;
  }
  // Pins the exact refusal wording, with the prefix removed and the bar turned into a dot.
  EXPECT_EQ(*check_plugin_call("plugin:window|set_title", "main", true), "window.set_title not allowed. Command not found");
}

TEST(GuardTest, OpenerScopeAllowsWebAndMailAddressesOnly) {
  for (const char* url : {"https://example.org/x", "http://localhost:26305", "mailto:a@b.c", "tel:+100"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  // "https:/x" is one slash short of its pattern, and the empty string fails because each pattern
  // begins with literal characters that must be matched.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "orbana://localhost/", "https:/x", ""}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace orbana::installer::shell
