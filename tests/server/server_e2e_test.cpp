// Runs the real orbana-server program in temp folders: a config file, a
// SQLite file migrated by the real migrate program, a ./web client, real
// HTTP over loopback, real signals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "ws/test_ws_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One request over a fresh connection, sent exactly as written (an HTTP
// library would clean "/a/../b" before sending it).
std::string raw_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Signals only the child this test started: a pid of 0 or -1 would reach
// the whole process group or every process of the user.
void signal_child(pid_t pid, int sig) {
  ASSERT_GT(pid, 0);
  ::kill(pid, sig);
}

struct Exit {
  int code = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orbana-server-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(work());
    write(work() / "web" / "index.html", "<html>orbana client</html>");
    write(work() / "web" / "favicon.svg", "<svg/>");
    write(work() / "web" / "assets" / "app.js", "console.log('orbana');");
    write(root_ / "secret.txt", "not for browsers");
    fs::create_directories(data() / "sqlite");  // the database file's folder is the installer's to make
  }
  void TearDown() override {
    if (pid_ > 0) {
      signal_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path work() const { return root_ / "work"; }
  fs::path data() const { return root_ / "data"; }

  // A valid configuration; `extra` lines are added at the end of the top
  // level (later keys of the same section are not merged, so use `server`).
  std::string config(const std::string& server_section = "server:\n  port: 0\n  mode: release\n") const {
    return server_section + "data:\n  base_path: " + data().string() +
           "\n"
           "database:\n  type: sqlite\n  path: " +
           (data() / "sqlite" / "orbana.db").string() +
           "\n"
           "redis:\n  addr: 127.0.0.1:1\n"
           "agent_assets:\n  base_path: " +
           (data() / "agent-assets").string() +
           "\n"
           "agent_config:\n  data_dir: " +
           (data() / "agent-configs").string() +
           "\n"
           "reporter:\n  enabled: false\n"
           "logging:\n  level: info\n";
  }

  void migrate() {
    Exit e = run_to_end(MIGRATE_BIN, {"up", "--db", (data() / "sqlite" / "orbana.db").string(), "--dir",
                                      std::string(ORBANA_SOURCE_DIR) + "/sql-change/v1.0.0/sqlite"});
    ASSERT_EQ(e.code, 0) << e.out << e.err;
  }

  pid_t spawn(const char* program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, work().c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << program << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Waits for the process to end, up to `limit`; kills it after that.
  Exit wait_exit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    Exit e;
    if (pid <= 0) {
      ADD_FAILURE() << "no process to wait for";
      return e;
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
      ADD_FAILURE() << "process did not end in time";
      signal_child(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (pid == pid_) pid_ = -1;
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = slurp(root_ / "stdout");
    e.err = slurp(root_ / "stderr");
    return e;
  }

  Exit run_to_end(const char* program, const std::vector<std::string>& args) {
    return wait_exit(spawn(program, args));
  }

  // Starts the server with this configuration and waits until it listens.
  void start(const std::string& yaml) {
    write(root_ / "config.yaml", yaml);
    pid_ = spawn(SERVER_BIN, {"-config", (root_ / "config.yaml").string()});
    ASSERT_GT(pid_, 0);
    const std::regex listening(R"(Starting server[^\n]*"port": (\d+))");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string out = slurp(root_ / "stdout");
      if (std::regex_search(out, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "server ended early:\n" << out << slurp(root_ / "stderr");
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "server did not start listening";
  }

  // SIGTERM, then everything it printed.
  Exit stop() {
    if (pid_ <= 0) {
      ADD_FAILURE() << "no server running";
      return {};
    }
    signal_child(pid_, SIGTERM);
    return wait_exit(pid_);
  }

  orbana::http::ClientResponse call(const std::string& method, const std::string& path,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string body = {}) {
    orbana::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    req.follow_redirects = false;
    req.timeout = 10s;
    auto r = orbana::http::fetch(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : orbana::http::ClientResponse{};
  }

  fs::path root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ServerProcess, ServesBuiltInRoutesAndTheClientThenStopsInOrderOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));

  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(health.body, std::regex(R"re(\{"buildTime":"unknown","gitCommit":"unknown","status":"ok",)re"
                                                       R"re("time":"[-0-9T:]+(Z|[+-]\d\d:\d\d)","version":"v1\.2\.3-20260425-150854"\})re")))
      << health.body;
  EXPECT_EQ(call("GET", "/ready").body, R"({"status":"ready"})");
  EXPECT_EQ(call("GET", "/api/v1/system/version").body, R"({"baseVersion":"1.2.3","version":"v1.2.3-20260425-150854"})");
  // The WebSocket route sits in the API group; with no execution engine
  // yet, a thread has no running agents and nothing to recover. The
  // connection stays open through the shut-down below.
  auto ws = call("GET", "/api/v1/ws");
  EXPECT_EQ(ws.status, 400);
  EXPECT_EQ(ws.body, R"({"error":"threadId required"})");
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=0b6f3c2e-8a51-4d0e-9a63-5b1f0e7d2c41&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  auto connected = browser.next();
  ASSERT_TRUE(connected);
  EXPECT_THAT(*connected, HasSubstr(R"("type":"connected")"));
  auto restore = browser.next();
  ASSERT_TRUE(restore);
  EXPECT_THAT(*restore, HasSubstr(R"("type":"agent_state_restore")"));
  EXPECT_THAT(*restore, HasSubstr(R"("payload":{"runningAgents":null})"));
  EXPECT_FALSE(browser.next_within(300ms));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", 200, "<html>orbana client</html>", nullptr},  // the installer's probe
      {"GET", "/projects/7/threads/9", 200, "<html>orbana client</html>", nullptr},
      {"POST", "/health", 200, "<html>orbana client</html>", nullptr},
      {"GET", "/assets/app.js", 200, "console.log('orbana');", nullptr},
      {"GET", "/assets/nothing.js", 200, "<html>orbana client</html>", nullptr},
      {"GET", "/favicon.svg", 200, "<svg/>", nullptr},
      {"GET", "/favicon.ico", 404, "404 page not found", nullptr},
      {"GET", "/index.html", 301, nullptr, "./"},
      {"GET", "/health/", 301, nullptr, "/health"},
      {"DELETE", "/ready/", 200, "<html>orbana client</html>", nullptr},  // no DELETE route to redirect to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(r.headers.get("Location"), c.location);
    }
  }
  auto range = call("GET", "/assets/app.js", {{"Range", "bytes=8-13"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "log('o");
  EXPECT_EQ(range.headers.get("Content-Type"), "text/javascript; charset=utf-8");

  for (const char* target : {"/assets/../../secret.txt", "/a/../b"}) {
    const std::string answer =
        raw_request(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 ")) << target;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\ninvalid URL path")) << target;
  }

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_THAT(e.out, ::testing::StartsWith("Loaded config from: " + (root_ / "config.yaml").string() + "\n"));
  EXPECT_EQ(lines_with(e.out, "Redis not available, running without cache").size(), 1u);

  // Requests are logged after they finish, at error level from 400 up;
  // redirects never reach the logger.
  const auto requests = lines_with(e.out, "\tHTTP Request\t");
  EXPECT_THAT(requests, ::testing::Contains(::testing::AllOf(HasSubstr("INFO"), HasSubstr(R"("path": "/health", "query": "", "status": 200)"))));
  EXPECT_THAT(requests, ::testing::Contains(::testing::AllOf(HasSubstr("ERROR"), HasSubstr(R"("path": "/favicon.ico", "query": "", "status": 404)"))));
  EXPECT_THAT(requests, ::testing::Contains(::testing::AllOf(HasSubstr("INFO"), HasSubstr(R"("method": "GET", "path": "/assets/app.js", "query": "", "status": 206)"))));
  EXPECT_THAT(requests, ::testing::Each(Not(HasSubstr(R"("path": "/health/")"))));
  EXPECT_THAT(requests, ::testing::Contains(HasSubstr(R"("path": "/index.html", "query": "", "status": 301)")));

  // Shut-down order, and the same entries in server.log.
  const std::size_t shutting = e.out.find("Shutting down server...");
  const std::size_t exited = e.out.find("Server exited");
  ASSERT_NE(shutting, std::string::npos) << e.out;
  ASSERT_NE(exited, std::string::npos) << e.out;
  EXPECT_LT(e.out.find("Starting server"), shutting);
  EXPECT_LT(shutting, exited);
  const std::string file_log = slurp(data() / "logs" / "server.log");
  EXPECT_THAT(file_log, HasSubstr("Shutting down server..."));
  EXPECT_THAT(file_log, HasSubstr("Server exited"));
  EXPECT_THAT(file_log, HasSubstr("Log maintenance completed"));
}

TEST_F(ServerProcess, PreflightsEndAtCorsAndForeignOriginsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start(config("server:\n  port: 0\n  mode: test\n  allowed_origins:\n    - https://team.example\n")));

  for (const char* path : {"/api/v1/projects", "/health"}) {
    SCOPED_TRACE(path);
    auto pre = call("OPTIONS", path, {{"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  struct Case {
    const char* origin;
    int status;
  };
  const Case cases[] = {
      {"https://team.example", 200},
      {"http://localhost:5173", 200},
      {"http://127.0.0.1:1", 200},
      {"https://evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = call("GET", "/health", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), c.status == 200);
    auto pre = call("OPTIONS", "/api/v1/projects", {{"Origin", c.origin}});
    EXPECT_EQ(pre.status, c.status == 200 ? 204 : 403);
  }

  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  EXPECT_THAT(e.out, Not(HasSubstr(R"("method": "OPTIONS")")));
  EXPECT_THAT(e.out, Not(HasSubstr("\"status\": 403")));
  // Only the three GETs that passed the origin check reached the logger.
  EXPECT_EQ(lines_with(e.out, "\tHTTP Request\t").size(), 3u);
}

TEST_F(ServerProcess, ASecondSignalDoesNotCutTheShutdownShort) {
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_GT(pid_, 0);
  signal_child(pid_, SIGTERM);
  signal_child(pid_, SIGINT);
  signal_child(pid_, SIGTERM);
  const Exit e = wait_exit(pid_);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(lines_with(e.out, "Shutting down server...").size(), 1u);
  EXPECT_EQ(lines_with(e.out, "Server exited").size(), 1u);
}

TEST_F(ServerProcess, APortInUseEndsTheStartWithStatus1) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  write(root_ / "config.yaml", config("server:\n  port: " + std::to_string(port) + "\n  host: 127.0.0.1\n"));
  const Exit e = run_to_end(SERVER_BIN, {"-config", (root_ / "config.yaml").string()});
  ::close(busy);
  EXPECT_EQ(e.code, 1);
  const std::size_t starting = e.out.find("Starting server\t{\"port\": " + std::to_string(port) + "}");
  const std::size_t failed = e.out.find("Failed to start server");
  ASSERT_NE(starting, std::string::npos) << e.out;
  ASSERT_NE(failed, std::string::npos) << e.out;
  EXPECT_LT(starting, failed);
  EXPECT_THAT(lines_with(e.out, "Failed to start server")[0], HasSubstr("FATAL"));
  EXPECT_THAT(e.out, Not(HasSubstr("Shutting down server...")));
}

TEST_F(ServerProcess, StartUpFailuresNameTheirCauseAndExit1) {
  fs::remove_all(data());
  write(data(), "a file where the data folder should be");
  struct Case {
    const char* name;
    std::string yaml;  // "" = no file at all
    const char* stream;
    std::string text;
  };
  const std::string path = (root_ / "config.yaml").string();
  const Case cases[] = {
      {"missing file", "", "err", "Failed to load config from " + path + ": failed to read config: "},
      {"malformed file", "server: [1, 2\n", "err", "Failed to load config from " + path + ": failed to "},
      {"invalid file", "server:\n  port: 0\n", "err", "Failed to load config from " + path + ": 配置错误: "},
      {"logs folder not creatable", config(), "err", "Failed to init logger: failed to create log directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (!c.yaml.empty()) write(path, c.yaml);
    const Exit e = run_to_end(SERVER_BIN, {"-config", path});
    EXPECT_EQ(e.code, 1);
    EXPECT_THAT(c.stream == std::string("err") ? e.err : e.out, HasSubstr(c.text));
    EXPECT_THAT(e.out, Not(HasSubstr("Starting server")));
  }
  fs::remove(data());
  fs::create_directories(data() / "sqlite");

  // With the logger up, failures are fatal entries.
  struct Fatal {
    const char* name;
    std::string yaml;
    const char* text;
  };
  std::string bad_db = config();
  bad_db.replace(bad_db.find((data() / "sqlite").string()), (data() / "sqlite").string().size(),
                 (root_ / "secret.txt" / "sqlite").string());
  const Fatal fatals[] = {
      {"database", bad_db, "Failed to connect to database"},
      {"mode", config("server:\n  port: 0\n  mode: production\n"), "production"},
  };
  for (const auto& c : fatals) {
    SCOPED_TRACE(c.name);
    write(path, c.yaml);
    const Exit e = run_to_end(SERVER_BIN, {"-config", path});
    EXPECT_NE(e.code, 0);
    const auto lines = lines_with(e.out, c.text);
    ASSERT_EQ(lines.size(), 1u) << e.out;
    EXPECT_THAT(lines[0], HasSubstr("FATAL"));
    EXPECT_THAT(e.out, Not(HasSubstr("Starting server")));
    if (std::string_view(c.name) == "mode") {
      EXPECT_THAT(lines[0], ::testing::ContainsRegex("debug.*release.*test"));
    }
  }
}

}  // namespace
