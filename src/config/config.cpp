/*
 * Loads the server's configuration from a YAML file into a Config. The file is parsed to a node
 * tree, and a Decoder walks the visit() tables, taking each scalar from the environment, the file
 * or a registered default and converting it loosely to the field's type. Defaults for empty or
 * zero values follow, and validation comes last because it relies on them. The first error stops
 * the decoding and is returned with the key's full name. Other defaults are applied by getters at
 * the time of reading, so the record keeps what was configured.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/duration.h"

namespace orbana::config {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMiB = 1024 * 1024;

// The reporter's defaults serve twice: as registered defaults of the keys,
// and again where the file sets a key empty or zero.
constexpr std::string_view kReporterInterval = "30m";
// The key table takes defaults as text while ApplyDefaults needs the number, so this value is
// written twice and the two must agree.
constexpr std::string_view kReporterRetryTimes = "3";
constexpr std::int64_t kReporterRetryTimesValue = 3;
constexpr std::string_view kReporterRetryInterval = "1m";

// Turns a limit in MiB into bytes. Zero and negative limits mean the fallback: upload_limit(0, 5)
// gives 5 * 1048576 = 5242880.
std::int64_t upload_limit(std::int64_t mib, std::int64_t fallback_mib) {
  if (mib <= 0) return fallback_mib * kMiB;
  // A limit too large to count in bytes is no limit at all, not a wrapped one.
  if (mib > std::numeric_limits<std::int64_t>::max() / kMiB) return std::numeric_limits<std::int64_t>::max();
  // The check above keeps this product within 64 bits.
  return mib * kMiB;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors and section defaults

std::string DataConfig::GetLogsPath() const { return base_path.empty() ? std::string() : base_path + "/logs"; }

// Zero stands for "not set", so a 0 written in the file is replaced too: max_idle_conns: 0 ends up
// as 5. Negative numbers are left as they are.
void MySQLConfig::ApplyDefaults() {
  if (port == 0) port = 3306;
  if (charset.empty()) charset = "utf8mb4";
  if (max_open_conns == 0) max_open_conns = 10;
  if (max_idle_conns == 0) max_idle_conns = 5;
  if (conn_max_lifetime == 0) conn_max_lifetime = 300;
}

void DatabaseConfig::ApplyDefaults() {
  if (type.empty()) type = "sqlite";
  // Filled in whatever the type is, so the MySQL section holds usable values even when the
  // database is SQLite.
  mysql.ApplyDefaults();
}

// The fallback repeats the registered default of skill.upload_max_size. That default covers a key
// left out, this one a key set to zero or less; change them together.
std::int64_t SkillConfig::GetUploadMaxSize() const { return upload_limit(upload_max_size, 5); }
std::string SkillConfig::GetRegistryWebPrefix() const {
  return registry_web_prefix.empty() ? "https://github.com/" : registry_web_prefix;
}
std::string SkillConfig::GetRegistryAPIBase() const {
  return registry_api_base.empty() ? "https://api.github.com" : registry_api_base;
}
std::string SkillConfig::GetRegistryDownloadHost() const {
  return registry_download_host.empty() ? "raw.githubusercontent.com" : registry_download_host;
}
// A configured list replaces the built-in hosts and does not add to them.
std::vector<std::string> SkillConfig::GetRepoImportHosts() const {
  return repo_import_hosts.empty() ? std::vector<std::string>{"github.com", "gitee.com"} : repo_import_hosts;
}
std::int64_t SubagentConfig::GetUploadMaxSize() const { return upload_limit(upload_max_size, 2); }
std::int64_t CommandConfig::GetUploadMaxSize() const { return upload_limit(upload_max_size, 2); }
std::int64_t RuleConfig::GetUploadMaxSize() const { return upload_limit(upload_max_size, 2); }

void FeishuAppConfig::ApplyDefaults() {
  if (lark_cli_path.empty()) lark_cli_path = "lark-cli";
  if (event_mode.empty()) event_mode = "listener";
}

// Runs once per list entry, after decoding. Entries have no registered defaults, so this is where
// their unset limits get values.
void IMPlatformConfig::ApplyDefaults() {
  if (rate_limit_max == 0) rate_limit_max = 20;
  if (rate_limit_window == nanoseconds::zero()) rate_limit_window = std::chrono::seconds(60);
  if (max_retries == 0) max_retries = 3;
  // The qualified name is needed: a plain ApplyDefaults() here would call this method again
  // without end. Entries of another type keep their Feishu fields as given.
  if (type == "feishu") FeishuAppConfig::ApplyDefaults();
}

void ReporterConfig::ApplyDefaults() {
  if (interval.empty()) interval = kReporterInterval;
  if (retry_times == 0) retry_times = kReporterRetryTimesValue;
  if (retry_interval.empty()) retry_interval = kReporterRetryInterval;
}

// The interval is kept as text and Load does not check it. Text that does not parse therefore
// gives 30 minutes here instead of an error at start.
nanoseconds ReporterConfig::GetInterval() const {
  auto d = parse_duration(interval);
  return d ? *d : std::chrono::minutes(30);
}

nanoseconds ReporterConfig::GetRetryInterval() const {
  auto d = parse_duration(retry_interval);
  return d ? *d : std::chrono::minutes(1);
}

void TeamPackageSyncConfig::ApplyDefaults() {
  if (temp_dir.empty()) temp_dir = "temp";
}

std::string Config::GetSkillStoragePath() const { return agent_assets.GetBasePath() + "/skills"; }
std::string Config::GetSubagentStoragePath() const { return agent_assets.GetBasePath() + "/subagents"; }
std::string Config::GetCommandStoragePath() const { return agent_assets.GetBasePath() + "/commands"; }
std::string Config::GetRuleStoragePath() const { return agent_assets.GetBasePath() + "/rules"; }
std::string Config::GetSettingsStoragePath() const { return agent_assets.GetBasePath() + "/settings"; }

namespace {

// `relative` under the data folder. An empty base must not turn it into a
// path at the file-system root.
std::string under_data(const std::string& base, std::string_view relative) {
  // With no base the result stays relative, so it is resolved against the working folder.
  if (base.empty()) return std::string(relative);
  if (base.back() == '/') return base + std::string(relative);
  return base + "/" + std::string(relative);
}

}  // namespace

// With data.base_path "/srv/data" and no explicit file this gives "/srv/data/configs/secret.key".
// check_im_work_root uses the same result to keep chat agents out of that folder.
std::string Config::GetSecretKeyFile() const {
  if (!security.secret_key_file.empty()) return security.secret_key_file;
  return under_data(data.base_path, "configs/secret.key");
}

// The default lies inside the data folder, which check_im_work_root allows for an explicit folder
// as well.
std::string Config::GetIMWorkDir() const {
  if (!im.work_dir.empty()) return im.work_dir;
  return under_data(data.base_path, "im-workspaces");
}

// ---------------------------------------------------------------------------
// Loose scalar conversions

namespace {

// A scalar as the YAML core schema reads it: quoted text is always text, a
// plain scalar may be a boolean or a number. The original text is kept so a
// number given for a text key stays exactly as written.
enum class ScalarKind { Text, Bool, Int, Float };

// `kind` promises that `text` parses as that kind: the converters below dereference parse_int and
// parse_float for Int and Float without checking. Build one through resolve_plain or scalar_of.
struct Scalar {
  ScalarKind kind = ScalarKind::Text;
  std::string text;
};

// Changes ASCII letters and nothing else, whatever the locale, so the names of environment
// variables do not depend on it.
std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Decimal, or 0x / 0o / 0b prefixed, with an optional sign; nothing else.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // More than two characters are required so that a bare "0x" is not taken for a prefix; its "x"
  // then fails as a digit. A leading zero alone does not mean octal: "010" is 10.
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // A negative number may reach 2^63 in magnitude, a positive one 2^63 - 1. Working unsigned lets
  // both be held before the sign is applied.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Letters were accepted above for any base; this refuses "1a" in decimal and "0b12" in binary.
    if (digit >= base) return std::nullopt;
    // Tests for overflow before multiplying. At 922337203685477580 a next digit 7 gives (limit -
    // 7) / 10 = 922337203685477580 and passes; a digit 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The smallest value has no positive counterpart in 64 bits, so negating it as below would
  // overflow.
  if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// The YAML core schema's float forms: [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?,
// infinities and NaN.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity is compared without its sign and NaN with it, so "-.inf" is a number while "-.nan"
  // stays text.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // Moves `i` past a run of digits and returns how many there were, so that the callers can tell a
  // missing part from a present one.
  const auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  std::size_t i = 0;
  const std::size_t whole = digits(i);
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits(i);
    // ".5" and "1." each have digits on one side and pass; a lone "." is not a number.
    if (whole == 0 && fraction == 0) return std::nullopt;
  } else if (whole == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent needs digits, so "1e" and "1e+" are text.
    if (digits(i) == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // from_chars takes neither a leading '+' nor, in some forms, a bare "1."; the
  // syntax is already checked, so feed it the sign-less body.
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    // "1." : from_chars stops before the point; the value is the whole part.
    std::string trimmed(body);
    if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
    const auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (r.ec != std::errc()) return std::nullopt;
  }
  return negative ? -value : value;
}

// These six spellings are the only plain booleans. "yes", "no", "on" and "off" stay text, and
// to_bool refuses them.
bool is_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Int is tried before Float because a decimal integer also fits the float syntax. "30" becomes
// Int, "1e3" Float and "30s" Text.
Scalar resolve_plain(std::string text) {
  ScalarKind kind = ScalarKind::Text;
  if (is_bool_text(text)) {
    kind = ScalarKind::Bool;
  } else if (parse_int(text)) {
    kind = ScalarKind::Int;
  } else if (parse_float(text)) {
    kind = ScalarKind::Float;
  }
  return Scalar{kind, std::move(text)};
}

// yaml-cpp tags a quoted scalar "!", and an explicit !!str arrives as the long tag. Either way the
// text is not examined, so "26305" in quotes is Text and 26305 without them is Int.
Scalar scalar_of(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Scalar{ScalarKind::Text, node.Scalar()};
  return resolve_plain(node.Scalar());
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

tl::unexpected<Error> cannot_parse(const std::string& name, std::string_view as, std::string_view text) {
  return fail(ErrorKind::Invalid, "cannot parse '" + name + "' as " + std::string(as) + ": " + quoted(text));
}

// Expects a scalar of kind Float, for which parse_float has a value. An integer too large for
// parse_int also arrives here: 9223372036854775808 resolves to Float, equals 2^63 and is refused.
Result<std::int64_t> float_to_int(const std::string& name, const Scalar& v) {
  const double d = *parse_float(v.text);
  // 2^63 is exact in double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The two bounds differ on purpose: -2^63 fits in 64 bits and 2^63 does not. The test must
  // precede the cast, which is undefined for values out of range.
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return cannot_parse(name, "int", v.text);
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

Result<std::int64_t> to_int(const std::string& name, const Scalar& v) {
  switch (v.kind) {
    case ScalarKind::Int: return *parse_int(v.text);
    case ScalarKind::Float: return float_to_int(name, v);
    // The first letter decides, since resolve_plain gives kind Bool to no other spellings than
    // those of true and false.
    case ScalarKind::Bool: return v.text[0] == 't' || v.text[0] == 'T' ? 1 : 0;
    case ScalarKind::Text:
      if (v.text.empty()) return 0;
      // Lets a quoted number through. Fractions are not retried here: a plain 1.5 becomes 1, but
      // "1.5" in quotes is an error.
      if (auto i = parse_int(v.text)) return *i;
      return cannot_parse(name, "int", v.text);
  }
  return cannot_parse(name, "int", v.text);
}

Result<bool> to_bool(const std::string& name, const Scalar& v) {
  switch (v.kind) {
    case ScalarKind::Bool: return v.text[0] == 't' || v.text[0] == 'T';
    // Any number other than zero is true, so 2 and -1 count as true.
    case ScalarKind::Int: return *parse_int(v.text) != 0;
    case ScalarKind::Float: return *parse_float(v.text) != 0;
    case ScalarKind::Text: {
      // Text comes here when it was quoted or is a short form such as t. Empty text is false; a
      // word on neither list is an error and not false.
      static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::array<std::string_view, 7> kFalse{"", "0", "f", "F", "FALSE", "false", "False"};
      for (auto t : kTrue) {
        if (v.text == t) return true;
      }
      for (auto f : kFalse) {
        if (v.text == f) return false;
      }
      return cannot_parse(name, "bool", v.text);
    }
  }
  return cannot_parse(name, "bool", v.text);
}

// Text is a duration text; a bare number counts nanoseconds.
Result<nanoseconds> to_duration(const std::string& name, const Scalar& v) {
  // A plain 30s is Text and gives 30 seconds, but a plain 30 is Int and gives 30 nanoseconds, so
  // the unit matters in the file.
  if (v.kind == ScalarKind::Text) {
    auto d = parse_duration(v.text);
    if (!d) return fail(ErrorKind::Invalid, "error decoding '" + name + "': " + d.error().message());
    return *d;
  }
  auto n = to_int(name, v);
  if (!n) return tl::unexpected(n.error());
  return nanoseconds(*n);
}

// ---------------------------------------------------------------------------
// Decoding the file into the record

std::string_view shape_of(const YAML::Node& node) {
  if (node.IsMap()) return "a map";
  if (node.IsSequence()) return "a list";
  return "a single value";
}

// Never shows the offending value: it may be a secret.
Error wrong_shape(const std::string& name, std::string_view expected, const YAML::Node& got) {
  return Error(ErrorKind::Invalid,
               "'" + name + "' expected " + std::string(expected) + ", got " + std::string(shape_of(got)));
}

// Finds `key` in a mapping without regard to letter case; when the file
// spells a key more than once, the last one wins.
std::optional<YAML::Node> child(const YAML::Node& map, std::string_view key) {
  // A section that is null or absent simply has no children, which lets the callers go on to the
  // defaults.
  if (!map.IsMap()) return std::nullopt;
  std::optional<YAML::Node> found;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // emplace, never assign: assigning a YAML::Node writes through to the
    // node it refers to instead of rebinding.
    if (it->first.IsScalar() && iequals(it->first.Scalar(), key)) found.emplace(it->second);
  }
  return found;
}

// Splits at commas, trims spaces and tabs and drops empty items: "a, ,b" gives a and b. A comma
// cannot be part of an item here; such a value needs a YAML list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without a further comma, `item` was the whole rest and the work is done.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The key table: each section lists its keys once, and the decoder walks it.
// A key given a third value has that registered default: it fills the key
// when neither the file nor the environment does, and opens the key to an
// environment override even when the file leaves it out.
template <class V> void visit(V& v, ServerConfig& c) {
  // Registered defaults are written as text and pass through the same conversion as a plain value
  // in the file, so one that does not convert fails the load.
  v.field("port", c.port, "26305");
  v.field("mode", c.mode, "debug");
  v.field("host", c.host, "127.0.0.1");
  v.field("allowed_origins", c.allowed_origins);
  v.field("allowed_hosts", c.allowed_hosts);
}
template <class V> void visit(V& v, DataConfig& c) { v.field("base_path", c.base_path); }
template <class V> void visit(V& v, MySQLConfig& c) {
  v.field("host", c.host);
  // No registered default here: a port left out keeps its initial value through decoding, and
  // ApplyDefaults turns 0 into 3306 afterwards.
  v.field("port", c.port);
  v.field("database", c.database);
  v.field("username", c.username);
  // Without a registered default the variable DATABASE.MYSQL.PASSWORD is looked at only where the
  // file names the key. A bare "password:" with no value is enough to open it.
  v.field("password", c.password);
  v.field("schema", c.schema);
  v.field("charset", c.charset);
  v.field("max_open_conns", c.max_open_conns);
  v.field("max_idle_conns", c.max_idle_conns);
  v.field("conn_max_lifetime", c.conn_max_lifetime);
}
template <class V> void visit(V& v, DatabaseConfig& c) {
  v.field("type", c.type);
  v.field("path", c.path);
  v.section("mysql", c.mysql);
}
template <class V> void visit(V& v, RedisConfig& c) {
  v.field("addr", c.addr, "localhost:6379");
  v.field("password", c.password);
  v.field("db", c.db);
}
template <class V> void visit(V& v, ClaudeConfig& c) {
  v.field("path", c.path);
  v.field("default_model", c.default_model);
  v.field("timeout", c.timeout);
}
template <class V> void visit(V& v, SandboxConfig& c) {
  v.field("port_range_start", c.port_range_start);
  v.field("port_range_end", c.port_range_end);
  v.field("default_cpu_limit", c.default_cpu_limit);
  v.field("default_memory_limit", c.default_memory_limit);
  v.field("network", c.network);
  v.field("repos_dir", c.repos_dir);
  v.field("max_previews", c.max_previews, "8");
}
template <class V> void visit(V& v, AgentConfig& c) {
  v.field("max_depth", c.max_depth, "15");
  v.field("max_retries", c.max_retries);
  v.field("context_max_lines", c.context_max_lines);
  v.field("acp_start_timeout", c.acp_start_timeout, "30s");
  v.field("inactive_timeout", c.inactive_timeout, "600s");
  v.field("stale_sweep_interval", c.stale_sweep_interval, "30s");
}
template <class V> void visit(V& v, LoggingConfig& c) {
  v.field("level", c.level);
  v.field("format", c.format);
}
template <class V> void visit(V& v, MCPConfig& c) {
  // The port in this text repeats the default of server.port. Neither follows the other when one
  // is changed in the file.
  v.field("base_url", c.base_url, "http://localhost:26305/api/v1/mcp");
  v.field("token_ttl", c.token_ttl, "30m");
}
template <class V> void visit(V& v, AgentAssetsConfig& c) { v.field("base_path", c.base_path); }
template <class V> void visit(V& v, SkillConfig& c) {
  v.field("use_count_update_interval", c.use_count_update_interval, "1h");
  // Counted in MiB; SkillConfig::GetUploadMaxSize turns it into bytes.
  v.field("upload_max_size", c.upload_max_size, "5");
  v.field("registry_web_prefix", c.registry_web_prefix);
  v.field("registry_api_base", c.registry_api_base);
  v.field("registry_download_host", c.registry_download_host);
  v.field("directory_base_url", c.directory_base_url);
  v.field("repo_import_hosts", c.repo_import_hosts);
}
template <class V> void visit(V& v, SubagentConfig& c) { v.field("upload_max_size", c.upload_max_size, "2"); }
template <class V> void visit(V& v, AgentConfigConfig& c) { v.field("data_dir", c.data_dir); }
template <class V> void visit(V& v, CommandConfig& c) { v.field("upload_max_size", c.upload_max_size, "2"); }
template <class V> void visit(V& v, RuleConfig& c) { v.field("upload_max_size", c.upload_max_size, "2"); }
template <class V> void visit(V& v, FeishuAppConfig& c) {
  v.field("app_id", c.app_id);
  v.field("app_secret", c.app_secret);
  v.field("verification_token", c.verification_token);
  v.field("encrypt_key", c.encrypt_key);
  v.field("lark_cli_path", c.lark_cli_path);
  v.field("default_project_id", c.default_project_id);
  v.field("event_mode", c.event_mode);
}
template <class V> void visit(V& v, FeishuConfig& c) {
  v.field("enabled", c.enabled);
  // The cast selects the overload for the base class; without it this function would call itself.
  // The app's keys are read from the same mapping as "enabled", not from a nested one.
  visit(v, static_cast<FeishuAppConfig&>(c));
}
// Visited by the separate decoder that each entry of im.platforms gets. A default given here as a
// third argument would have no effect, as pick ignores it below the top level; put it in
// IMPlatformConfig::ApplyDefaults.
template <class V> void visit(V& v, IMPlatformConfig& c) {
  v.field("type", c.type);
  v.field("enabled", c.enabled);
  v.field("rate_limit_max", c.rate_limit_max);
  v.field("rate_limit_window", c.rate_limit_window);
  v.field("max_retries", c.max_retries);
  visit(v, static_cast<FeishuAppConfig&>(c));
}
template <class V> void visit(V& v, IMConfig& c) {
  // The type of the field selects the overload that decodes entries; the two lists after it take
  // the one for texts.
  v.field("platforms", c.platforms);
  v.field("allowed_chat_ids", c.allowed_chat_ids);
  v.field("allowed_sender_ids", c.allowed_sender_ids);
  v.field("work_dir", c.work_dir);
}
template <class V> void visit(V& v, ReporterConfig& c) {
  // A boolean default has to be registered: after decoding, ApplyDefaults could not tell an
  // explicit false from a key left out.
  v.field("enabled", c.enabled, "true");
  v.field("endpoint", c.endpoint);
  v.field("interval", c.interval, kReporterInterval);
  v.field("retry_times", c.retry_times, kReporterRetryTimes);
  v.field("retry_interval", c.retry_interval, kReporterRetryInterval);
}
template <class V> void visit(V& v, HumanTaskConfig& c) { v.field("enabled", c.enabled); }
template <class V> void visit(V& v, TeamPackageSyncConfig& c) { v.field("temp_dir", c.temp_dir); }
template <class V> void visit(V& v, MarketDefaultConfig& c) {
  v.field("name", c.name);
  v.field("url", c.url);
  v.field("branch", c.branch, "main");
}
template <class V> void visit(V& v, SecurityConfig& c) { v.field("secret_key_file", c.secret_key_file); }
// The names given here become the first part of key names in errors and of environment variables.
// The order also decides which of several errors is reported, since decoding stops at the first.
template <class V> void visit(V& v, Config& c) {
  v.section("server", c.server);
  v.section("data", c.data);
  v.section("database", c.database);
  v.section("redis", c.redis);
  v.section("claude", c.claude);
  v.section("sandbox", c.sandbox);
  v.section("agent", c.agent);
  v.section("logging", c.logging);
  v.section("mcp", c.mcp);
  v.section("agent_assets", c.agent_assets);
  v.section("skill", c.skill);
  v.section("subagent", c.subagent);
  v.section("agent_config", c.agent_config);
  v.section("command", c.command);
  v.section("rule", c.rule);
  v.section("feishu", c.feishu);
  v.section("im", c.im);
  v.section("reporter", c.reporter);
  v.section("human_task", c.human_task);
  v.section("team_package_sync", c.team_package_sync);
  v.section("market", c.market);
  v.section("security", c.security);
}

// Fills a record from one YAML mapping. At the top level a scalar key's value
// comes from, first to last: its environment variable (only when the file
// sets the key or it has a registered default), the file, the registered
// default. List entries take their values from the file alone.
class Decoder {
 public:
  // `prefix` is put before key names and has no part in the lookup: `root` is already the node
  // that the prefix names. The top level passes an empty one.
  Decoder(YAML::Node root, std::string prefix, bool top_level)
      : root_(std::move(root)), prefix_(std::move(prefix)), top_level_(top_level) {}

  // Set at most once, because each section and field does nothing while an error is held. Check it
  // after visit(): fields read before the error have already been written.
  const std::optional<Error>& error() const { return error_; }

  // Decodes a nested mapping by visiting its record with the key added to the path, so sections
  // can nest to any depth.
  template <class Section>
  void section(std::string_view key, Section& s) {
    if (error_) return;
    // A section that is missing or null is still visited below. Its keys are then not found, and
    // those with registered defaults get them, or their environment values.
    if (auto node = lookup(key); node && !node->IsNull() && !node->IsMap()) {
      error_ = wrong_shape(name_of(key), "a map", *node);
      return;
    }
    // lookup and name_of both read path_, so it must hold this key for exactly as long as the
    // section's fields are visited.
    path_.emplace_back(key);
    visit(*this, s);
    path_.pop_back();
  }

  // `registered`, when given, is the key's registered default.
  void field(std::string_view key, std::string& out, std::string_view registered = {}) {
    // Empty text in the file is a value and overwrites `out`, whereas a null leaves the registered
    // default or the old content. ApplyDefaults later fills some of the emptied keys.
    if (auto v = pick(key, registered)) out = std::move(v->text);
  }
  void field(std::string_view key, std::int64_t& out, std::string_view registered = {}) {
    convert(key, registered, out, to_int);
  }
  void field(std::string_view key, bool& out, std::string_view registered = {}) {
    convert(key, registered, out, to_bool);
  }
  void field(std::string_view key, nanoseconds& out, std::string_view registered = {}) {
    convert(key, registered, out, to_duration);
  }

  // A list of texts, or one text of comma-separated items.
  void field(std::string_view key, std::vector<std::string>& out) {
    // Lists do not go through pick, so they have neither an environment override nor a registered
    // default.
    if (error_) return;
    const auto node = lookup(key);
    if (!node || node->IsNull()) return;
    const std::string name = name_of(key);
    if (node->IsScalar()) {
      out = split_list(node->Scalar());
      return;
    }
    if (node->IsMap()) {
      error_ = wrong_shape(name, "a list", *node);
      return;
    }
    const YAML::Node& seq = *node;
    // Collected apart from `out`, so that a bad item leaves the field as it was and not half
    // filled.
    std::vector<std::string> items;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      const YAML::Node item = seq[i];
      // Null items are dropped but still counted: in [a, null, {x: 1}] the error names item [2],
      // its place in the file.
      if (item.IsNull()) continue;
      if (!item.IsScalar()) {
        error_ = wrong_shape(name + "[" + std::to_string(i) + "]", "a single value", item);
        return;
      }
      items.push_back(item.Scalar());
    }
    out = std::move(items);
  }

  // A list of platform entries; a single mapping counts as a list of one.
  void field(std::string_view key, std::vector<IMPlatformConfig>& out) {
    if (error_) return;
    const auto node = lookup(key);
    if (!node || node->IsNull()) return;
    const std::string name = name_of(key);
    const YAML::Node& list = *node;
    std::vector<YAML::Node> entries;
    if (list.IsSequence()) {
      for (std::size_t i = 0; i < list.size(); ++i) entries.push_back(list[i]);
    } else {
      // A single scalar is wrapped too, and the shape check below then refuses it under the name
      // of entry [0].
      entries.push_back(*node);
    }
    std::vector<IMPlatformConfig> platforms;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string entry_name = name + "[" + std::to_string(i) + "]";
      // A null entry is allowed and gives a platform with nothing set, so the indices of later
      // platforms still match the file.
      if (!entries[i].IsNull() && !entries[i].IsMap()) {
        error_ = wrong_shape(entry_name, "a map", entries[i]);
        return;
      }
      // The entry becomes the root of its own decoder, while the prefix keeps error names
      // complete, as in "im.platforms[0].rate_limit_max".
      Decoder entry(entries[i], entry_name, /*top_level=*/false);
      IMPlatformConfig platform;
      visit(entry, platform);
      if (entry.error_) {
        // The inner decoder's error already carries the full key name, so it is passed on
        // unchanged.
        error_ = entry.error_;
        return;
      }
      platforms.push_back(std::move(platform));
    }
    out = std::move(platforms);
  }

 private:
  std::optional<YAML::Node> lookup(std::string_view key) const {
    // Copies the handle and not the tree. The walk starts at the root for each key; when a section
    // is spelled twice, the last one is searched and the earlier one's keys are not merged in.
    YAML::Node node = root_;
    for (const auto& part : path_) {
      auto next = child(node, part);
      if (!next) return std::nullopt;
      // reset points this handle at the child. Assigning with "=" would write into the node it
      // refers to and so alter the tree under root_.
      node.reset(*next);
    }
    return child(node, key);
  }

  // Joins prefix, path and key with dots: the path database, mysql and the key port give
  // "database.mysql.port". The same name serves for errors and, in upper case, for the
  // environment.
  std::string name_of(std::string_view key) const {
    std::string name = prefix_;
    for (const auto& part : path_) {
      if (!name.empty()) name += '.';
      name += part;
    }
    if (!name.empty()) name += '.';
    name += key;
    return name;
  }

  // Chooses the source of a scalar. Returns nothing when no source has a value, which leaves the
  // field untouched, and also on error, which is then in error_.
  std::optional<Scalar> pick(std::string_view key, std::string_view registered_default) {
    if (error_) return std::nullopt;
    const auto node = lookup(key);
    const std::string name = name_of(key);
    // List entries have no registered defaults.
    const bool registered = top_level_ && !registered_default.empty();
    if (top_level_ && (node || registered)) {
      // Dots stay in the variable's name: server.port is read from SERVER.PORT, not SERVER_PORT.
      // Many shells cannot export such a name, but env or a service manager can set it.
      const char* env = std::getenv(to_upper(name).c_str());
      // A variable set to empty text counts as not set, so the environment can replace a value but
      // not blank it.
      if (env != nullptr && *env != '\0') {
        // Environment text converts like a plain value in the file.
        return resolve_plain(env);
      }
    }
    // A key with a null value passes this by and takes the registered default, as if it were left
    // out.
    if (node && !node->IsNull()) {
      if (!node->IsScalar()) {
        error_ = wrong_shape(name, "a single value", *node);
        return std::nullopt;
      }
      return scalar_of(*node);
    }
    if (registered) return resolve_plain(std::string(registered_default));
    return std::nullopt;
  }

  // Shared path of the fields that are not text: `to` is one of to_int, to_bool and to_duration.
  // `out` changes only after the conversion has succeeded.
  template <class T, class Convert>
  void convert(std::string_view key, std::string_view registered, T& out, Convert to) {
    auto v = pick(key, registered);
    if (!v) return;
    auto r = to(name_of(key), *v);
    if (!r) {
      error_ = r.error();
      return;
    }
    out = *r;
  }

  YAML::Node root_;
  std::string prefix_;
  bool top_level_;
  // Keys of the sections being visited, outermost first; empty again once the walk is over.
  std::vector<std::string> path_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// Reading, validation, Load

Result<std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to child programs started by another thread while
  // the file is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, since building the message may change it. A missing file gets its
    // own kind so that callers can tell it from one that cannot be opened.
    const int e = errno;
    return fail(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal,
                "open " + path + ": " + std::generic_category().message(e));
  }
  std::string text;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      // A read may return less than the buffer holds; the loop goes on until read reports the end
      // with 0.
      text.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno. A read interrupted by a signal does not
      // come here and is simply tried again.
      const int e = errno;
      ::close(fd);
      return fail(ErrorKind::Internal, "read " + path + ": " + std::generic_category().message(e));
    }
  }
  ::close(fd);
  return text;
}

Result<YAML::Node> read_config_file(std::string_view config_path) {
  if (config_path.empty()) return fail(ErrorKind::Invalid, "no configuration file given");
  const std::string path(config_path);

  std::string_view ext;
  const std::size_t slash = config_path.find_last_of('/');
  const std::size_t dot = config_path.find_last_of('.');
  // The last dot must come after the last slash to start an extension: "conf.d/app" has none and
  // is refused, while "conf.d/app.yml" is accepted.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = config_path.substr(dot + 1);
  }
  if (!iequals(ext, "yaml") && !iequals(ext, "yml")) {
    return fail(ErrorKind::Invalid, "unsupported config type " + quoted(ext));
  }

  auto text = read_file(path);
  if (!text) return tl::unexpected(text.error());
  std::optional<YAML::Node> root;
  // yaml-cpp reports bad syntax by throwing. The exception is turned into an error here, since
  // callers of Load expect a Result.
  try {
    root.emplace(YAML::Load(*text));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, e.what());
  }
  // An empty file parses to null and is accepted; decoding then works from defaults, and
  // validation decides whether that is enough.
  if (!root->IsNull() && !root->IsMap()) return fail(ErrorKind::Invalid, "the file does not hold a map of keys");
  return std::move(*root);
}

Status decode(const YAML::Node& root, Config& cfg) {
  // Reading nodes can throw as well, so the whole walk is guarded. After a failure `cfg` may be
  // partly filled and should be dropped, as Load does.
  try {
    Decoder decoder(root, "", /*top_level=*/true);
    visit(decoder, cfg);
    if (decoder.error()) return tl::unexpected(*decoder.error());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, e.what());
  }
  return {};
}

// `path` made absolute against the working folder, links resolved as far
// as the path exists.
std::filesystem::path resolved(const std::string& path) {
  // The error-code overloads are used so that an unreadable folder does not throw. Each failure
  // falls back to the best form reached so far, down to a purely textual clean-up.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::filesystem::path(path).lexically_normal();
  auto real = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : real).lexically_normal();
}

// `inner` is `outer` or lies below it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares whole path elements, not characters: "/srv/data/im" relative to "/srv/data" is "im"
  // and lies within, while "/srv/database" gives "../database" and does not. Equal paths give "."
  // and count as within. Both paths should come from resolved().
  const auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// Chat is on through either the single feishu section or an enabled feishu entry in the platform
// list. validate_config uses this to decide whether the work folder matters.
bool chat_enabled(const Config& cfg) {
  if (cfg.feishu.enabled) return true;
  return std::any_of(cfg.im.platforms.begin(), cfg.im.platforms.end(),
                     [](const IMPlatformConfig& p) { return p.enabled && p.type == "feishu"; });
}

Status check_im_work_root(const Config& cfg) {
  // The built-in default needs no check; only a folder named in the configuration is compared.
  if (cfg.im.work_dir.empty()) return {};
  const auto root = resolved(cfg.im.work_dir);
  // Names the folder as configured and the conflicting one as resolved, so that a clash caused by
  // a link or a relative path can be seen.
  const auto refuse = [&](const std::string& relation, const std::string& what, const std::string& folder) {
    return fail(ErrorKind::Invalid, "配置错误: im.work_dir (" + cfg.im.work_dir + ") " + relation + what + " (" +
                                        resolved(folder).string() + ")，聊天中的 Agent 会在其中读写");
  };
  // Folders the root may lie in but not hold: the default root lies in
  // the data folder, a relative one in the server's working folder.
  const std::pair<std::string, std::string> containers[] = {
      {"数据目录 data.base_path", cfg.data.base_path},
      {"服务器工作目录", "."},
  };
  // Folders the root may neither hold nor lie in: what the server reads
  // back as its own (the seal key, the database, the roles' files and the
  // run records) would be the agents' to rewrite.
  std::vector<std::pair<std::string, std::string>> own{
      {"密钥文件所在目录", std::filesystem::path(cfg.GetSecretKeyFile()).parent_path().string()},
      {"Agent配置目录 agent_config.data_dir", cfg.agent_config.data_dir},
      {"资源目录 agent_assets.base_path", cfg.agent_assets.base_path}};
  // With MySQL there is no local database file whose folder needs keeping apart.
  if (cfg.database.type != "mysql") {
    own.emplace_back("数据库文件所在目录", std::filesystem::path(cfg.database.path).parent_path().string());
  }
  if (!cfg.data.base_path.empty()) own.emplace_back("运行记录目录", cfg.data.base_path + "/run");
  // With data in "/srv/data", a root of "/srv" or "/srv/data" is refused, because the data folder
  // would be inside it or the same. "/srv/data/im" passes this loop.
  for (const auto& [what, folder] : containers) {
    if (!folder.empty() && within(resolved(folder), root)) return refuse("不能是或包含", what, folder);
  }
  for (const auto& [what, folder] : own) {
    if (folder.empty()) continue;
    // Tested in both directions: with agent files in "/srv/agents", both "/srv" and
    // "/srv/agents/chat" are refused, and a folder beside it, such as "/srv/chat", is accepted.
    if (within(resolved(folder), root)) return refuse("不能是或包含", what, folder);
    if (within(root, resolved(folder))) return refuse("不能位于", what, folder);
  }
  return {};
}

namespace {

// Runs after the defaults: an empty database.type has become "sqlite" by now, so the check for its
// path applies to it. The first problem found is the one reported.
Status validate_config(const Config& cfg) {
  const auto invalid = [](std::string text) { return fail(ErrorKind::Invalid, std::move(text)); };
  if (cfg.data.base_path.empty()) return invalid("配置错误: data.base_path 未设置");
  if (cfg.database.type == "sqlite" && cfg.database.path.empty()) {
    return invalid("配置错误: database.path 未设置（SQLite数据库路径）");
  }
  if (cfg.database.type == "mysql") {
    if (cfg.database.mysql.host.empty()) return invalid("配置错误: database.mysql.host 未设置");
    if (cfg.database.mysql.database.empty()) return invalid("配置错误: database.mysql.database 未设置");
    if (cfg.database.mysql.username.empty()) return invalid("配置错误: database.mysql.username 未设置");
  }
  if (cfg.agent_assets.base_path.empty()) return invalid("配置错误: agent_assets.base_path 未设置");
  if (cfg.agent_config.data_dir.empty()) return invalid("配置错误: agent_config.data_dir 未设置");
  for (std::size_t i = 0; i < cfg.im.platforms.size(); ++i) {
    const IMPlatformConfig& p = cfg.im.platforms[i];
    // A disabled entry may be incomplete, so a platform can be switched off without removing its
    // keys or filling them in.
    if (!p.enabled) continue;
    const std::string at = "配置错误: im.platforms[" + std::to_string(i) + "]";
    if (p.type.empty()) return invalid(at + ".type 未设置");
    if (p.type == "feishu") {
      if (p.app_id.empty()) return invalid(at + " (feishu) app_id 未设置");
      if (p.app_secret.empty()) return invalid(at + " (feishu) app_secret 未设置");
      // Only the webhook mode needs this token. An entry without event_mode has been given
      // "listener" by now and passes.
      if (p.event_mode == "webhook" && p.verification_token.empty()) {
        return invalid(at + " (feishu) verification_token 未设置（webhook 模式必需）");
      }
    }
  }
  // With the chat off no run works under the root: a stored configuration
  // that names one the server could not use still loads.
  return chat_enabled(cfg) ? check_im_work_root(cfg) : Status{};
}

}  // namespace

// Returns a complete, validated Config or an error, not a partly filled record. Reading and
// decoding errors get a prefix naming the stage; validation errors are passed on as they are.
Result<Config> Load(std::string_view config_path) {
  auto root = read_config_file(config_path);
  if (!root) return fail_wrap("failed to read config", root.error());

  Config cfg;
  if (auto decoded = decode(*root, cfg); !decoded) return fail_wrap("failed to unmarshal config", decoded.error());

  // These calls must come between decoding and validation: earlier, decoding could overwrite them
  // with empty values from the file; later, validation would see fields still unset.
  cfg.database.ApplyDefaults();  // also the MySQL section's
  cfg.feishu.ApplyDefaults();
  cfg.reporter.ApplyDefaults();
  for (IMPlatformConfig& platform : cfg.im.platforms) platform.ApplyDefaults();
  cfg.team_package_sync.ApplyDefaults();

  if (auto valid = validate_config(cfg); !valid) return tl::unexpected(valid.error());
  return cfg;
}

}  // namespace orbana::config
