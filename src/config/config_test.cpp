/*
 * Checks Load and the accessors of Config by writing YAML text to a file, loading it and comparing
 * the fields or the error text. Many cases append a section to kMinimal, which holds just what
 * validation demands, so the appended text alone explains the outcome. load_text carries the text
 * to Load, and EnvGuard sets variables around a load and puts the earlier state back. Guards have
 * to be in place before load_text runs, because overrides are applied during the load. The
 * accessor test at the end skips the loader and fills a Config by hand.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/test_env.h"

namespace orbana::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using ::orbana::testing_support::TempDir;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied into a string before anything is changed, because a later setenv or
    // unsetenv may invalidate the pointer getenv returned. When the variable did not exist, old_
    // stays empty, and the destructor then removes the variable instead of leaving it set to empty
    // text.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
  // changed variable does not leak into the tests that follow.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the same variable a second time from its own destructor. Deleting the
  // copy operations also leaves the class without a move, so a container has to hold guards
  // through pointers.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The four required keys and nothing else.
const std::string kMinimal = R"(
data:
  base_path: /srv/orbana
database:
  path: /srv/orbana/sqlite/orbana.db
agent_assets:
  base_path: /srv/orbana/agent-assets
agent_config:
  data_dir: /srv/orbana/agent-configs
)";

// The name matters as well as the text, since Load picks the format by the file extension. The
// result is built before dir is destroyed, so the file is still in place while Load reads it.
Result<Config> load_text(const std::string& yaml, const std::string& name = "config.yaml") {
  TempDir dir;
  return Load(dir.write(name, yaml));
}

// Pins the values a user gets without writing them, so changing a default means changing this test
// too. The four paths in kMinimal also serve as the bases of the derived paths checked along the
// way.
TEST(LoadConfig, MinimalFileGetsEveryDefault) {
  auto cfg = load_text(kMinimal);
  // ASSERT leaves the test on a failed load, because the lines below dereference cfg. The streamed
  // message is evaluated only on failure, so error() is not called on a result that holds a value.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();

  EXPECT_EQ(cfg->server.port, 26305);
  EXPECT_EQ(cfg->server.mode, "debug");
  EXPECT_EQ(cfg->server.host, "127.0.0.1");
  EXPECT_TRUE(cfg->server.allowed_origins.empty());
  EXPECT_TRUE(cfg->server.allowed_hosts.empty());
  EXPECT_EQ(cfg->data.base_path, "/srv/orbana");
  EXPECT_EQ(cfg->data.GetLogsPath(), "/srv/orbana/logs");

  EXPECT_EQ(cfg->database.type, "sqlite");
  EXPECT_EQ(cfg->database.path, "/srv/orbana/sqlite/orbana.db");
  EXPECT_EQ(cfg->database.mysql.port, 3306);
  EXPECT_EQ(cfg->database.mysql.charset, "utf8mb4");
  EXPECT_EQ(cfg->database.mysql.max_open_conns, 10);
  EXPECT_EQ(cfg->database.mysql.max_idle_conns, 5);
  EXPECT_EQ(cfg->database.mysql.conn_max_lifetime, 300);
  // The host may stay empty here because validation asks for it only when the database type is
  // mysql.
  EXPECT_EQ(cfg->database.mysql.host, "");

  EXPECT_EQ(cfg->redis.addr, "localhost:6379");
  EXPECT_EQ(cfg->redis.db, 0);
  EXPECT_EQ(cfg->claude.timeout, nanoseconds{0});
  EXPECT_EQ(cfg->sandbox.max_previews, 8);
  EXPECT_EQ(cfg->agent.max_depth, 15);
  EXPECT_EQ(cfg->agent.max_retries, 0);
  EXPECT_EQ(cfg->agent.acp_start_timeout, std::chrono::seconds{30});
  EXPECT_EQ(cfg->agent.inactive_timeout, std::chrono::seconds{600});
  EXPECT_EQ(cfg->agent.stale_sweep_interval, std::chrono::seconds{30});
  EXPECT_EQ(cfg->logging.level, "");
  // The default URL names the default server port, 26305, so the two defaults have to change
  // together.
  EXPECT_EQ(cfg->mcp.base_url, "http://localhost:26305/api/v1/mcp");
  EXPECT_EQ(cfg->mcp.token_ttl, minutes{30});

  EXPECT_EQ(cfg->skill.use_count_update_interval, "1h");
  EXPECT_EQ(cfg->skill.upload_max_size, 5);
  // The field counts units of 1048576 bytes and the accessor returns bytes: 5 becomes 5242880.
  // Comparing a size in bytes with the raw field would be wrong by that factor.
  EXPECT_EQ(cfg->skill.GetUploadMaxSize(), 5 * 1048576);
  EXPECT_EQ(cfg->subagent.GetUploadMaxSize(), 2 * 1048576);
  EXPECT_EQ(cfg->command.GetUploadMaxSize(), 2 * 1048576);
  EXPECT_EQ(cfg->rule.GetUploadMaxSize(), 2 * 1048576);
  EXPECT_EQ(cfg->skill.GetRegistryWebPrefix(), "https://github.com/");
  EXPECT_EQ(cfg->skill.GetRegistryAPIBase(), "https://api.github.com");
  EXPECT_EQ(cfg->skill.GetRegistryDownloadHost(), "raw.githubusercontent.com");

  EXPECT_FALSE(cfg->feishu.enabled);
  EXPECT_EQ(cfg->feishu.lark_cli_path, "lark-cli");
  EXPECT_EQ(cfg->feishu.event_mode, "listener");
  EXPECT_TRUE(cfg->im.platforms.empty());

  EXPECT_TRUE(cfg->reporter.enabled);
  EXPECT_EQ(cfg->reporter.endpoint, "");
  EXPECT_EQ(cfg->reporter.interval, "30m");
  EXPECT_EQ(cfg->reporter.retry_times, 3);
  EXPECT_EQ(cfg->reporter.retry_interval, "1m");
  // The interval is stored as text and parsed by the accessor, so "30m" in the field comes back as
  // a duration of 30 minutes.
  EXPECT_EQ(cfg->reporter.GetInterval(), minutes{30});
  EXPECT_EQ(cfg->reporter.GetRetryInterval(), minutes{1});

  EXPECT_FALSE(cfg->human_task.enabled);
  EXPECT_EQ(cfg->team_package_sync.temp_dir, "temp");
  EXPECT_EQ(cfg->market.branch, "main");
  EXPECT_EQ(cfg->market.name, "");

  EXPECT_EQ(cfg->security.secret_key_file, "");
  // With secret_key_file empty, the path is derived from data.base_path. The chat work folder is
  // derived from the same base, while the skill folder hangs under agent_assets.base_path instead.
  EXPECT_EQ(cfg->GetSecretKeyFile(), "/srv/orbana/configs/secret.key");
  EXPECT_EQ(cfg->GetIMWorkDir(), "/srv/orbana/im-workspaces");
  EXPECT_EQ(cfg->GetSkillStoragePath(), "/srv/orbana/agent-assets/skills");
}

// One file text and the checks on what it loads to. check receives a Config rather than a Result,
// so a case in this form must load; expected failures belong in the tests further down.
struct LoadCase {
  const char* name;
  std::string yaml;
  std::function<void(const Config&)> check;
};

TEST(LoadConfig, ValuesFromTheFile) {
  const LoadCase cases[] = {
      {"values convert loosely between text, numbers and booleans",
       kMinimal + R"(
server: {port: "8080", mode: 42}
human_task: {enabled: "true"}
reporter: {enabled: 0, retry_times: "5"}
feishu: {enabled: 1, app_id: 0123, default_project_id: 1.50, encrypt_key: true}
agent: {max_depth: 7.9, max_retries: "0x10"}
)",
       [](const Config& c) {
         // Conversion follows the type of the field, not the way the YAML value is written: quoted
         // "8080" becomes a number and bare 42 becomes text. For booleans, "true" and 1 give true
         // and 0 gives false.
         EXPECT_EQ(c.server.port, 8080);
         EXPECT_EQ(c.server.mode, "42");
         EXPECT_TRUE(c.human_task.enabled);
         EXPECT_FALSE(c.reporter.enabled);
         EXPECT_EQ(c.reporter.retry_times, 5);
         EXPECT_TRUE(c.feishu.enabled);
         // Numbers given for text keys keep the text as written.
         EXPECT_EQ(c.feishu.app_id, "0123");
         EXPECT_EQ(c.feishu.default_project_id, "1.50");
         EXPECT_EQ(c.feishu.encrypt_key, "true");
         // A fraction given for an integer key is cut, not rounded, so 7.9 gives 7. Text with a 0x
         // prefix is read as hexadecimal, so "0x10" gives 16.
         EXPECT_EQ(c.agent.max_depth, 7);
         EXPECT_EQ(c.agent.max_retries, 16);
       }},
      {"durations from duration text or bare nanoseconds",
       kMinimal + R"(
claude: {timeout: "1h30m"}
mcp: {token_ttl: 1500}
)",
       [](const Config& c) {
         EXPECT_EQ(c.claude.timeout, minutes{90});
         // Without a unit, 1500 means 1.5 microseconds, so a user who wants seconds has to write
         // the "s".
         EXPECT_EQ(c.mcp.token_ttl, nanoseconds{1500});
       }},
      {"explicit zero and empty values get the section defaults",
       kMinimal + R"(
reporter: {retry_times: 0, interval: ""}
team_package_sync: {temp_dir: ""}
feishu: {lark_cli_path: "", event_mode: webhook}
)",
       [](const Config& c) {
         // An explicit 0 comes out as 3, so a file cannot ask for no retries with this key. The
         // same holds for empty text, while the non-empty event_mode in this case is kept.
         EXPECT_EQ(c.reporter.retry_times, 3);
         EXPECT_EQ(c.reporter.interval, "30m");
         EXPECT_EQ(c.team_package_sync.temp_dir, "temp");
         EXPECT_EQ(c.feishu.lark_cli_path, "lark-cli");
         EXPECT_EQ(c.feishu.event_mode, "webhook");
       }},
      {"null values fall back to the registered defaults",
       kMinimal + R"(
server: {port: , mode: ~}
logging:
)",
       [](const Config& c) {
         // Both a missing value and "~" are YAML nulls. The bare "logging:" line makes a whole
         // section null, which is accepted too, although a plain value in place of a section is an
         // error.
         EXPECT_EQ(c.server.port, 26305);
         EXPECT_EQ(c.server.mode, "debug");
       }},
      {"a reporter interval that is not a duration stays as text",
       kMinimal + "reporter: {interval: abc, retry_interval: -2m}\n",
       [](const Config& c) {
         // A bad interval does not fail the load. The field keeps "abc", and only the accessor
         // falls back to 30 minutes. "-2m" does parse, so the negative duration is returned and
         // code that uses it has to expect one.
         EXPECT_EQ(c.reporter.interval, "abc");
         EXPECT_EQ(c.reporter.GetInterval(), minutes{30});
         EXPECT_EQ(c.reporter.GetRetryInterval(), -minutes{2});
       }},
      {"a zero reporter interval is kept", kMinimal + "reporter: {interval: 0s, retry_interval: bogus}\n",
       [](const Config& c) {
         // "0s" is a valid duration, so the accessor returns zero and not the fallback; only text
         // that does not parse, such as "bogus", gives the default of one minute.
         EXPECT_EQ(c.reporter.interval, "0s");
         EXPECT_EQ(c.reporter.GetInterval(), nanoseconds{0});
         EXPECT_EQ(c.reporter.GetRetryInterval(), minutes{1});
       }},
      {"upload limits", kMinimal + R"(
skill: {upload_max_size: 0}
subagent: {upload_max_size: -1}
command: {upload_max_size: 3}
rule: {upload_max_size: 9223372036854775807}
)",
       [](const Config& c) {
         // Zero and negative limits give the section's default: 5 units for skills, 2 for
         // subagents. A positive 3 gives 3 * 1048576 = 3145728. The largest 64-bit value would
         // overflow when multiplied, so the result is held at the maximum.
         EXPECT_EQ(c.skill.GetUploadMaxSize(), 5242880);
         EXPECT_EQ(c.subagent.GetUploadMaxSize(), 2097152);
         EXPECT_EQ(c.command.GetUploadMaxSize(), 3145728);
         EXPECT_EQ(c.rule.GetUploadMaxSize(), std::numeric_limits<std::int64_t>::max());
       }},
      {"negative skill limit", kMinimal + "skill: {upload_max_size: -1}\n",
       [](const Config& c) { EXPECT_EQ(c.skill.GetUploadMaxSize(), 5242880); }},
      {"a self-hosted git service for skill registries",
       kMinimal + R"(
skill:
  registry_web_prefix: https://git.example/
  registry_api_base: https://git.example/api/v3
  registry_download_host: files.git.example:8443
)",
       [](const Config& c) {
         // Configured values come back exactly as written: the prefix keeps its trailing slash and
         // the download host keeps its port.
         EXPECT_EQ(c.skill.GetRegistryWebPrefix(), "https://git.example/");
         EXPECT_EQ(c.skill.GetRegistryAPIBase(), "https://git.example/api/v3");
         EXPECT_EQ(c.skill.GetRegistryDownloadHost(), "files.git.example:8443");
       }},
      {"platform entries get their defaults, feishu ones only when spelled exactly",
       kMinimal + R"(
im:
  platforms:
    - type: feishu
      enabled: false
    - type: Feishu
      enabled: true
    - type: slack
      rate_limit_window: 60
      rate_limit_max: 7
      max_retries: "1"
    - type: slack
      rate_limit_window: 60s
      event_mode: webhook
)",
       [](const Config& c) {
         // The size is asserted first because the lines below index the list. Entry 0 is switched
         // off and still gets its defaults, so filling them in does not depend on enabled.
         ASSERT_EQ(c.im.platforms.size(), 4u);
         const auto& feishu = c.im.platforms[0];
         EXPECT_EQ(feishu.lark_cli_path, "lark-cli");
         EXPECT_EQ(feishu.event_mode, "listener");
         EXPECT_EQ(feishu.rate_limit_max, 20);
         EXPECT_EQ(feishu.rate_limit_window, seconds{60});
         EXPECT_EQ(feishu.max_retries, 3);
         const auto& capital = c.im.platforms[1];
         // This entry is enabled without an app_id and still loads, so the credential check also
         // goes by the exact spelling "feishu". The general defaults, such as a rate limit of 20,
         // apply whatever the type.
         EXPECT_TRUE(capital.enabled);
         EXPECT_EQ(capital.lark_cli_path, "");
         EXPECT_EQ(capital.event_mode, "");
         EXPECT_EQ(capital.rate_limit_max, 20);
         // A bare number is nanoseconds, not seconds.
         EXPECT_EQ(c.im.platforms[2].rate_limit_window, nanoseconds{60});
         EXPECT_EQ(c.im.platforms[2].rate_limit_max, 7);
         EXPECT_EQ(c.im.platforms[2].max_retries, 1);
         // Written with its unit, the window is 60 seconds, a thousand million times the bare 60
         // of the entry before it.
         EXPECT_EQ(c.im.platforms[3].rate_limit_window, seconds{60});
         EXPECT_EQ(c.im.platforms[3].lark_cli_path, "");
         EXPECT_EQ(c.im.platforms[3].event_mode, "webhook");
       }},
      {"a single platform mapping counts as a list of one",
       kMinimal + "im: {platforms: {type: feishu, app_id: a}}\n",
       [](const Config& c) {
         // The wrapping of a lone mapping applies to platforms, whose entries are mappings. A
         // mapping given for a list of texts, such as allowed_origins, is refused instead.
         ASSERT_EQ(c.im.platforms.size(), 1u);
         EXPECT_EQ(c.im.platforms[0].app_id, "a");
       }},
      {"keys match without regard to case; unknown keys are ignored",
       R"(
Data: {BASE_PATH: /d}
DataBase:
  Path: /d/db
  MySQL: {HOST: h, Port: 3307, unknown: {deep: [1, 2]}}
Agent_Assets: {base_path: /a}
AGENT_CONFIG: {Data_Dir: /c}
Server: {PORT: 9000, Mode: release, listen_backlog: [1, 2]}
nonsense: {deep: {er: 1}}
REPORTER: {Enabled: false}
)",
       [](const Config& c) {
         // Matching ignores case at each nesting level, as DataBase, MySQL and HOST show. Unknown
         // keys may hold lists or maps without harm, which also means that a misspelled key gives
         // no error and its default stays in force.
         EXPECT_EQ(c.data.base_path, "/d");
         EXPECT_EQ(c.database.path, "/d/db");
         EXPECT_EQ(c.database.mysql.host, "h");
         EXPECT_EQ(c.database.mysql.port, 3307);
         EXPECT_EQ(c.agent_assets.base_path, "/a");
         EXPECT_EQ(c.agent_config.data_dir, "/c");
         EXPECT_EQ(c.server.port, 9000);
         EXPECT_EQ(c.server.mode, "release");
         EXPECT_FALSE(c.reporter.enabled);
       }},
      {"a key spelled twice: the last spelling wins", kMinimal + "server: {port: 1111, Port: 2222}\n",
       [](const Config& c) { EXPECT_EQ(c.server.port, 2222); }},
      {"mysql section with explicit zeros gets its defaults",
       R"(
data: {base_path: /d}
database:
  type: mysql
  mysql: {host: db.local, database: orbana, username: u, password: p, max_open_conns: 0, port: "0"}
agent_assets: {base_path: /a}
agent_config: {data_dir: /c}
)",
       [](const Config& c) {
         EXPECT_EQ(c.database.type, "mysql");
         // An empty path is accepted here because only the sqlite type requires one.
         EXPECT_EQ(c.database.path, "");
         EXPECT_EQ(c.database.mysql.password, "p");
         // The quoted "0" is converted to a number first and then treated like a plain zero, so
         // the port becomes 3306.
         EXPECT_EQ(c.database.mysql.port, 3306);
         EXPECT_EQ(c.database.mysql.max_open_conns, 10);
       }},
      {"an unknown database type passes validation", kMinimal + "database: {type: postgres}\n",
       [](const Config& c) { EXPECT_EQ(c.database.type, "postgres"); }},
      {"host, allowed origins and secret key file", kMinimal + R"(
server:
  host: 0.0.0.0
  allowed_origins: [http://lan-a:26305, "http://lan-b"]
  Allowed_Hosts: [orbana.lan, "box:26305"]
security: {secret_key_file: /etc/orbana/key}
)",
       [](const Config& c) {
         EXPECT_EQ(c.server.host, "0.0.0.0");
         EXPECT_EQ(c.server.allowed_origins, (std::vector<std::string>{"http://lan-a:26305", "http://lan-b"}));
         EXPECT_EQ(c.server.allowed_hosts, (std::vector<std::string>{"orbana.lan", "box:26305"}));
         // A configured secret key file is used as given and is not joined to data.base_path.
         EXPECT_EQ(c.GetSecretKeyFile(), "/etc/orbana/key");
       }},
      {"who may start agents from a chat",
       kMinimal + "im: {allowed_chat_ids: [oc1, oc2], Allowed_Sender_IDs: \"ou1\", work_dir: /srv/chats}\n",
       [](const Config& c) {
         EXPECT_EQ(c.im.allowed_chat_ids, (std::vector<std::string>{"oc1", "oc2"}));
         // A single text where a list is expected becomes a list of one, so "ou1" needs no
         // brackets.
         EXPECT_EQ(c.im.allowed_sender_ids, (std::vector<std::string>{"ou1"}));
         EXPECT_EQ(c.GetIMWorkDir(), "/srv/chats");
       }},
      {"allowed origins and hosts as comma-separated texts",
       kMinimal + "server: {allowed_origins: \"http://a, http://b,,\", allowed_hosts: \"a.lan, b.lan\"}\n",
       [](const Config& c) {
         EXPECT_EQ(c.server.allowed_origins, (std::vector<std::string>{"http://a", "http://b"}));
         EXPECT_EQ(c.server.allowed_hosts, (std::vector<std::string>{"a.lan", "b.lan"}));
       }},
  };
  for (const auto& c : cases) {
    // The checks inside the lambdas do not name their case, so the trace is what ties a failure to
    // its table row.
    SCOPED_TRACE(c.name);
    auto cfg = load_text(c.yaml);
    // A failed load ends the whole test, so the rows after it do not run until it is mended.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    c.check(*cfg);
  }
}

// Pins the exact texts and, through them, the order of the checks. An empty file lacks all the
// required keys but reports only data.base_path, so validation stops at the first problem. For
// mysql, each row supplies one more key to reach the next check: host, then database, then
// username. Platform indexes count from zero and include disabled entries, which is why the second
// entry is reported as [1].
TEST(LoadConfig, ValidationTexts) {
  const std::string assets_and_configs = "agent_assets: {base_path: /a}\nagent_config: {data_dir: /c}\n";
  // Leaves out the database section, so that each mysql row can add its own without repeating the
  // key.
  const std::string mysql_base = "data: {base_path: /d}\n" + assets_and_configs;
  const struct {
    std::string yaml;
    const char* want;
  } cases[] = {
      {"", "配置错误: data.base_path 未设置"},
      {"# nothing but a comment\n", "配置错误: data.base_path 未设置"},
      {"data: {base_path: /d}\n" + assets_and_configs, "配置错误: database.path 未设置（SQLite数据库路径）"},
      {mysql_base + "database: {type: mysql}\n", "配置错误: database.mysql.host 未设置"},
      {mysql_base + "database: {type: mysql, mysql: {host: h}}\n", "配置错误: database.mysql.database 未设置"},
      {mysql_base + "database: {type: mysql, mysql: {host: h, database: d}}\n",
       "配置错误: database.mysql.username 未设置"},
      {"data: {base_path: /d}\ndatabase: {path: /d/db}\nagent_config: {data_dir: /c}\n",
       "配置错误: agent_assets.base_path 未设置"},
      {"data: {base_path: /d}\ndatabase: {path: /d/db}\nagent_assets: {base_path: /a}\n",
       "配置错误: agent_config.data_dir 未设置"},
      {kMinimal + "im: {platforms: [{enabled: false}, {enabled: true}]}\n", "配置错误: im.platforms[1].type 未设置"},
      {kMinimal + "im: {platforms: [{type: feishu, enabled: true}]}\n",
       "配置错误: im.platforms[0] (feishu) app_id 未设置"},
      {kMinimal + "im: {platforms: [{type: feishu, enabled: true, app_id: a}]}\n",
       "配置错误: im.platforms[0] (feishu) app_secret 未设置"},
      {kMinimal + "im: {platforms: [{type: feishu, enabled: true, app_id: a, app_secret: s, event_mode: webhook}]}\n",
       "配置错误: im.platforms[0] (feishu) verification_token 未设置（webhook 模式必需）"},
  };
  for (const auto& c : cases) {
    auto cfg = load_text(c.yaml);
    // error() is read on the next line, so a load that unexpectedly succeeds has to stop the test
    // here.
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.want) << c.yaml;
  }
}

// A chat's runs work under im.work_dir: with the chat on, a root that is,
// or holds, a folder the server keeps its own files in, or lies in one it
// reads back as its own, is refused at load.
TEST(LoadConfig, AChatWorkRootMustNotHoldTheServersOwnFolders) {
  // The "." row is reported with the absolute working folder, which depends on where the test
  // runs, so the expected text is built at run time.
  const std::string cwd = fs::current_path().string();
  // This wording covers a work root that equals a protected folder or is a parent of it; the next
  // one covers a root somewhere below it.
  const std::string holds = "不能是或包含";
  const std::string lies_in = "不能位于";
  // "/" contains all the protected folders but is reported against data.base_path, which shows the
  // order of the checks. Folders are compared by whole path components: /srv/orbana/configs-ws
  // merely begins like /srv/orbana/configs and is taken. Lying below data.base_path or the working
  // folder is allowed, as im-workspaces and the relative "chats" show.
  const struct {
    std::string work_dir;
    std::string refused;  // empty: taken
  } cases[] = {
      {"/srv/orbana", holds + "数据目录 data.base_path (/srv/orbana)"},
      {"/srv/orbana/", holds + "数据目录 data.base_path (/srv/orbana)"},
      {"/srv", holds + "数据目录 data.base_path (/srv/orbana)"},
      {"/", holds + "数据目录 data.base_path (/srv/orbana)"},
      {".", holds + "服务器工作目录 (" + cwd + ")"},
      {"/srv/orbana/configs", holds + "密钥文件所在目录 (/srv/orbana/configs)"},
      {"/srv/orbana/sqlite", holds + "数据库文件所在目录 (/srv/orbana/sqlite)"},
      {"/srv/orbana/agent-configs", holds + "Agent配置目录 agent_config.data_dir (/srv/orbana/agent-configs)"},
      {"/srv/orbana/run", holds + "运行记录目录 (/srv/orbana/run)"},
      {"/srv/orbana/configs/ws", lies_in + "密钥文件所在目录 (/srv/orbana/configs)"},
      {"/srv/orbana/sqlite/chats/", lies_in + "数据库文件所在目录 (/srv/orbana/sqlite)"},
      {"/srv/orbana/agent-configs/a/b", lies_in + "Agent配置目录 agent_config.data_dir (/srv/orbana/agent-configs)"},
      {"/srv/orbana/agent-assets/ws", lies_in + "资源目录 agent_assets.base_path (/srv/orbana/agent-assets)"},
      {"/srv/orbana/run/ws", lies_in + "运行记录目录 (/srv/orbana/run)"},
      {"/srv/orbana/configs-ws", ""},
      {"/srv/orbana/im-workspaces", ""},
      {"/srv/chats", ""},
      {"chats", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_dir);
    // Enabling feishu is what switches the folder check on. This top-level section needs no app_id
    // to load, unlike an enabled feishu entry under im.platforms.
    auto cfg = load_text(kMinimal + "feishu: {enabled: true}\nim: {work_dir: \"" + c.work_dir + "\"}\n");
    if (c.refused.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg);
    // The message repeats work_dir as the user wrote it, trailing slash included, while the
    // comparison ignores that slash: "/srv/orbana/" still matches /srv/orbana.
    EXPECT_EQ(cfg.error().message(),
              "配置错误: im.work_dir (" + c.work_dir + ") " + c.refused + "，聊天中的 Agent 会在其中读写");
  }
}

// The root is checked only when the chat runs, whichever key turns it on: a
// stored configuration that names the server's own folder and no chat
// still loads.
TEST(LoadConfig, AChatWorkRootIsCheckedOnlyWithTheChatOn) {
  // "." is the server's working folder and is refused whenever the check runs, so loading shows
  // that the check was skipped. The brace stays open to let a row add platforms to the same im
  // mapping.
  const std::string root = "im: {work_dir: .";
  const struct {
    std::string yaml;
    // True for no chat at all, a disabled feishu section or entry, and an enabled entry of another
    // type. Either form of enabled feishu gives false.
    bool loads;
  } cases[] = {
      {root + "}\n", true},
      {"feishu: {enabled: false}\n" + root + "}\n", true},
      {root + ", platforms: [{type: feishu, enabled: false, app_id: a, app_secret: s}]}\n", true},
      {root + ", platforms: [{type: other, enabled: true}]}\n", true},
      {"feishu: {enabled: true}\n" + root + "}\n", false},
      {root + ", platforms: [{type: feishu, enabled: true, app_id: a, app_secret: s}]}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load_text(kMinimal + c.yaml);
    // The comparison can fail in both directions, so error() may be read only when there is no
    // value; hence the conditional.
    EXPECT_EQ(cfg.has_value(), c.loads) << (cfg ? "" : cfg.error().message());
  }
}

// A variable is named after the key path in capitals, with the dots kept, as in SERVER.PORT. It is
// used when the key has a registered default or appears in the file, and the cases take these
// conditions one at a time.
TEST(LoadConfig, EnvironmentOverrides) {
  // Differs from kMinimal in that it spells out database.type, which is what makes DATABASE.TYPE
  // take effect.
  const std::string with_type = R"(
data: {base_path: /d}
database: {type: sqlite, path: /d/db}
agent_assets: {base_path: /a}
agent_config: {data_dir: /c}
)";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string yaml;
    // Takes the whole Result because some rows expect the load to fail.
    std::function<void(const Result<Config>&)> check;
  } cases[] = {
      {"a key with a registered default is overridden though the file omits it",
       {{"SERVER.PORT", "9090"}, {"REPORTER.ENABLED", "false"}, {"MCP.TOKEN_TTL", "45s"}},
       kMinimal,
       [](const Result<Config>& c) {
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->server.port, 9090);
         EXPECT_FALSE(c->reporter.enabled);
         EXPECT_EQ(c->mcp.token_ttl, seconds{45});
       }},
      {"a key that only has a section default is not looked up",
       {{"DATABASE.TYPE", "mysql"}, {"LOGGING.LEVEL", "debug"}},
       kMinimal,
       [](const Result<Config>& c) {
         ASSERT_TRUE(c.has_value()) << c.error().message();
         // The same variable does change the type in the next case, where the file names the key.
         EXPECT_EQ(c->database.type, "sqlite");
         EXPECT_EQ(c->logging.level, "");
       }},
      {"a key the file sets is overridden",
       {{"DATABASE.TYPE", "mysql"}},
       with_type,
       [](const Result<Config>& c) {
         ASSERT_FALSE(c.has_value());
         // A complaint about the mysql host proves that the override replaced sqlite before
         // validation ran.
         EXPECT_EQ(c.error().message(), "配置错误: database.mysql.host 未设置");
       }},
      {"values convert like file values; secrets are replaced too",
       {{"LOGGING.LEVEL", "debug"}, {"CLAUDE.TIMEOUT", "5m"}, {"FEISHU.APP_SECRET", "from-env"},
        {"AGENT.MAX_RETRIES", "4"}, {"IM.PLATFORMS", "ignored"}},
       kMinimal + R"(
logging: {level: info}
claude: {timeout: 1m}
feishu: {app_secret: from-file}
agent: {max_retries: 1}
im: {platforms: [{type: slack}]}
)",
       [](const Result<Config>& c) {
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->logging.level, "debug");
         EXPECT_EQ(c->claude.timeout, minutes{5});
         EXPECT_EQ(c->feishu.app_secret, "from-env");
         EXPECT_EQ(c->agent.max_retries, 4);
         // The platform list does not take its value from a variable: IM.PLATFORMS is set, yet the
         // entry from the file remains.
         ASSERT_EQ(c->im.platforms.size(), 1u);
         EXPECT_EQ(c->im.platforms[0].type, "slack");
       }},
      {"an empty variable changes nothing",
       {{"SERVER.MODE", ""}, {"SERVER.PORT", ""}},
       kMinimal + "server: {mode: release}\n",
       [](const Result<Config>& c) {
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->server.mode, "release");
         // An empty variable counts as unset. It is not converted, so it neither turns the port
         // into zero nor fails the load as "abc" does below.
         EXPECT_EQ(c->server.port, 26305);
       }},
      {"an unconvertible variable fails the load",
       {{"SERVER.PORT", "abc"}},
       kMinimal,
       [](const Result<Config>& c) {
         ASSERT_FALSE(c.has_value());
         // The error names the configuration key, not the variable, so a bad value from the
         // environment reads like one from the file.
         EXPECT_EQ(c.error().message(), R"(failed to unmarshal config: cannot parse 'server.port' as int: "abc")");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards live until the end of the iteration, so they cover the load and are undone before
    // the next case. A case sets each name once, so the order in which the guards are destroyed
    // does not matter.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [name, value] : c.env) guards.push_back(std::make_unique<EnvGuard>(name, value));
    c.check(load_text(c.yaml));
  }
}

// The wanted texts carry the full key path, including list indexes, so a user can find the faulty
// value. An integer too large for its field, such as 1.5e30, is refused, although a small fraction
// is merely cut. Wrong shapes are reported by kind: a map, a list or a single value.
TEST(LoadConfig, UnconvertibleValues) {
  const struct {
    std::string yaml;
    const char* want;
  } cases[] = {
      {"server: {port: abc}", R"(cannot parse 'server.port' as int: "abc")"},
      {"server: {port: 1.5e30}", R"(cannot parse 'server.port' as int: "1.5e30")"},
      {"human_task: {enabled: maybe}", R"(cannot parse 'human_task.enabled' as bool: "maybe")"},
      {"claude: {timeout: 5x}", R"(error decoding 'claude.timeout': time: unknown unit "x" in duration "5x")"},
      // Quoted, a bare number is text, and text needs a unit.
      {"claude: {timeout: \"60\"}", R"(error decoding 'claude.timeout': time: missing unit in duration "60")"},
      {"server: release", "'server' expected a map, got a single value"},
      {"database: {mysql: [a, b]}", "'database.mysql' expected a map, got a list"},
      {"server: {port: [1]}", "'server.port' expected a single value, got a list"},
      {"server: {allowed_origins: {a: b}}", "'server.allowed_origins' expected a list, got a map"},
      {"im: {platforms: [{type: slack, rate_limit_max: lots}]}",
       R"(cannot parse 'im.platforms[0].rate_limit_max' as int: "lots")"},
      {"im: {platforms: [feishu]}", "'im.platforms[0]' expected a map, got a single value"},
  };
  for (const auto& c : cases) {
    auto cfg = load_text(kMinimal + c.yaml + "\n");
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    // The shared prefix is added here, which keeps the table to the part that differs.
    EXPECT_EQ(cfg.error().message(), std::string("failed to unmarshal config: ") + c.want) << c.yaml;
  }
}

// Each row gives a secret key the wrong shape, so the error arises at the secret itself. Ordinary
// keys quote the rejected value in their messages, as "abc" for the port does, and a secret must
// not appear that way.
TEST(LoadConfig, SecretsNeverAppearInErrors) {
  const char* cases[] = {
      "database: {mysql: {password: {value: hunter2-secret}}}",
      "redis: {password: [hunter2-secret]}",
      "feishu: {app_secret: {x: hunter2-secret}}",
      "feishu: {verification_token: [hunter2-secret]}",
      "im: {platforms: [{type: feishu, encrypt_key: [hunter2-secret]}]}",
      "im: {platforms: [{type: feishu, app_secret: {a: hunter2-secret}}]}",
  };
  for (const char* yaml : cases) {
    auto cfg = load_text(kMinimal + yaml + "\n");
    ASSERT_FALSE(cfg.has_value()) << yaml;
    // rfind from position 0 tests only the start of the text. Requiring this prefix proves that
    // decoding failed, so the missing secret is not just due to some other error.
    EXPECT_EQ(cfg.error().message().rfind("failed to unmarshal config: ", 0), 0u) << cfg.error().message();
    // Searching for only the first part of the marker also catches a message that shows a
    // shortened value.
    EXPECT_EQ(cfg.error().message().find("hunter2"), std::string::npos) << cfg.error().message();
  }
}

TEST(LoadConfig, ReadFailures) {
  TempDir dir;
  // Only the path is built and no file is written, so opening it has to fail.
  const std::string missing = (dir.path() / "absent.yaml").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "failed to read config: open " + missing + ": No such file or directory");
  // The error can still be recognised as "not found" after the message is wrapped, so a caller
  // need not compare texts.
  EXPECT_TRUE(is_not_found(cfg.error()));

  const struct {
    std::string file;
    std::string text;
    // Only the start is compared, because what follows can hold a position, a path or a system
    // message.
    std::string want_prefix;
  } cases[] = {
      {"bad.yaml", kMinimal + "server: [1, 2\n", "failed to read config: yaml-cpp: error at line"},
      {"list.yaml", "- a\n- b\n", "failed to read config: the file does not hold a map of keys"},
      {"config.txt", kMinimal, "failed to read config: unsupported config type \"txt\""},
      {"config", kMinimal, "failed to read config: unsupported config type \"\""},
      {"dir.yaml/", "", "failed to read config: read "},
  };
  for (const auto& c : cases) {
    std::string path;
    // A trailing slash in the table asks for a folder instead of a file. The slash is cut off
    // before the folder is made, so the path ends in ".yaml", passes the extension check and fails
    // only when it is read.
    if (c.file.back() == '/') {
      path = (dir.path() / c.file.substr(0, c.file.size() - 1)).string();
      fs::create_directory(path);
    } else {
      path = dir.write(c.file, c.text);
    }
    auto got = Load(path);
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u) << got.error().message();
  }

  // An empty path has a message of its own. Without that case it would look like the "config" row,
  // a name with no extension.
  auto empty = Load("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "failed to read config: no configuration file given");
}

TEST(LoadConfig, YmlExtensionsLoad) {
  // Covers the short extension and one in capitals, so the extension is matched without regard to
  // case.
  for (const char* name : {"config.yml", "CONFIG.YAML"}) {
    auto cfg = load_text(kMinimal, name);
    EXPECT_TRUE(cfg.has_value()) << name << ": " << cfg.error().message();
  }
}

TEST(LoadConfig, ShippedExampleLoads) {
  const char* root = std::getenv("ORBANA_SOURCE_DIR");
  // Without the variable, the root is found from this source file's own path: the three
  // parent_path calls strip the file name, then config, then src.
  const fs::path source = root != nullptr ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  // Installed as config.yaml, as the run script does.
  std::ifstream in(source / "configs" / "config.yaml.example", std::ios::binary);
  ASSERT_TRUE(in.good()) << source;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text goes through load_text under its default name, because the extension ".example" would
  // be refused as an unsupported type.
  auto loaded = load_text(text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->server.port, 26305);
  EXPECT_EQ(loaded->server.host, "127.0.0.1");
  // The example departs from the built-in defaults here, where the mode would be "debug". The
  // reporter and human_task checks below are likewise the opposite of their defaults, so they
  // prove that the file's values were read.
  EXPECT_EQ(loaded->server.mode, "release");
  EXPECT_EQ(loaded->data.base_path, "./data");
  EXPECT_EQ(loaded->database.type, "sqlite");
  EXPECT_EQ(loaded->database.path, "./data/sqlite/orbana.db");
  EXPECT_EQ(loaded->agent_assets.base_path, "./data/agent-assets");
  EXPECT_EQ(loaded->agent_config.data_dir, "./data/agent-configs");
  EXPECT_EQ(loaded->logging.level, "info");
  EXPECT_EQ(loaded->logging.format, "text");
  EXPECT_FALSE(loaded->reporter.enabled);
  EXPECT_EQ(loaded->reporter.endpoint, "");
  EXPECT_TRUE(loaded->human_task.enabled);
  // Relative bases stay relative in derived paths, so these depend on the folder the server is
  // started in.
  EXPECT_EQ(loaded->GetSecretKeyFile(), "./data/configs/secret.key");
  EXPECT_EQ(loaded->GetIMWorkDir(), "./data/im-workspaces");
}

TEST(ConfigAccessors, PathsAreJoinedAsText) {
  Config c;
  // An empty base gives an empty path, not "/logs" at the file-system root.
  EXPECT_EQ(c.data.GetLogsPath(), "");
  c.data.base_path = "C:\\orbana\\data";
  // The join adds "/" and the name without touching the separators already there, so a Windows
  // path comes out with both kinds.
  EXPECT_EQ(c.data.GetLogsPath(), "C:\\orbana\\data/logs");
  // The logs path keeps both slashes of this base, while the secret key path checked below, built
  // from the same base, has only one.
  c.data.base_path = "./data/";
  EXPECT_EQ(c.data.GetLogsPath(), "./data//logs");

  c.agent_assets.base_path = "D:\\assets";
  EXPECT_EQ(c.agent_assets.GetBasePath(), "D:\\assets");
  EXPECT_EQ(c.GetSkillStoragePath(), "D:\\assets/skills");
  EXPECT_EQ(c.GetSubagentStoragePath(), "D:\\assets/subagents");
  EXPECT_EQ(c.GetCommandStoragePath(), "D:\\assets/commands");
  EXPECT_EQ(c.GetRuleStoragePath(), "D:\\assets/rules");
  EXPECT_EQ(c.GetSettingsStoragePath(), "D:\\assets/settings");

  // The secret key never lands at the file-system root for lack of a base.
  EXPECT_EQ(c.GetSecretKeyFile(), "./data/configs/secret.key");
  // With no base the key path becomes relative to the working folder.
  c.data.base_path.clear();
  EXPECT_EQ(c.GetSecretKeyFile(), "configs/secret.key");
}

}  // namespace
}  // namespace orbana::config
