#pragma once
// The records the installer exchanges with its page and with the server.
//
// Reading is strict: keys match exactly, a repeated key, a null where no
// optional is allowed, a wrong JSON type or an integer out of range rejects
// the whole record, and unknown keys are skipped. Writing keeps each
// record's key order and is compact.
//
//   auto cfg = read_install_config_text(R"({"installDir":"/opt/o",...})");
//   if (!cfg) reject(cfg.error());          // the reader's message
//   Json j = to_json(result);               // {"success":true,"dbChanges":[]}
//   std::string line = write_json(j);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace orbana::installer {

struct DatabaseConfigInput {
  std::string type;
};
using DatabaseConfig = DatabaseConfigInput;

struct DependencyStatus {
  std::string key;
  bool installed = false;
};

struct InstallConfig {
  std::string install_dir;
  std::string install_mode;
  std::optional<std::string> install_type;
  std::optional<std::string> old_install_dir;
  std::vector<DependencyStatus> dependencies;
  DatabaseConfigInput database;
  std::optional<std::uint16_t> server_port;
  bool create_shortcut = true;
  bool launch_now = false;
  bool keep_data = false;
  std::optional<std::string> config_yaml;
  std::optional<std::string> current_version;
  std::optional<std::string> new_version;
};

struct DependencyInfo {
  std::string key;
  std::string name;
  bool installed = false;
  std::optional<std::string> version;
};

struct InstallInfo {
  bool installed = false;
  std::optional<std::string> install_dir;
  std::optional<std::string> version;
  std::optional<bool> has_data;
};

struct DiskSpaceInfo {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DiskSpaceInfo&, const DiskSpaceInfo&) = default;
};

struct InstallProgress {
  std::string step;
  std::string status;
  std::optional<std::uint32_t> progress;
  std::optional<std::string> message;
  std::optional<std::string> details;
};

struct DbChange {
  std::string version;
  std::vector<std::string> files;
  friend bool operator==(const DbChange&, const DbChange&) = default;
};

struct InstallResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::vector<DbChange>> db_changes;
};

struct RunningAgentInstance {
  std::string invocation_id;
  std::string agent_name;
  std::string project_name;
  std::string thread_title;
  std::string started_at;
  std::uint64_t running_duration_seconds = 0;
};

// The reader's failure: a message naming the key or the expected type.
template <class T>
using ReadResult = tl::expected<T, std::string>;

// Parses JSON text, refusing a repeated key in any object.
ReadResult<Json> parse_strict(std::string_view text);

ReadResult<InstallConfig> read_install_config(const Json& j);
ReadResult<DatabaseConfigInput> read_database_config(const Json& j);
ReadResult<DependencyStatus> read_dependency_status(const Json& j);
ReadResult<RunningAgentInstance> read_running_agent(const Json& j);
// From text: parse_strict, then the reader.
ReadResult<InstallConfig> read_install_config_text(std::string_view text);

Json to_json(const DependencyInfo& v);
Json to_json(const InstallInfo& v);
Json to_json(const DiskSpaceInfo& v);
Json to_json(const InstallProgress& v);
Json to_json(const DbChange& v);
Json to_json(const InstallResult& v);
Json to_json(const RunningAgentInstance& v);
// The keys sorted by name, as the running-agents reply carries them.
Json to_json_sorted(const RunningAgentInstance& v);

// Compact JSON text: no white space, non-ASCII written as UTF-8, invalid
// UTF-8 replaced by U+FFFD.
std::string write_json(const Json& j);

// Debug forms for log lines. `with_config_yaml` false leaves the text of
// config_yaml out (Some(..) still shows that one was given).
std::string debug(const InstallConfig& v, bool with_config_yaml = true);
std::string debug(const DatabaseConfigInput& v);
std::string debug(const DependencyStatus& v);
std::string debug(const InstallProgress& v);
std::string debug(const DbChange& v);
std::string debug(const InstallResult& v);

}  // namespace orbana::installer

namespace orbana::installer {
inline std::string debug_value(const DependencyStatus& v) { return debug(v); }
inline std::string debug_value(const DatabaseConfigInput& v) { return debug(v); }
inline std::string debug_value(const DbChange& v) { return debug(v); }
}  // namespace orbana::installer
