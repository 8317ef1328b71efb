/*
 * Renders, reads and edits the server's YAML configuration as plain lines. Rendering turns the
 * template into text, write_config() puts text on disk through a temporary file and a rename, and
 * read_server_port() goes back from the file to a number. Reading and changing the port share one
 * line walker, so both agree on which lines count; rendering keeps its own block flags because it
 * also drops and rewrites other lines.
 */
#include "services/config_file.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <filesystem>
#include <vector>

#include "base/utf8.h"
#include "platform/file_io.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, each without a carriage return before it; a
// final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped just as part of a line end; one at the very end of the text,
    // with no line feed after it, stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // For "a\n" this makes start 2, the text's size, so the loop ends without adding an empty
    // line.
    start = end + 1;
  }
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool indented(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

// An unsigned 16-bit decimal: optional "+", digits only.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less before this test, so a long run of
    // digits cannot wrap around to a valid port.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The value of a "port:" line: between the first and second colon, trimmed.
std::optional<std::uint16_t> port_value(std::string_view t) {
  // Callers must have matched "port:" already, as its five characters are skipped unchecked.
  // "port: 9000:1" gives 9000, while "port: 9000 # c" gives nothing because the comment is not
  // digits.
  std::string_view rest = t.substr(5);
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos) rest = rest.substr(0, colon);
  return parse_port(trim_space(rest));
}

// Walks the lines the way the port reader does, calling `on_port` for each
// "port:" line that belongs to a "server:" block.
template <class Fn>
void for_server_port_lines(const std::vector<std::string_view>& lines, Fn on_port) {
  bool in_server = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    const std::string_view t = trim_space(raw);
    // Tested on the trimmed text and before the indentation, so an indented "server:" opens a
    // block too.
    if (t.size() >= 7 && starts(t, "server:")) {
      in_server = true;
      continue;
    }
    if (t.empty()) continue;
    if (indented(raw)) {
      if (!in_server) continue;
    } else if (!(in_server && starts(t, "#"))) {
      in_server = false;
      continue;
    }
    if (t.size() >= 5 && starts(t, "port:")) on_port(i, t);
  }
}

std::string replace_tmp_extension(const std::string& target) {
  fs::path p(target);
  // config.yaml becomes config.tmp in the same folder, which keeps the later rename within one
  // directory.
  p.replace_extension("tmp");
  return p.string();
}

}  // namespace

std::string config_path(std::string_view install_dir) {
  return (fs::path(install_dir) / "data" / "configs" / "config.yaml").string();
}

IResult<std::string> read_config(std::string_view install_dir) {
  const std::string path = config_path(install_dir);
  std::error_code ec;
  // With the error code overload, a path that cannot be examined also counts as missing instead of
  // throwing.
  if (!fs::exists(path, ec)) return ifail(InstallerError::Kind::Config, "配置文件不存在");
  auto text = platform::read_file(path);
  if (!text) return io_fail("read config", text.error());
  if (!is_valid_utf8(*text)) return io_fail("read config", EILSEQ);
  return std::move(*text);
}

IStatus write_atomic(const std::string& target, std::string_view bytes) {
  const std::string tmp = replace_tmp_extension(target);
  if (auto w = platform::write_synced(tmp, bytes); !w) return io_fail("write temp file: " + target, w.error());
  if (auto r = platform::rename_synced(tmp, target); !r) {
    ::unlink(tmp.c_str());
    return io_fail("rename to final: " + target, r.error());
  }
  return {};
}

IStatus write_config(std::string_view install_dir, std::string_view text) {
  const std::string path = config_path(install_dir);
  std::error_code ec;
  // Folders that already exist are no error here, so saving again takes the same path as the first
  // save.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return io_fail("create config dir", ec.value());
  return write_atomic(path, text);
}

std::uint16_t port_in_text(std::string_view text) {
  std::uint16_t port = 26305;
  for_server_port_lines(split_lines(text), [&](std::size_t, std::string_view t) {
    // An unreadable value leaves the earlier port standing: 8000 followed by "x" stays 8000, and
    // 8000 followed by 8001 gives 8001.
    if (auto p = port_value(t)) port = *p;
  });
  return port;
}

IResult<std::pair<std::uint16_t, std::uint16_t>> read_server_port(std::string_view install_dir) {
  auto text = read_config(install_dir);
  if (!text) return tl::unexpected(text.error());
  const std::uint16_t port = port_in_text(*text);
  return std::make_pair(port, port);
}

std::string set_server_port(std::string_view text, std::uint16_t port) {
  const auto lines = split_lines(text);
  // The copies share their indexes with the original lines, so the walker can read one list while
  // the callback replaces entries in the other.
  std::vector<std::string> out(lines.begin(), lines.end());
  for_server_port_lines(lines, [&](std::size_t i, std::string_view) {
    const std::string_view raw = lines[i];
    const std::size_t indent = raw.find_first_not_of(" \t");
    // The whole line is rebuilt from its indentation, so a comment after the old port goes with
    // it.
    out[i] = std::string(raw.substr(0, indent)) + "port: " + std::to_string(port);
  });
  // Keep the file's own line ends: CRLF when its first line had one.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    result += out[i];
    if (i + 1 < out.size() || (!text.empty() && text.back() == '\n')) result += crlf ? "\r\n" : "\n";
  }
  return result;
}

std::string render_config_text(std::string_view tmpl, std::uint16_t port, std::string_view db_type) {
  std::vector<std::string> out;
  bool in_web = false, in_server = false, in_database = false;
  for (std::string_view raw : split_lines(tmpl)) {
    const std::string_view t = trim_space(raw);
    if (t.empty() || starts(t, "#")) continue;
    // Needs the exact text, so "web:x" is kept as an ordinary top-level line.
    if (t == "web:") {
      in_web = true;
      continue;
    }
    const bool ind = indented(raw);
    // Comes before the block tests so that an indented "server:" or "port:" inside the web block
    // is dropped with it. The first unindented line falls through and ends the block.
    if (in_web && ind) continue;
    if (t.size() >= 7 && starts(t, "server:")) {
      out.emplace_back(raw);
      in_server = true, in_database = false, in_web = false;
      continue;
    }
    if (t.size() >= 9 && starts(t, "database:")) {
      out.emplace_back(raw);
      in_database = true, in_server = false, in_web = false;
      continue;
    }
    if (!ind) {
      out.emplace_back(raw);
      in_web = in_server = in_database = false;
      continue;
    }
    // One space per leading blank character, so a single tab becomes a single space; YAML does not
    // allow tabs as indentation.
    const std::string pad(raw.find_first_not_of(" \t\v\f"), ' ');
    if (in_server && t.size() >= 5 && starts(t, "port:")) {
      out.push_back(pad + "port: " + std::to_string(port));
    } else if (in_server && t.size() >= 5 && starts(t, "mode:")) {
      out.emplace_back(raw);
    } else if (in_database && t.size() >= 5 && starts(t, "type:")) {
      out.push_back(pad + "type: " + std::string(db_type));
    } else if (in_database && starts(t, "path:") && db_type == "sqlite") {
      out.push_back(pad + "path: ./data/sqlite/orbana.db");
    } else if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
      std::string_view kept = raw.substr(0, hash);
      while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
      out.emplace_back(kept);
    } else {
      out.emplace_back(raw);
    }
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Line feeds go between lines, so the result has no final one and an empty list gives an empty
    // text.
    if (i) result += '\n';
    result += out[i];
  }
  return result;
}

IResult<std::string> render_config(const std::string& template_path, std::uint16_t port, std::string_view db_type) {
  // The server refuses any other type at start; refusing it here keeps the
  // installation from writing a configuration that cannot start.
  if (db_type != "sqlite" && db_type != "mysql") {
    return ifail(InstallerError::Kind::Config, "unsupported database type: " + std::string(db_type));
  }
  auto text = platform::read_file(template_path);
  if (!text) return io_fail("read template", text.error());
  if (!is_valid_utf8(*text)) return io_fail("read template", EILSEQ);
  return render_config_text(*text, port, db_type);
}

}  // namespace orbana::installer
