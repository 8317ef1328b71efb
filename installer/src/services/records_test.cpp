/*
 * Pins the exact behaviour of the record readers and writers and of the installer's error texts.
 * The read tests feed JSON text through parse_strict and a reader and check acceptance, defaults
 * and limits. The write and debug tests compare whole strings, so a change in key order, spacing,
 * null handling or escaping fails them.
 */
#include <gtest/gtest.h>

#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {
namespace {

// The three required members without their braces, so that with can add more members to the same
// object.
constexpr const char* kMinimal = R"("installDir":"/opt/o","installMode":"custom","database":{"type":"sqlite"})";

// Appends extra after the required members and closes the object. Extra is raw JSON and may repeat
// a member on purpose: adding "installDir" again produces the duplicate that the reader must
// refuse.
std::string with(const std::string& extra) { return "{" + std::string(kMinimal) + (extra.empty() ? "" : "," + extra) + "}"; }

TEST(InstallConfigRead, MinimalRequestTakesTheDefaults) {
  // webPort is a key the reader does not know, so this also shows that unknown keys are skipped.
  auto c = read_install_config_text(with(R"("webPort":8080)"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->install_dir, "/opt/o");
  EXPECT_EQ(c->database.type, "sqlite");
  EXPECT_FALSE(c->install_type);
  EXPECT_FALSE(c->old_install_dir);
  EXPECT_TRUE(c->dependencies.empty());
  EXPECT_FALSE(c->server_port);
  EXPECT_TRUE(c->create_shortcut);
  EXPECT_FALSE(c->launch_now);
  EXPECT_FALSE(c->keep_data);
  EXPECT_FALSE(c->config_yaml);
  EXPECT_FALSE(c->current_version);
  EXPECT_FALSE(c->new_version);
}

// The cases sit on the edges of each rule. 65535 and 0 are taken as ports, while 65536, -1, 1e3
// and a quoted number are not. Null is fine for optional text and for the port, but not for a
// flag, the dependency list or the database. The last rows drop a required member, change the case
// of a key, or use an array as the whole request.
TEST(InstallConfigRead, AcceptsOrRejectsByTheRules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {with(R"("serverPort":65535)"), true},
      {with(R"("serverPort":0)"), true},
      {with(R"("serverPort":null,"installType":null,"configYaml":null)"), true},
      {with(R"("dependencies":[{"key":"node","installed":true,"extra":[1,{"a":null}]}])"), true},
      {with(R"("serverPort":65536)"), false},
      {with(R"("serverPort":-1)"), false},
      {with(R"("serverPort":26305.5)"), false},
      {with(R"("serverPort":1e3)"), false},
      {with(R"("serverPort":"26305")"), false},
      {with(R"("createShortcut":null)"), false},
      {with(R"("dependencies":null)"), false},
      {with(R"("keepData":null)"), false},
      {with(R"("keepData":"true")"), false},
      {with(R"("dependencies":[{"key":"node"}])"), false},
      {with(R"("installDir":"/other")"), false},  // repeated key
      {with(R"("x":{"a":1,"a":2})"), false},      // repeated key in a skipped value
      {R"({"installDir":"/o","installMode":"m","database":{"Type":"sqlite"}})", false},
      {R"({"installDir":"/o","installMode":"m"})", false},
      {R"({"installDir":"/o","database":{"type":"sqlite"}})", false},
      {R"({"installDir":"/o","installMode":"m","database":null})", false},
      {R"(["installDir"])", false},
  };
  for (const auto& c : cases) {
    auto r = read_install_config_text(c.text);
    // Prints the input and the reader's message, as the loop alone would not tell which case
    // failed.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? "ok" : r.error());
  }
  // Acceptance alone would not show a port damaged by the narrowing to 16 bits, so the largest one
  // is also compared by value.
  auto port = read_install_config_text(with(R"("serverPort":65535)"));
  EXPECT_EQ(port->server_port, 65535);
}

TEST(RunningAgentRead, RequiresEverySixKeysAndAWholeDuration) {
  // Five text members without braces; each case adds its own duration and closes the object. The
  // empty projectName shows that a text member must be present but may be empty.
  const std::string full =
      R"("invocationId":"a","agentName":"b","projectName":"","threadTitle":"t","startedAt":"2026-01-01T00:00:00Z")";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + full + R"(,"runningDurationSeconds":5,"extra":true})", true},
      {"{" + full + R"(,"runningDurationSeconds":-1})", false},
      {"{" + full + R"(,"runningDurationSeconds":1.5})", false},
      {R"({"invocationId":"a","agentName":"b","projectName":"","threadTitle":"t","runningDurationSeconds":5})", false},
  };
  for (const auto& c : cases) {
    auto j = parse_strict(c.text);
    // Every case is well-formed JSON without repeats, so a rejection below can come only from
    // read_running_agent. The last case has a valid duration but lacks startedAt.
    ASSERT_TRUE(j);
    EXPECT_EQ(read_running_agent(*j).has_value(), c.ok) << c.text;
  }
}

TEST(RecordWrite, KeyOrderNullsAndOmissionsAreExact) {
  // InstallInfo writes its empty optionals as null, in contrast to InstallProgress below, whose
  // empty optionals disappear from the text.
  EXPECT_EQ(write_json(to_json(InstallInfo{})), R"({"installed":false,"installDir":null,"version":null,"hasData":null})");
  EXPECT_EQ(write_json(to_json(InstallInfo{true, "/opt/o", "1.2.0", true})),
            R"({"installed":true,"installDir":"/opt/o","version":"1.2.0","hasData":true})");
  EXPECT_EQ(write_json(to_json(InstallProgress{"copy", "running", std::nullopt, std::nullopt, std::nullopt})),
            R"({"step":"copy","status":"running"})");
  EXPECT_EQ(write_json(to_json(InstallProgress{"dbcheck", "success", 65, "数据库检查完成", "发现 1 个版本需要迁移"})),
            R"({"step":"dbcheck","status":"success","progress":65,"message":"数据库检查完成","details":"发现 1 个版本需要迁移"})");
  // An empty list and no list are different answers: the first writes "dbChanges":[], the second,
  // checked next, has no such key.
  EXPECT_EQ(write_json(to_json(InstallResult{true, std::nullopt, std::vector<DbChange>{}})),
            R"({"success":true,"dbChanges":[]})");
  EXPECT_EQ(write_json(to_json(InstallResult{true, std::nullopt, std::nullopt})), R"({"success":true})");
  EXPECT_EQ(write_json(to_json(InstallResult{true, std::nullopt, std::vector<DbChange>{{"v1.0.0", {"a.sql"}}}})),
            R"({"success":true,"dbChanges":[{"version":"v1.0.0","files":["a.sql"]}]})");
  EXPECT_EQ(write_json(to_json(DependencyInfo{"node", "Node.js", false, std::nullopt})),
            R"({"key":"node","name":"Node.js","installed":false,"version":null})");
  EXPECT_EQ(write_json(to_json(DiskSpaceInfo{1, 2})), R"({"free":1,"total":2})");
  // Each field has a different value, so two swapped fields would show up in the comparison. The
  // same record is then written in both key orders.
  RunningAgentInstance a{"i", "a", "p", "t", "s", 7};
  EXPECT_EQ(write_json(to_json(a)),
            R"({"invocationId":"i","agentName":"a","projectName":"p","threadTitle":"t","startedAt":"s","runningDurationSeconds":7})");
  EXPECT_EQ(write_json(to_json_sorted(a)),
            R"({"agentName":"a","invocationId":"i","projectName":"p","runningDurationSeconds":7,"startedAt":"s","threadTitle":"t"})");
  // Invalid UTF-8 in a path never breaks the event.
  EXPECT_EQ(write_json(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(InstallerErrorText, DisplayAndDebugForms) {
  using K = InstallerError::Kind;
  // The required size comes first and the available size second, both as plain byte counts without
  // units.
  EXPECT_EQ(to_string(InstallerError::disk_space(524288000, 1048576)),
            "Disk space insufficient: required 524288000, available 1048576");
  // The system's message and the number 2 belong to ENOENT, so this expects a platform with that
  // wording and value.
  EXPECT_EQ(to_string(InstallerError::io("read config", ENOENT)),
            "IO error: read config: No such file or directory (os error 2)");
  // Custom text stands alone, without the prefix that the kinds in the table below carry.
  EXPECT_EQ(to_string(InstallerError::text(K::Custom, "just this")), "just this");
  EXPECT_EQ(to_string(InstallerError::not_installed()), "Not installed");
  EXPECT_EQ(to_string(InstallerError::service_not_running()), "Service not running");
  const std::pair<K, const char*> prefixes[] = {
      {K::Registry, "Registry error: x"},        {K::Process, "Process error: x"},
      {K::Config, "Config error: x"},            {K::Network, "Network error: x"},
      {K::InstallationFailed, "Installation failed: x"}, {K::AlreadyInstalled, "Already installed at: x"},
      {K::DependencyNotFound, "Dependency not found: x"}, {K::InvalidPath, "Invalid path: x"},
      {K::YamlParse, "YAML parse error: x"},     {K::JsonParse, "JSON parse error: x"},
      {K::PermissionDenied, "Permission denied: x"}, {K::ProcessAlreadyRunning, "Process already running: x"},
  };
  for (const auto& [kind, text] : prefixes) EXPECT_EQ(to_string(InstallerError::text(kind, "x")), text);

  // The text holds one backslash and two quotes; the debug form escapes each of them, while the
  // display form above adds only a prefix.
  EXPECT_EQ(debug(InstallerError::text(K::Config, "C:\\a \"b\"")), R"(Config("C:\\a \"b\""))");
  EXPECT_EQ(debug(InstallerError::not_installed()), "NotInstalled");
  EXPECT_EQ(debug(InstallerError::disk_space(2, 1)), "DiskSpaceInsufficient { required: 2, available: 1 }");
  EXPECT_EQ(debug(InstallerError::io("x", 2)),
            R"(Io { context: "x", source: Os { code: 2, message: "No such file or directory" } })");
}

TEST(RecordDebug, ShowsEveryFieldInOrder) {
  // The config text contains a word that can be searched for, to tell the full debug form from the
  // shortened one.
  auto c = read_install_config_text(with(R"("dependencies":[{"key":"git","installed":false}],"configYaml":"secret: 1")"));
  ASSERT_TRUE(c);
  // With the second argument left at its default, the config text is shown in full. Empty
  // optionals appear as None, and nested records are written in their own debug form.
  EXPECT_EQ(debug(*c),
            R"(InstallConfig { install_dir: "/opt/o", install_mode: "custom", install_type: None, old_install_dir: None, )"
            R"(dependencies: [DependencyStatus { key: "git", installed: false }], database: DatabaseConfigInput { type: "sqlite" }, )"
            R"(server_port: None, create_shortcut: true, launch_now: false, keep_data: false, config_yaml: Some("secret: 1"), )"
            R"(current_version: None, new_version: None })");
  // Checks only that the text is gone; the wording that takes its place is not fixed here.
  EXPECT_EQ(debug(*c, false).find("secret"), std::string::npos);
  EXPECT_EQ(debug(InstallProgress{"a", "b", 3, "m\n\x01", std::nullopt}),
            R"(InstallProgress { step: "a", status: "b", progress: Some(3), message: Some("m\n\u{1}"), details: None })");
}

}  // namespace
}  // namespace orbana::installer
