#pragma once
// The server's configuration file, data/configs/config.yaml under the
// install folder, worked on line by line (never parsed as YAML): rendering
// from the shipped template, reading back the server port, atomic writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "services/installer_error.h"

namespace orbana::installer {

std::string config_path(std::string_view install_dir);

// The file's text; Config("配置文件不存在") when missing, Io "read config"
// when unreadable or not UTF-8.
IResult<std::string> read_config(std::string_view install_dir);
// Creates data/configs (Io "create config dir") and writes atomically.
IStatus write_config(std::string_view install_dir, std::string_view text);
// Temporary file = target with its last extension replaced by "tmp",
// written and fsynced (Io "write temp file: {target}"), then renamed over
// the target (Io "rename to final: {target}", temp removed).
IStatus write_atomic(const std::string& target, std::string_view bytes);
// The port of the last readable "port:" line of any "server:" block, twice;
// 26305 when there is none. Errors are read_config's.
IResult<std::pair<std::uint16_t, std::uint16_t>> read_server_port(std::string_view install_dir);
std::uint16_t port_in_text(std::string_view text);

// The template with comments, blank lines and the web block dropped, the
// server port and database type filled in (and the SQLite path for
// "sqlite"). Io "read template" when the template cannot be read.
IResult<std::string> render_config(const std::string& template_path, std::uint16_t port, std::string_view db_type);
std::string render_config_text(std::string_view tmpl, std::uint16_t port, std::string_view db_type);
// `text` with every "port:" line directly under a "server:" block set to
// `port`; everything else byte for byte as it was.
std::string set_server_port(std::string_view text, std::uint16_t port);

}  // namespace orbana::installer
