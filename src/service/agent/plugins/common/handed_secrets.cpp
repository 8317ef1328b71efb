#include "service/agent/plugins/common/handed_secrets.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/dirs.h"

namespace orbana::agent::cli {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower(c) || upper(c) || digit(c); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// What tokens are written with: base64 (plain and for URLs) and the
// separators of known formats.
bool token_byte(char c) {
  return alnum(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '/' || c == '=' || c == '~';
}

// The words of a name: split at what is no letter or digit and where a
// lower-case letter meets an upper-case one ("x-api-key", "GH_PAT",
// "refreshToken", "APIKey"), upper-cased.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!alnum(c)) {
      flush();
      continue;
    }
    const char prev = i > 0 ? name[i - 1] : '\0';
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (upper(c) && (lower(prev) || (upper(prev) && lower(next)))) flush();
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  flush();
  return out;
}

bool uuid(std::string_view w) {
  if (w.size() != 36) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? w[i] != '-' : !hex(w[i])) return false;
  }
  return true;
}

bool number(std::string_view w) {
  if (w.empty()) return false;
  std::size_t digits = 0;
  for (char c : w) {
    if (digit(c)) {
      ++digits;
    } else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
      return false;
    }
  }
  return digits > 0;
}

bool path(std::string_view w) {
  return w.starts_with('/') || w.starts_with("~/") || w.starts_with("./") || w.starts_with("../");
}

// A value that names where the CLI finds the secret ("{env:ACME_KEY}",
// "${GITHUB_TOKEN}", "{file:~/.key}"): what it names is read on its own.
bool reference(std::string_view v) {
  return v.ends_with('}') && (v.starts_with("{env:") || v.starts_with("{file:") || v.starts_with("${"));
}

// Readable whatever the ground: nothing a key could be.
bool plain(std::string_view w) {
  return w.size() < SecretMask::kShortest || number(w) || w == "true" || w == "false" || w == "null" || path(w);
}

// A run of letters that reads as words: one case, a capital and lower
// case, or a few humps of camel case.
bool wordy_letters(std::string_view run) {
  std::size_t humps = 0;
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (upper(run[i]) != upper(run[i - 1])) ++humps;
  }
  return humps <= std::max<std::size_t>(2, run.size() / 6);
}

// A name made of words: each run between separators is letters that read
// as words, digits, or a short mix ("20x", "4o").
bool wordy(std::string_view w) {
  std::size_t i = 0;
  while (i < w.size()) {
    if (!alnum(w[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool letters = false, digits = false;
    for (; j < w.size() && alnum(w[j]); ++j) (digit(w[j]) ? digits : letters) = true;
    const std::string_view run = w.substr(i, j - i);
    if (letters && digits ? run.size() > 3 : letters && !wordy_letters(run)) return false;
    i = j;
  }
  return true;
}

constexpr std::string_view kPrefixes[] = {
    "sk-", "sk_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-",
    "xoxs-", "xapp-", "AKIA", "ASIA", "AIza", "ya29.", "eyJ", "hf_", "npm_", "pypi-", "rk_live_", "shpat_",
    "dop_v1_", "SG.",
};

bool known_prefix(std::string_view w) {
  for (const std::string_view p : kPrefixes) {
    if (!w.starts_with(p)) continue;
    const std::string_view rest = w.substr(p.size());
    if (rest.size() >= 8 && std::all_of(rest.begin(), rest.end(), token_byte)) return true;
  }
  return false;
}

// A run of 16 or more letters and digits that mixes them as random text
// does: letters and digits both, changing kind often.
bool random_run(std::string_view w) {
  std::size_t i = 0;
  while (i < w.size()) {
    std::size_t j = i, letters = 0, digits = 0, changes = 0;
    for (; j < w.size() && alnum(w[j]); ++j) {
      (digit(w[j]) ? digits : letters) += 1;
      if (j > i) {
        const auto kind = [](char c) { return digit(c) ? 0 : upper(c) ? 1 : 2; };
        if (kind(w[j]) != kind(w[j - 1])) ++changes;
      }
    }
    // Lower-case hex alone is a hash as often as a key (a commit, an id):
    // only a name or a place tells.
    const bool hashlike = std::all_of(w.begin() + i, w.begin() + j, [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
    if (j - i >= 16 && letters >= 2 && digits >= 2 && changes >= 4 && !hashlike) return true;
    i = j + 1;
  }
  return false;
}

bool separator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '(' ||
         c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '|' || c == '`';
}

std::vector<std::string_view> split(std::string_view text, bool (*sep)(char)) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Within a word that is no URL: "key=value", "Authorization:Bearer".
bool inner_separator(char c) { return c == ':' || c == '=' || c == '&' || c == '?'; }

// The longest secret looked for: longer than any key or token (a private
// key's text fits); what is longer is data (a pasted image in the state
// file's history), and a mask holds text back by its longest secret.
constexpr std::size_t kLongest = 8192;

void add(std::vector<std::string>& out, std::string_view s) {
  if (s.size() >= SecretMask::kShortest && s.size() <= kLongest) out.emplace_back(s);
}

// Whether a word (no blanks, no URL) is a secret on `ground`.
bool secret_word(std::string_view w, Ground ground) {
  if (plain(w)) return false;
  switch (ground) {
    case Ground::Name:
      return true;
    case Ground::Place:
      return !uuid(w) && (known_prefix(w) || !wordy(w));
    case Ground::Form:
      return !uuid(w) && (known_prefix(w) || random_run(w));
  }
  return false;
}

// The secrets a URL carries: its password (its user too, when named or of
// a secret's form), query values by name or form, path parts by form.
void url_secrets(std::string_view url, Ground ground, std::vector<std::string>& out) {
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) add(out, userinfo.substr(colon + 1));
    if (ground == Ground::Name || secret_word(user, Ground::Form)) add(out, user);
  }
  if (host_end == std::string_view::npos) return;
  rest = rest.substr(host_end);
  const auto query_at = rest.find('?');
  for (const auto part : split(rest.substr(0, query_at), [](char c) { return c == '/' || c == '#'; })) {
    if (secret_word(part, Ground::Form)) add(out, part);
  }
  if (query_at == std::string_view::npos) return;
  for (const auto pair : split(rest.substr(query_at + 1), [](char c) { return c == '&' || c == '#'; })) {
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = pair.substr(eq + 1);
    if (secret_word(value, secret_name(pair.substr(0, eq)) ? Ground::Name : Ground::Form)) add(out, value);
  }
}

Ground wider(Ground a, Ground b) {
  if (a == Ground::Name || b == Ground::Name) return Ground::Name;
  return a == Ground::Place || b == Ground::Place ? Ground::Place : Ground::Form;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the word after `word` is named by it: a scheme ("Bearer <token>")
// or a secret's name as a header or assignment writes it ("x-api-key: <key>").
bool names_next(std::string_view word) {
  if (same_word(word, "bearer") || same_word(word, "basic") || same_word(word, "token")) return true;
  if (!word.ends_with(':') && !word.ends_with('=')) return false;
  return secret_name(word.substr(0, word.size() - 1));
}

// The secret words of `text` on `ground`; whether any.
bool word_secrets(std::string_view text, Ground ground, std::vector<std::string>& out) {
  const std::size_t before = out.size();
  bool named = false;
  for (const auto word : split(text, separator)) {
    const Ground g = named ? wider(ground, Ground::Name) : ground;
    named = names_next(word);
    if (word.find("://") != std::string_view::npos) {
      url_secrets(word, g, out);
      continue;
    }
    // "key=value", "Bearer:tok": a named word is a secret whole; any other
    // is read by its pieces, each named only by the piece before it.
    const auto pieces = split(word, inner_separator);
    if ((g == Ground::Name || pieces.size() == 1) && secret_word(word, g)) add(out, word);
    if (pieces.size() < 2) continue;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const bool after_name = k > 0 && (secret_name(pieces[k - 1]) || names_next(pieces[k - 1]));
      const Ground pg = after_name ? Ground::Name : g == Ground::Name ? Ground::Place : g;
      if (secret_word(pieces[k], pg)) add(out, pieces[k]);
    }
  }
  return out.size() > before;
}

// A JSON document (comments allowed, as both CLIs allow them); null when
// it is none.
Json read_document(std::string_view text) { return Json::parse(text, nullptr, false, true); }

std::string get(const EnvMap& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// $<xdg> when set, else $HOME/<fallback>; empty when neither is.
std::string base_dir(const EnvMap& env, std::string_view xdg, std::string_view fallback) {
  if (std::string dir = get(env, xdg); !dir.empty()) return dir;
  const std::string home = get(env, "HOME");
  return home.empty() ? std::string() : home + "/" + std::string(fallback);
}

void walk(const Json& j, Ground ground, bool in_mcp, std::vector<std::string>& out) {
  if (j.is_string()) {
    secrets_of(j.get_ref<const std::string&>(), ground, out);
  } else if (j.is_array()) {
    for (const auto& item : j) walk(item, ground, in_mcp, out);
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      Ground below = ground;
      if (key == "headers" || (in_mcp && (key == "env" || key == "environment"))) below = wider(below, Ground::Place);
      if (secret_name(key)) below = Ground::Name;
      walk(value, below, in_mcp || key == "mcpServers" || key == "mcp", out);
    }
  }
}

}  // namespace

bool secret_name(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "KEY",    "KEYS",     "APIKEY",     "TOKEN",      "TOKENS",        "SECRET", "SECRETS",
      "PASSWORD", "PASSWD", "PASS",       "PASSPHRASE", "AUTH",          "AUTHORIZATION",
      "CREDENTIAL", "CREDENTIALS", "PAT", "BEARER",     "COOKIE",        "SIGNATURE",
  };
  for (const auto& w : name_words(name)) {
    if (std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords)) return true;
  }
  return false;
}

bool secret_form(std::string_view word) { return secret_word(word, Ground::Form); }

void secrets_of(std::string_view value, Ground ground, std::vector<std::string>& out) {
  if (value.size() < SecretMask::kShortest || reference(value)) return;
  const bool some = word_secrets(value, ground, out);
  // Several words: the whole too, when it holds a secret or is named so,
  // so a header repeated whole or its token alone is masked either way.
  if (std::none_of(value.begin(), value.end(), separator)) return;
  if (some || (ground == Ground::Name && value.find("://") == std::string_view::npos && !path(value))) {
    add(out, value);
  }
}

void secrets_in_json(const Json& doc, Ground ground, std::vector<std::string>& out) { walk(doc, ground, false, out); }

HandedFiles handed_files(const EnvMap& env) {
  HandedFiles f;
  const std::string home = get(env, "HOME");
  if (const std::string claude = get(env, "CLAUDE_CONFIG_DIR"); !claude.empty()) {
    f.logins.push_back(claude + "/.credentials.json");
    f.configs.push_back(claude + "/.claude.json");
    f.configs.push_back(claude + "/settings.json");
  } else if (!home.empty()) {
    f.logins.push_back(home + "/.claude/.credentials.json");
    f.configs.push_back(home + "/.claude.json");
    f.configs.push_back(home + "/.claude/settings.json");
  }
  std::vector<std::string> opencode_dirs;
  if (std::string dir = get(env, "OPENCODE_CONFIG_DIR"); !dir.empty()) opencode_dirs.push_back(std::move(dir));
  if (std::string dir = base_dir(env, "XDG_CONFIG_HOME", ".config"); !dir.empty()) {
    opencode_dirs.push_back(dir + "/opencode");
  }
  for (const auto& dir : opencode_dirs) {
    for (const char* name : {"/opencode.json", "/opencode.jsonc"}) f.configs.push_back(dir + name);
  }
  if (std::string file = get(env, "OPENCODE_CONFIG"); !file.empty()) f.configs.push_back(std::move(file));
  if (const std::string data = base_dir(env, "XDG_DATA_HOME", ".local/share"); !data.empty()) {
    f.logins.push_back(data + "/opencode/auth.json");
  }
  return f;
}

namespace {

// The secrets of the file at `path` on `ground`: a JSON document's by its
// keys, any other text's by its words.
void file_secrets(const std::string& path, Ground ground, std::vector<std::string>& out) {
  const auto text = platform::read_file(path);
  if (!text) return;
  const Json doc = read_document(*text);
  if (doc.is_discarded()) {
    secrets_of(*text, ground, out);
  } else {
    secrets_in_json(doc, ground, out);
  }
}

void each_once(std::vector<std::string>& out) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

std::vector<std::string> handed_secrets(const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    const Ground ground = secret_name(name) ? Ground::Name : Ground::Form;
    // A document handed whole (OPENCODE_CONFIG_CONTENT): its keys decide.
    if (value.starts_with('{')) {
      if (const Json doc = read_document(value); doc.is_object()) {
        secrets_in_json(doc, ground, out);
        continue;
      }
    }
    secrets_of(value, ground, out);
  }
  const HandedFiles files = handed_files(env);
  for (const auto& path : files.logins) file_secrets(path, Ground::Place, out);
  for (const auto& path : files.configs) file_secrets(path, Ground::Form, out);
  each_once(out);
  return out;
}

std::vector<std::string> login_secrets(const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& path : handed_files(env).logins) file_secrets(path, Ground::Place, out);
  each_once(out);
  return out;
}

}  // namespace orbana::agent::cli
