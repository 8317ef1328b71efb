#pragma once
// Which of the shell's plug-in commands ("plugin:<plugin>|<command>") the
// page may call. Every grant is for the window "main" and for pages served
// from the embedded origin; nothing else is granted. The installer's own
// commands are not held to this set.
//
//   if (auto refused = check_plugin_call(key, label, local)) reject(*refused);

#include <optional>
#include <string>
#include <string_view>

namespace orbana::installer::shell {

// True for the 70 granted command keys.
bool is_granted(std::string_view key);

// nullopt when the call may run; else the refusal text naming the command.
std::optional<std::string> check_plugin_call(std::string_view key, std::string_view window_label, bool local_origin);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace orbana::installer::shell
