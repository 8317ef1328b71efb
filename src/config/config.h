#pragma once
// The server's configuration record: one YAML file, read once at start-up and
// handed by reference to everything the server builds.
//
// Members are named after their keys in the file (`cfg.server.port` is
// `server.port`). Integers are 64-bit; "duration" values are held as
// nanoseconds, while the few keys that the start-up parses itself are kept as
// duration text. Secrets (the MySQL and Redis passwords, the Feishu app
// secret, verification token and encrypt key, in the `feishu` section and in
// each platform entry) are held unchanged and never appear in an error.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::config {

struct ServerConfig {
  std::int64_t port = 0;
  std::string mode;
  // The listener binds this host; loopback unless set otherwise.
  std::string host;
  // Browser origins accepted besides requests without Origin, the server's
  // own origin and loopback origins.
  std::vector<std::string> allowed_origins;
  // Host names clients may use besides loopback ones, `host` and the hosts
  // of allowed_origins; any other Host header is refused (DNS rebinding).
  // Listening on a wildcard without it, only IP addresses reach the server.
  std::vector<std::string> allowed_hosts;
};

struct DataConfig {
  std::string base_path;

  // base_path + "/logs"; empty when base_path is empty.
  std::string GetLogsPath() const;
};

struct MySQLConfig {
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::string schema;
  std::string charset;
  std::int64_t max_open_conns = 0;
  std::int64_t max_idle_conns = 0;
  std::int64_t conn_max_lifetime = 0;  // seconds

  // port 3306, charset "utf8mb4", 10 open, 5 idle, 300 s lifetime, each only
  // where the value is zero or empty.
  void ApplyDefaults();
};

struct DatabaseConfig {
  std::string type;  // "sqlite" or "mysql"
  std::string path;
  MySQLConfig mysql;

  // type "sqlite" when empty, then the MySQL section's defaults.
  void ApplyDefaults();
};

struct RedisConfig {
  std::string addr;
  std::string password;
  std::int64_t db = 0;
};

struct ClaudeConfig {
  std::string path;
  std::string default_model;
  std::chrono::nanoseconds timeout{0};
};

struct SandboxConfig {
  std::int64_t port_range_start = 0;
  std::int64_t port_range_end = 0;
  std::int64_t default_cpu_limit = 0;
  std::int64_t default_memory_limit = 0;
  std::string network;
  std::string repos_dir;
  // Previews running or starting at once, over all threads.
  std::int64_t max_previews = 0;
};

struct AgentConfig {
  std::int64_t max_depth = 0;
  std::int64_t max_retries = 0;
  std::int64_t context_max_lines = 0;
  // How long an OpenCode (ACP) CLI has to answer "initialize" and
  // "session/new" before its run fails; "30s" when not set.
  std::chrono::nanoseconds acp_start_timeout{0};
  // How long a run may show no activity before the stale-run sweep fails
  // it (twice that with a tool call in progress), and how often the sweep
  // looks; "600s" and "30s" when not set.
  std::chrono::nanoseconds inactive_timeout{0};
  std::chrono::nanoseconds stale_sweep_interval{0};
};

struct LoggingConfig {
  std::string level;
  std::string format;
};

struct MCPConfig {
  std::string base_url;
  std::chrono::nanoseconds token_ttl{0};
};

struct AgentAssetsConfig {
  std::string base_path;

  const std::string& GetBasePath() const { return base_path; }
};

// Upload limits are configured in MiB; a value that is not positive means the
// section's built-in limit.
struct SkillConfig {
  std::string use_count_update_interval;  // duration text
  std::int64_t upload_max_size = 0;
  // The git hosting service of "github" skill registries: the web address
  // prefix of its repository pages (scheme, host, closing "/"), its API base
  // address, and the host[:port] its file downloads come from. Empty means
  // GitHub's.
  std::string registry_web_prefix;
  std::string registry_api_base;
  std::string registry_download_host;
  // The outside skills directory the skill import lists and downloads from:
  // scheme and host, no trailing "/"; empty means none.
  std::string directory_base_url;
  // Hosts a skill repository import may clone from; empty means GitHub's
  // and Gitee's public hosts.
  std::vector<std::string> repo_import_hosts;

  std::int64_t GetUploadMaxSize() const;  // bytes; 5 MiB when not positive
  // The three above, with GitHub's value where empty: "https://github.com/",
  // "https://api.github.com", "raw.githubusercontent.com".
  std::string GetRegistryWebPrefix() const;
  std::string GetRegistryAPIBase() const;
  std::string GetRegistryDownloadHost() const;
  std::vector<std::string> GetRepoImportHosts() const;  // "github.com", "gitee.com" when empty
};

struct SubagentConfig {
  std::int64_t upload_max_size = 0;

  std::int64_t GetUploadMaxSize() const;  // bytes; 2 MiB when not positive
};

struct AgentConfigConfig {
  std::string data_dir;
};

struct CommandConfig {
  std::int64_t upload_max_size = 0;

  std::int64_t GetUploadMaxSize() const;  // bytes; 2 MiB when not positive
};

struct RuleConfig {
  std::int64_t upload_max_size = 0;

  std::int64_t GetUploadMaxSize() const;  // bytes; 2 MiB when not positive
};

// How the server reaches one Feishu app through lark-cli; the Feishu
// section and each Feishu IM platform entry carry these keys alike.
struct FeishuAppConfig {
  std::string app_id;
  std::string app_secret;
  std::string verification_token;
  std::string encrypt_key;
  std::string lark_cli_path;
  std::string default_project_id;
  std::string event_mode;  // "listener" or "webhook"

  // lark_cli_path "lark-cli", event_mode "listener", where empty.
  void ApplyDefaults();
};

struct FeishuConfig : FeishuAppConfig {
  bool enabled = false;
};

struct IMPlatformConfig : FeishuAppConfig {
  std::string type;
  bool enabled = false;
  std::int64_t rate_limit_max = 0;
  std::chrono::nanoseconds rate_limit_window{0};
  std::int64_t max_retries = 0;

  // rate_limit_max 20, rate_limit_window 60 s, max_retries 3; for type
  // "feishu" (exactly) also the app's defaults; each only where zero or
  // empty.
  void ApplyDefaults();
};

struct IMConfig {
  std::vector<IMPlatformConfig> platforms;
  // Who may start agents from a chat. A non-empty list admits only the chats
  // (or senders) it names; with both empty every chat and sender is
  // accepted.
  std::vector<std::string> allowed_chat_ids;
  std::vector<std::string> allowed_sender_ids;
  // The folder under which each chat's agent runs work, one folder per
  // chat thread; empty means the default under the data folder (see
  // Config::GetIMWorkDir).
  std::string work_dir;
};

struct ReporterConfig {
  bool enabled = false;
  std::string endpoint;
  std::string interval;  // duration text
  std::int64_t retry_times = 0;
  std::string retry_interval;  // duration text

  // interval "30m", retry_times 3, retry_interval "1m", where zero or empty.
  void ApplyDefaults();
  // The parsed text; 30 minutes (1 minute) when it does not parse. Zero and
  // negative durations are returned as they are.
  std::chrono::nanoseconds GetInterval() const;
  std::chrono::nanoseconds GetRetryInterval() const;
};

struct HumanTaskConfig {
  bool enabled = false;
};

struct TeamPackageSyncConfig {
  std::string temp_dir;

  // temp_dir "temp" when empty.
  void ApplyDefaults();
};

struct MarketDefaultConfig {
  std::string name;
  std::string url;
  std::string branch;
};

struct SecurityConfig {
  // Key that seals secrets at rest; empty means the default under the data
  // folder (see Config::GetSecretKeyFile).
  std::string secret_key_file;
};

struct Config {
  ServerConfig server;
  DataConfig data;
  DatabaseConfig database;
  RedisConfig redis;
  ClaudeConfig claude;
  SandboxConfig sandbox;
  AgentConfig agent;
  LoggingConfig logging;
  MCPConfig mcp;
  AgentAssetsConfig agent_assets;
  SkillConfig skill;
  SubagentConfig subagent;
  AgentConfigConfig agent_config;
  CommandConfig command;
  RuleConfig rule;
  FeishuConfig feishu;
  IMConfig im;
  ReporterConfig reporter;
  HumanTaskConfig human_task;
  TeamPackageSyncConfig team_package_sync;
  MarketDefaultConfig market;
  SecurityConfig security;

  // agent_assets.base_path joined with "/skills", "/subagents", ... by plain
  // concatenation, on every system.
  std::string GetSkillStoragePath() const;
  std::string GetSubagentStoragePath() const;
  std::string GetCommandStoragePath() const;
  std::string GetRuleStoragePath() const;
  std::string GetSettingsStoragePath() const;

  // security.secret_key_file, or <data.base_path>/configs/secret.key when it
  // is empty.
  std::string GetSecretKeyFile() const;
  // im.work_dir, or <data.base_path>/im-workspaces when it is empty.
  std::string GetIMWorkDir() const;
};

// Reads the YAML file at `config_path` (".yaml" or ".yml"), applies
// registered defaults, environment overrides (variable named as the key's
// dotted path in upper case, e.g. SERVER.PORT, for keys the file sets or that
// have a registered default) and section defaults, then validates. Errors:
// "failed to read config: <cause>", "failed to unmarshal config: <cause>", or
// a validation text ("配置错误: ...") as it is.
Result<Config> Load(std::string_view config_path);

// Whether the chat runs: `feishu.enabled`, or an enabled `im.platforms`
// entry of type "feishu" (start-up merges the first into the second).
bool chat_enabled(const Config& cfg);

// Each chat thread's runs work in a folder of their own under im.work_dir,
// with the agent's write access. A root that is or holds the data folder or
// the server's working folder, or that is, holds or lies in a folder the
// server reads back as its own (the seal key's, the database file's,
// agent_config.data_dir, agent_assets.base_path, the run records under the
// data folder), is refused: "配置错误: im.work_dir (<root>) 不能是或包含…" or
// "… 不能位于…". An empty im.work_dir passes. `Load` checks it only with
// the chat on.
Status check_im_work_root(const Config& cfg);

}  // namespace orbana::config
