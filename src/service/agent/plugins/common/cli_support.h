#pragma once
// What both agent CLI adapters share: the prompt text handed to the tool,
// the child's environment, and the masked command line we log for a person
// to paste into PowerShell. The mask of what the CLI writes back is in
// secret_mask.h.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/agent/adapter.h"
#include "service/agent/plugins/common/secret_mask.h"

namespace orbana::agent::cli {

// Each non-empty context layer in its tagged section ("<system>",
// "<conversation>", "<artifacts>", "<environment>": tag, line feed, text,
// line feed, closing tag, two line feeds), then always "<user>\n" + input +
// "\n</user>\n". Nothing is escaped or trimmed.
std::string build_prompt(const ExecutionRequest& req);

// Environment by name; ordered so logs and tests see a stable order.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// The server's own environment as the child inherits it: entries without
// "=" or starting with "=" are dropped, a later entry of a name replaces an
// earlier one, and our configuration overrides that carry secrets (dotted
// names such as DATABASE.MYSQL.PASSWORD or FEISHU.APP_SECRET) never reach a
// child. `envp` defaults to the process environment.
EnvMap inherited_environment(char** envp = nullptr);

// Sets `entry` ("NAME=value") in `env` by the same rules; an invalid entry
// is ignored.
void set_entry(EnvMap& env, std::string_view entry);

// "NAME=value" entries, sorted by name.
std::vector<std::string> to_entries(const EnvMap& env);

// A dotted configuration-override name of a secret key.
bool is_secret_override(std::string_view name);
// A variable whose value must not be logged: its name contains KEY, TOKEN,
// SECRET, PASSWORD or AUTH (in any letter case).
bool is_secret_name(std::string_view name);

// `text` in PowerShell single quotes, embedded quotes doubled.
std::string ps_quote(std::string_view text);

// `value` as a log may show it: masked whole when its name is a secret's
// (is_secret_name, secret_name), else with every part whose form is a
// secret's masked and the rest as it is.
std::string logged_env_value(std::string_view name, std::string_view value);

// "$env:NAME='value'" with the value as logged_env_value gives it.
std::string ps_env_assignment(std::string_view name, std::string_view value);

}  // namespace orbana::agent::cli
