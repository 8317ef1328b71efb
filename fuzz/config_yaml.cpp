// Loading the configuration file. Any content either loads or fails with
// one of the documented texts, a loaded configuration passed validation,
// and loading the same file twice gives the same answer. A file written
// from values carved from the input (texts of any valid UTF-8, integers
// of any size, lists, keys in any letter case, a key given twice in two
// spellings) loads to exactly those values.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

using orbana::fuzz::Input;
using orbana::fuzz::spelled;

namespace {

std::string g_path;

std::string describe(const orbana::Result<orbana::config::Config>& r) {
  if (!r) return "error: " + r.error().message();
  return "ok: " + r->data.base_path + "|" + r->database.type + "|" + r->database.path + "|" +
         std::to_string(r->im.platforms.size());
}

void write_file(std::string_view text) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A YAML double-quoted scalar holding `s` (valid UTF-8).
std::string yaml_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// A text carved from the input: up to 40 bytes, made valid UTF-8, without
// the characters YAML cannot carry in a double-quoted scalar (a BOM, the
// C1 controls and the line separators need escapes we do not write).
std::string text(Input& in) {
  const std::size_t n = in.byte() % 41;
  std::string raw;
  for (std::size_t i = 0; i < n && !in.rest().empty(); ++i) raw += static_cast<char>(in.byte());
  std::string valid = orbana::to_valid_utf8(raw);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t len = orbana::utf8_char_len(std::string_view(valid).substr(i));
    const std::string_view ch = std::string_view(valid).substr(i, len ? len : 1);
    const bool c1 = ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0;
    if (ch != "\xef\xbb\xbf" && ch != "\xe2\x80\xa8" && ch != "\xe2\x80\xa9" && !c1) out += ch;
    i += ch.size();
  }
  return out;
}

std::int64_t integer(Input& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in.byte();
  const int width = in.byte() % 65;
  if (width < 64) v &= (std::uint64_t{1} << width) - 1;
  return static_cast<std::int64_t>(v) * ((in.byte() & 1) ? -1 : 1);
}

void check_written(Input& in) {
  // Texts that must not be empty (validation) get a prefix.
  const std::string base = "b" + text(in), assets = "a" + text(in), data_dir = "d" + text(in), db = "p" + text(in);
  const std::string model = text(in), addr = text(in), stale = text(in);
  const std::int64_t port = integer(in), redis_db = integer(in);
  std::vector<std::string> origins(in.byte() % 4);
  for (auto& o : origins) o = text(in);

  std::string y;
  y += spelled("data", in.byte()) + ":\n  " + spelled("base_path", in.byte()) + ": " + yaml_quoted(base) + "\n";
  y += "agent_assets:\n  base_path: " + yaml_quoted(assets) + "\n";
  y += "agent_config:\n  data_dir: " + yaml_quoted(data_dir) + "\n";
  y += "database:\n  type: sqlite\n  path: " + yaml_quoted(db) + "\n";
  // The same key twice in two spellings (the second never all capitals):
  // the later one holds.
  y += "claude:\n  DEFAULT_MODEL: " + yaml_quoted(stale) + "\n  " + spelled("default_model", in.byte() & 0xfd) + ": " +
       yaml_quoted(model) + "\n";
  y += spelled("redis", in.byte()) + ":\n  addr: " + yaml_quoted(addr) + "\n  db: " + std::to_string(redis_db) + "\n";
  y += "server:\n  port: " + std::to_string(port) + "\n  allowed_origins:";
  if (origins.empty()) y += " []";
  for (const auto& o : origins) y += "\n    - " + yaml_quoted(o);
  y += "\n";
  write_file(y);

  const auto cfg = orbana::config::Load(g_path);
  if (!cfg) {
    std::fprintf(stderr, "%s\n---\n%s\n", cfg.error().message().c_str(), y.c_str());
    FUZZ_CHECK(cfg.has_value());
  }
  FUZZ_CHECK(cfg->data.base_path == base);
  FUZZ_CHECK(cfg->agent_assets.base_path == assets);
  FUZZ_CHECK(cfg->agent_config.data_dir == data_dir);
  FUZZ_CHECK(cfg->database.type == "sqlite" && cfg->database.path == db);
  FUZZ_CHECK(cfg->claude.default_model == model);
  FUZZ_CHECK(cfg->redis.addr == addr);
  FUZZ_CHECK(cfg->redis.db == redis_db);
  FUZZ_CHECK(cfg->server.port == port);
  FUZZ_CHECK(cfg->server.allowed_origins == origins);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/orbana-fuzz-config-" + std::to_string(::getpid()) + ".yaml";
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(orbana::fuzz::as_text(data, size));
  const auto cfg = orbana::config::Load(g_path);
  if (!cfg) {
    const std::string& msg = cfg.error().message();
    FUZZ_CHECK(msg.starts_with("failed to read config: ") || msg.starts_with("failed to unmarshal config: ") ||
               msg.starts_with("配置错误: "));
  } else {
    FUZZ_CHECK(!cfg->data.base_path.empty());
    FUZZ_CHECK(!cfg->agent_assets.base_path.empty());
    FUZZ_CHECK(!cfg->agent_config.data_dir.empty());
  }
  FUZZ_CHECK(describe(orbana::config::Load(g_path)) == describe(cfg));

  Input in(orbana::fuzz::as_text(data, size));
  check_written(in);
  return 0;
}
