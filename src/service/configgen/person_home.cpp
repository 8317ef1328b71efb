/*
 * Finds a person's Claude and OpenCode set-up from environment values and lays it under what a
 * role binds in a generation. carry_into links the login, merges the settings files with the
 * role's values on top, and copies instructions and folder entries the role has no version of.
 * bring_login and keep_session write into the role's lasting cli directory instead. stamp_text
 * describes the inputs carry_into uses, so the two must change together. An empty directory path
 * means that part of the set-up is absent, and the methods skip it.
 */
#include "service/configgen/person_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "base/json.h"
#include "service/configgen/private_file.h"
#include "service/configgen/role_home.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogin = ".credentials.json";
constexpr std::string_view kSettings = "settings.json";
constexpr std::string_view kClaudeInstructions = "CLAUDE.md";
constexpr std::string_view kOpenCodeInstructions = "AGENTS.md";
constexpr std::string_view kOpenCodeConfig = "opencode.json";
// The folders of the Claude CLI's home whose entries a role's bindings lay
// themselves over, name by name.
constexpr std::string_view kKinds[] = {"agents", "commands", "skills", "rules"};
// What the state file holds of the person's login.
constexpr std::string_view kLoginKeys[] = {"primaryApiKey", "oauthAccount", "customApiKeyResponses"};

// The JSON object in `path` (comments allowed, as both CLIs allow them):
// none when there is no file, an error when it holds anything else.
Result<std::optional<Json>> read_object(const std::string& path) {
  const auto text = read_text(path);
  if (!text) return std::optional<Json>();
  // Parsed without exceptions: malformed text gives a value that is not an object, so it ends in
  // the same error as a valid array would.
  Json j = Json::parse(*text, nullptr, false, true);
  if (!j.is_object()) return fail(ErrorKind::Invalid, path + " 不是 JSON 对象");
  return std::optional<Json>(std::move(j));
}

// For callers that need no reason: a missing file and one that holds no object both read as an
// empty object.
Json object_or_empty(const std::string& path) {
  auto j = read_object(path);
  return j && *j ? std::move(**j) : Json::object();
}

// Objects merge key by key and anything else is replaced whole, arrays included.
// {"env":{"A":1,"B":2}} under {"env":{"B":3}} gives {"env":{"A":1,"B":3}}, while a list in `over`
// drops the list in `base`.
void apply_over(Json& base, const Json& over) {
  for (const auto& [key, value] : over.items()) {
    auto at = base.find(key);
    if (at != base.end() && at->is_object() && value.is_object()) {
      apply_over(*at, value);
    } else {
      base[key] = value;
    }
  }
}

// Follows links, so a link to a regular file counts and a dangling one does not.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so a dangling link still occupies its name.
bool entry_here(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies `from` to `to` in `mode` (0600 unless said: it may hold a login).
bool copy_private(const std::string& from, const std::string& to, mode_t mode = 0600) {
  const auto text = read_text(from);
  if (!text) return false;
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  return write_with_mode(to, *text, mode);
}

std::string under(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Takes whatever a key held, null included, and keeps only text that is not empty.
void add_text(std::vector<std::string>& out, const Json& j) {
  if (j.is_string() && !j.get<std::string>().empty()) out.push_back(j.get<std::string>());
}

// The instructions list of an opencode.json, as text entries.
std::vector<std::string> instructions_of(const Json& doc) {
  std::vector<std::string> out;
  if (auto it = doc.find("instructions"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Matches anywhere in the name and in either case: refreshToken matches through TOKEN, expiresAt
// matches nothing. The test is broad, so a name like AUTHOR matches too, through AUTH.
bool secret_variable(std::string_view name) {
  std::string upper(name);
  // toupper is undefined for negative values, hence the unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "AUTH", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Null and empty values both count as unset. Paths are normalized as text only, without looking at
// the disk, so the results may name directories that do not exist.
PersonHome PersonHome::from_environment(const char* home, const char* config_dir, const char* xdg_config_home,
                                        const char* xdg_data_home, const char* xdg_state_home) {
  PersonHome out;
  const bool has_home = home != nullptr && *home != '\0';
  // The state file lies inside a configured directory but beside the default one: /srv/c gives
  // /srv/c/.claude.json, while home /home/u gives /home/u/.claude and /home/u/.claude.json.
  if (config_dir != nullptr && *config_dir != '\0') {
    out.dir = fs::path(config_dir).lexically_normal().string();
    out.state = out.dir + "/.claude.json";
  } else if (has_home) {
    const fs::path h = fs::path(home).lexically_normal();
    out.dir = (h / ".claude").string();
    out.state = (h / ".claude.json").string();
  }
  if (xdg_config_home != nullptr && *xdg_config_home != '\0') {
    out.opencode = (fs::path(xdg_config_home).lexically_normal() / "opencode").string();
  } else if (has_home) {
    out.opencode = (fs::path(home).lexically_normal() / ".config" / "opencode").string();
  }
  const auto xdg = [&](const char* given, const char* under_home) {
    if (given != nullptr && *given != '\0') return (fs::path(given).lexically_normal() / "opencode").string();
    return has_home ? (fs::path(home).lexically_normal() / under_home / "opencode").string() : std::string();
  };
  out.opencode_data = xdg(xdg_data_home, ".local/share");
  out.opencode_state = xdg(xdg_state_home, ".local/state");
  return out;
}

// A failure does not stop the rest: each reason is collected and the steps go on, so an error
// result can come with a generation that is partly filled.
Status PersonHome::carry_into(Generation& g, const std::string& cli) const {
  const std::string& generation = g.path;
  std::string failures;
  const auto failed = [&](const std::string& why) { failures += why + "; "; };

  if (!dir.empty()) {
    const std::string login = under(dir, kLogin);
    // A link, not a copy, so the generation follows the person's login as it changes. An entry
    // already under this name makes symlink fail and is reported.
    if (is_file(login) && ::symlink(login.c_str(), under(generation, kLogin).c_str()) != 0) {
      failed("无法链接登录信息 " + login);
    }
    const std::string target = under(generation, kSettings);
    const std::string mine = under(dir, kSettings);
    auto person = read_object(mine);
    auto bound = read_object(target);
    if (!person) failed(person.error().message());
    // A package's settings that are not an object stay as the package wrote
    // them: the CLI says what is wrong with them, not we.
    if (person && *person && bound) {
      // The person's settings are the base and the role's go on top, so the role wins on a shared
      // key. Without settings of the person's, the role's file is left untouched.
      Json merged = std::move(**person);
      if (*bound) apply_over(merged, **bound);
      // The merged file takes its mode from the person's, whose values it now holds.
      if (!write_with_mode(target, dump_json(merged), mode_of(mine, 0600))) failed("无法写入 " + target);
    }
  }

  // OpenCode's, before the person's Claude rules are copied into rules/:
  // what OpenCode is told to read is what the role binds.
  {
    const std::string target = under(generation, kOpenCodeConfig);
    std::string mine = opencode.empty() ? std::string() : under(opencode, kOpenCodeConfig);
    // The .jsonc file is read only when there is no opencode.json; the two are not merged.
    if (!mine.empty() && !is_file(mine)) mine = under(opencode, "opencode.jsonc");
    auto person = mine.empty() ? Result<std::optional<Json>>(std::optional<Json>()) : read_object(mine);
    auto bound = read_object(target);
    if (!person) failed(person.error().message());
    std::vector<std::string> rules;
    // OpenCode is given the role's Markdown rules as paths in its instructions list.
    for (const auto& name : RoleHome::entries_of(under(generation, "rules"))) {
      const std::string path = under(under(generation, "rules"), name);
      if (name.ends_with(".md") && is_file(path)) rules.push_back(path);
    }
    // If either file holds something other than an object, nothing is written; if there is nothing
    // to say, no file is made.
    if (person && bound && (*person || *bound || !rules.empty())) {
      Json merged = *person ? std::move(**person) : Json::object();
      // Taken before apply_over, which would replace the person's list with the role's. Person
      // a.md, role b.md and rule x.md end up in that order, the last as a path into the
      // generation.
      std::vector<std::string> instructions = instructions_of(merged);
      if (*bound) {
        for (auto& i : instructions_of(**bound)) instructions.push_back(std::move(i));
        apply_over(merged, **bound);
      }
      for (auto& r : rules) instructions.push_back(std::move(r));
      // Left alone when the list is empty, so no empty instructions key is added.
      if (!instructions.empty()) merged["instructions"] = to_json_array(instructions);
      if (!write_with_mode(target, dump_json(merged), mode_of(mine, 0644))) failed("无法写入 " + target);
    }
  }

  // The person's set-up is the role's to read, not to write: each entry is
  // a copy, so what the role's CLI writes under its name stays with the
  // role (RoleHome::adopt keeps it in cli/), and from then on the role
  // reads its own.
  const auto carry = [&](const std::string& from, const std::string& rel) {
    const std::string to = under(g.path, rel);
    if (entry_here(to)) return;  // what the role binds under the name wins
    if (entry_here(under(cli, rel))) {
      if (::symlink(RoleHome::cli_link_to(rel).c_str(), to.c_str()) != 0) failed("无法链接 " + under(cli, rel));
      return;
    }
    struct stat st {};
    // An entry the person does not have, or a dangling link, is no failure.
    if (::stat(from.c_str(), &st) != 0) return;
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) {
      failed("无法复制 " + from + ": " + ec.message());
      // A partial copy would otherwise pass for the whole entry. The message is built first
      // because this call reuses ec.
      fs::remove_all(to, ec);
      return;
    }
    // The signature is of the copy, taken before the role's CLI has used it.
    g.carried[rel] = entry_signature(to, false);
  };
  if (!dir.empty()) {
    carry(under(dir, kClaudeInstructions), std::string(kClaudeInstructions));
    for (const auto kind : kKinds) {
      const std::string from = under(dir, kind);
      std::set<std::string> names = RoleHome::entries_of(from);
      // Names found only in cli are added as well, or entries the role made itself would not be
      // linked. The set keeps a name found in both from being carried twice.
      for (const auto& name : RoleHome::entries_of(under(cli, kind))) names.insert(name);
      for (const auto& name : names) carry(under(from, name), std::string(kind) + "/" + name);
    }
  }
  if (!opencode.empty()) carry(under(opencode, kOpenCodeInstructions), std::string(kOpenCodeInstructions));
  if (failures.empty()) return {};
  // Cuts the last "; ", which each reason ends with.
  return fail(ErrorKind::Unavailable, failures.substr(0, failures.size() - 2));
}

void PersonHome::bring_login(const std::string& cli) const {
  if (dir.empty()) return;
  const std::string to = cli + "/.claude.json";
  // The first time, the whole state file is copied. After that the role's file is its own and only
  // the login keys are brought up to date.
  if (!entry_here(to)) {
    if (is_file(state)) copy_private(state, to);
    return;
  }
  auto role = read_object(to);
  if (!role || !*role) return;  // the CLI's own file as it left it: not ours to mend
  Json& mine = **role;
  const Json person = object_or_empty(state);
  bool changed = false;
  for (const auto key : kLoginKeys) {
    const std::string k(key);
    const auto theirs = person.find(k);
    const auto ours = mine.find(k);
    if (theirs != person.end()) {
      // Equal values do not count as a change, so a file already up to date is not rewritten.
      if (ours == mine.end() || *ours != *theirs) {
        mine[k] = *theirs;
        changed = true;
      }
    } else if (ours != mine.end()) {
      // A key the person no longer has leaves the role's file too, so a logout carries over.
      mine.erase(ours);
      changed = true;
    }
  }
  if (changed) write_with_mode(to, dump_json(mine), mode_of(to, 0600));
}

bool PersonHome::keep_session(const std::string& cli, std::string_view session_id) const {
  // The id becomes a file name, so one with a slash or a leading dot is refused; "../x" would
  // otherwise lead out of the project's folder.
  if (dir.empty() || session_id.empty() || session_id.find('/') != std::string_view::npos || session_id.starts_with(".")) {
    return false;
  }
  const std::string file = std::string(session_id) + ".jsonl";
  bool kept = false;
  std::error_code ec;
  // The id does not say which project it belongs to, so each project folder is tried. With no
  // projects directory, ec is set and the loop does not run.
  for (auto it = fs::directory_iterator(dir + "/projects", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string from = it->path().string() + "/" + file;
    const std::string to = cli + "/projects/" + it->path().filename().string() + "/" + file;
    struct stat st {};
    // A session the role already has is left as it is, since its CLI may have continued it.
    if (!is_file(from) || ::lstat(to.c_str(), &st) == 0) continue;
    // The copy stands before the || so that it runs even when an earlier one succeeded.
    kept = copy_private(from, to) || kept;
  }
  return kept;
}

// Two equal texts mean that, as far as this stamp sees, the set-up is unchanged. Placeholders for
// missing files keep a missing file apart from an empty one.
std::string PersonHome::stamp_text() const {
  std::string out;
  // Generations hold copies: an edit of any entry they copy is a change.
  const auto copied = [&](const std::string& path) { out += path + "=" + entry_signature(path, true) + "\n"; };
  if (!dir.empty()) {
    // Only the login's presence counts: the file is linked, so a refresh needs no new generation,
    // but a first login does, because carry_into links only a file that exists.
    out += dir + "\n" + (is_file(under(dir, kLogin)) ? "login" : "no login") + "\n";
    out += read_text(under(dir, kSettings)).value_or("<no settings>") + "\n";
    copied(under(dir, kClaudeInstructions));
    for (const auto kind : kKinds) copied(under(dir, kind));
  }
  if (!opencode.empty()) {
    copied(under(opencode, kOpenCodeInstructions));
    // Both files are included, because adding or removing opencode.json changes which one
    // carry_into reads.
    out += read_text(under(opencode, kOpenCodeConfig)).value_or("<no opencode.json>") + "\n";
    out += read_text(under(opencode, "opencode.jsonc")).value_or("<no opencode.jsonc>") + "\n";
  }
  return out;
}

std::vector<std::string> PersonHome::secrets() const {
  std::vector<std::string> out;
  if (!dir.empty()) {
    const Json login = object_or_empty(under(dir, kLogin));
    // Goes two levels down: in {"claudeAiOauth":{"accessToken":"a","expiresAt":5}} only "a" is
    // taken, since expiresAt does not match secret_variable.
    for (const auto& [name, account] : login.items()) {
      if (!account.is_object()) continue;
      for (const auto& [key, value] : account.items()) {
        if (secret_variable(key)) add_text(out, value);
      }
    }
    add_text(out, object_or_empty(state).value("primaryApiKey", Json()));
    const Json settings = object_or_empty(under(dir, kSettings));
    // The name decides here too, so an ordinary variable's value is not listed.
    if (auto env = settings.find("env"); env != settings.end() && env->is_object()) {
      for (const auto& [name, value] : env->items()) {
        if (secret_variable(name)) add_text(out, value);
      }
    }
  }
  if (!opencode.empty()) {
    // Both files are read, although carry_into uses only one of them: a key in the other is a
    // secret all the same.
    for (const auto* file : {"opencode.json", "opencode.jsonc"}) {
      const Json doc = object_or_empty(under(opencode, file));
      if (auto providers = doc.find("provider"); providers != doc.end() && providers->is_object()) {
        for (const auto& [name, provider] : providers->items()) {
          if (provider.is_object() && provider.contains("options") && provider["options"].is_object()) {
            add_text(out, provider["options"].value("apiKey", Json()));
          }
        }
      }
    }
  }
  return out;
}

// Paths are listed whether or not the files exist. They cover the files secrets() reads, and
// OpenCode's auth.json as well.
std::vector<std::string> PersonHome::secret_files() const {
  std::vector<std::string> out;
  if (!dir.empty()) {
    out.push_back(under(dir, kLogin));
    out.push_back(state);
    out.push_back(under(dir, kSettings));
  }
  if (!opencode.empty()) {
    out.push_back(under(opencode, "opencode.json"));
    out.push_back(under(opencode, "opencode.jsonc"));
  }
  if (!opencode_data.empty()) out.push_back(under(opencode_data, "auth.json"));
  return out;
}

}  // namespace orbana::configgen
