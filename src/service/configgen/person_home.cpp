#include "service/configgen/person_home.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogin = ".credentials.json";
constexpr std::string_view kSettings = "settings.json";

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON object in `path`: none when there is no file, an error when it
// holds anything else.
Result<std::optional<Json>> read_object(const std::string& path) {
  const auto text = read_text(path);
  if (!text) return std::optional<Json>();
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return fail(ErrorKind::Invalid, path + " 不是 JSON 对象");
  return std::optional<Json>(std::move(j));
}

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

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` to `to` (made 0600: it may hold a login) through a
// temporary name, so a reader never sees half a file; false when it could
// not.
bool copy_private(const std::string& from, const std::string& to) {
  const auto text = read_text(from);
  if (!text) return false;
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  const std::string tmp = to + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    ::chmod(tmp.c_str(), 0600);
    out << *text;
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), to.c_str()) == 0;
}

}  // namespace

PersonHome PersonHome::from_environment(const char* home, const char* config_dir) {
  if (config_dir != nullptr && *config_dir != '\0') {
    const std::string dir = fs::path(config_dir).lexically_normal().string();
    return {dir, dir + "/.claude.json"};
  }
  if (home == nullptr || *home == '\0') return {};
  const fs::path h = fs::path(home).lexically_normal();
  return {(h / ".claude").string(), (h / ".claude.json").string()};
}

Status PersonHome::carry_into(const std::string& generation) const {
  if (empty()) return {};
  std::string failures;
  const std::string login = dir + "/" + std::string(kLogin);
  if (is_file(login) && ::symlink(login.c_str(), (generation + "/" + std::string(kLogin)).c_str()) != 0) {
    failures += "无法链接登录信息 " + login + "; ";
  }
  const std::string target = generation + "/" + std::string(kSettings);
  auto person = read_object(dir + "/" + std::string(kSettings));
  auto bound = read_object(target);
  if (!person) failures += person.error().message() + "; ";
  // A package's settings that are not an object stay as the package wrote
  // them: the CLI says what is wrong with them, not we.
  if (person && *person && bound) {
    Json merged = std::move(**person);
    if (*bound) apply_over(merged, **bound);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << dump_json(merged);
    if (!out.flush()) failures += "无法写入 " + target + "; ";
  }
  if (failures.empty()) return {};
  return fail(ErrorKind::Unavailable, failures.substr(0, failures.size() - 2));
}

void PersonHome::seed_state(const std::string& cli) const {
  if (empty()) return;
  const std::string to = cli + "/.claude.json";
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 || !is_file(state)) return;
  copy_private(state, to);
}

bool PersonHome::keep_session(const std::string& cli, std::string_view session_id) const {
  if (empty() || session_id.empty() || session_id.find('/') != std::string_view::npos || session_id.starts_with(".")) {
    return false;
  }
  const std::string file = std::string(session_id) + ".jsonl";
  bool kept = false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir + "/projects", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string from = it->path().string() + "/" + file;
    const std::string to = cli + "/projects/" + it->path().filename().string() + "/" + file;
    struct stat st {};
    if (!is_file(from) || ::lstat(to.c_str(), &st) == 0) continue;
    kept = copy_private(from, to) || kept;
  }
  return kept;
}

std::string PersonHome::stamp_text() const {
  if (empty()) return {};
  const std::string login = is_file(dir + "/" + std::string(kLogin)) ? "login" : "no login";
  return dir + "\n" + login + "\n" + read_text(dir + "/" + std::string(kSettings)).value_or("<no settings>");
}

}  // namespace orbana::configgen
