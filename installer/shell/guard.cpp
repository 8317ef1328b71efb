/*
 * Decides by exact table lookup and a small wildcard matcher whether a plug-in command may run and
 * whether a URL may be opened. A plug-in call must pass three tests together: local origin, a
 * listed key and the window label; failing one of them yields a refusal text built from the key.
 * URLs go through the same matcher against four scheme patterns. Nothing here keeps state between
 * calls, and what is not listed is refused.
 */
#include "guard.h"

#include <algorithm>
#include <array>

namespace orbana::installer::shell {

namespace {

// The size must equal the number of entries: one entry too many fails to compile, while one too
// few leaves an empty view at the end, and an empty key would then count as granted.
constexpr std::array<std::string_view, 70> kGranted = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // window
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|maximize", "plugin:window|minimize",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // process
    "plugin:process|exit", "plugin:process|restart",
    // store
    "plugin:store|clear", "plugin:store|delete", "plugin:store|entries", "plugin:store|get", "plugin:store|get_store",
    "plugin:store|has", "plugin:store|keys", "plugin:store|length", "plugin:store|load", "plugin:store|reload",
    "plugin:store|reset", "plugin:store|save", "plugin:store|set", "plugin:store|values",
};

// "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers the last '*' seen and mark the text position where its run currently ends, so a
  // mismatch can be retried without recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' swallow one more character and retries from there. With "*ab" on "aab",
      // the 'b' fails at index 1, mark becomes 1, and the second try matches to the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool is_granted(std::string_view key) {
  return std::find(kGranted.begin(), kGranted.end(), key) != kGranted.end();
}

std::optional<std::string> check_plugin_call(std::string_view key, std::string_view window_label, bool local_origin) {
  if (local_origin && is_granted(key) && glob_match("main", window_label)) return std::nullopt;
  // "plugin:window|set_title" loses its 7-character prefix and becomes "window.set_title"; a key
  // without the prefix is kept whole.
  std::string name(key.substr(key.starts_with("plugin:") ? 7 : 0));
  if (auto bar = name.find('|'); bar != std::string::npos) name[bar] = '.';
  return name + " not allowed. Command not found";
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace orbana::installer::shell
