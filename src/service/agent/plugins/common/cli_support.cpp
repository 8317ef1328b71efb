/*
 * Builds the text and environment a child gets, and the form in which an environment value may be
 * logged. The environment travels as a map: inherited_environment fills it through set_entry,
 * callers may change it by the same function, and to_entries flattens it again for the spawn. Two
 * name tests with different jobs guard it: one decides what is removed from the map, the other
 * only what is masked in a log.
 */
#include "service/agent/plugins/common/cli_support.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "service/agent/plugins/common/handed_secrets.h"
#include "service/agent/plugins/common/secret_mask.h"

extern char** environ;

namespace orbana::agent::cli {

namespace {

bool contains_upper(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  std::string upper(haystack);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char holding a non-ASCII byte can be.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return upper.find(n) != std::string::npos; });
}

void add_section(std::string& out, std::string_view tag, std::string_view text) {
  if (text.empty()) return;
  out.append("<").append(tag).append(">\n").append(text).append("\n</").append(tag).append(">\n\n");
}

}  // namespace

std::string build_prompt(const ExecutionRequest& req) {
  std::string out;
  if (req.context) {
    const ContextLayers& c = *req.context;
    // 128 is exactly the markup when all four layers are present: a section adds twice its tag's
    // length plus 9, so 21 + 33 + 27 + 31 = 112, and the user section adds 16.
    out.reserve(c.layer0.size() + c.layer1.size() + c.layer2.size() + c.layer3.size() + req.input.size() + 128);
    add_section(out, "system", c.layer0);
    add_section(out, "conversation", c.layer1);
    add_section(out, "artifacts", c.layer2);
    add_section(out, "environment", c.layer3);
  }
  out.append("<user>\n").append(req.input).append("\n</user>\n");
  return out;
}

bool is_secret_override(std::string_view name) {
  // The dot is what keeps ordinary tool variables: ANTHROPIC_API_KEY has none and reaches the
  // child, though is_secret_name still masks it in logs.
  return name.find('.') != std::string_view::npos && contains_upper(name, {"PASSWORD", "SECRET", "TOKEN", "KEY"});
}

bool is_secret_name(std::string_view name) {
  return contains_upper(name, {"KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH"});
}

void set_entry(EnvMap& env, std::string_view entry) {
  const auto eq = entry.find('=');
  // Only the first "=" splits the entry, so "WITH=equals=inside" gives the value "equals=inside",
  // and "EMPTY=" is kept with an empty value.
  if (eq == std::string_view::npos || eq == 0) return;
  std::string_view name = entry.substr(0, eq);
  auto it = env.find(name);
  if (it == env.end()) {
    env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
  } else {
    it->second = std::string(entry.substr(eq + 1));
  }
}

EnvMap inherited_environment(char** envp) {
  EnvMap env;
  for (char** e = envp != nullptr ? envp : environ; e != nullptr && *e != nullptr; ++e) set_entry(env, *e);
  std::erase_if(env, [](const auto& kv) { return is_secret_override(kv.first); });
  return env;
}

std::vector<std::string> to_entries(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // The quote was already appended once, so this doubles it: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string logged_env_value(std::string_view name, std::string_view value) {
  if (is_secret_name(name) || secret_name(name)) return mask_secret(value);
  // A variable whose name says nothing may still carry one (a bearer token
  // in a list of headers): what its form gives away is masked in place.
  std::vector<std::string> found;
  secrets_of(value, Ground::Form, found);
  if (found.empty()) return std::string(value);
  // These views point into the strings of found, so found must stay unchanged until the masking is
  // done.
  const std::vector<std::string_view> secrets(found.begin(), found.end());
  return SecretMask(secrets).masked(value).value_or(std::string(value));
}

std::string ps_env_assignment(std::string_view name, std::string_view value) {
  return "$env:" + std::string(name) + "=" + ps_quote(logged_env_value(name, value));
}

}  // namespace orbana::agent::cli
