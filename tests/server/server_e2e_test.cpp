// Runs the real orbana-server program in temp folders: a config file, a
// SQLite file migrated by the real migrate program, a ./web client, real
// HTTP over loopback, real signals.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/test_http.h"
#include "server_process.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using ::testing::HasSubstr;
using ::testing::Not;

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
  // The WebSocket route sits in the API group; the thread below has never
  // run an agent, so there is nothing running to restore. The connection
  // stays open through the shut-down below.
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
      {"GET", "/assets/nothing.js", 404, "404 page not found", nullptr},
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
        raw_request(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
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
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"https://team.example", 200},
      {"http://127.0.0.1:" + std::to_string(port_), 200},
      // Another port on this machine is another site: a preview, a local page.
      {"http://localhost:5173", 403},
      {"http://127.0.0.1:1", 403},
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
  // DNS rebinding: a foreign Host is refused before the Origin rule, on
  // plain requests and WebSocket upgrades alike.
  const std::string host = "evil.example:" + std::to_string(port_);
  for (const std::string target : {"/api/v1/projects", "/api/v1/ws?threadId=t"}) {
    SCOPED_TRACE(target);
    const std::string answer = raw_request(
        port_, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n{\"error\":\"host not allowed\"}"));
  }
  // Refused before its body, and for two Host fields.
  EXPECT_THAT(raw_request(port_, "POST /api/v1/projects?a=1 HTTP/1.1\r\nHost: " + host +
                                     "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(raw_request(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 400 "));

  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  // Preflights that pass end before the logger; every refusal of the
  // origin check is logged, preflights included.
  EXPECT_THAT(e.out, Not(HasSubstr(R"("method": "OPTIONS", "path": "/health")")));
  EXPECT_EQ(lines_with(e.out, R"("method": "GET", "path": "/health", "query": "", "status": 200,)").size(), 2u);
  EXPECT_EQ(lines_with(e.out, R"("method": "GET", "path": "/health", "query": "", "status": 403,)").size(), 4u);
  EXPECT_EQ(lines_with(e.out, R"("method": "OPTIONS", "path": "/api/v1/projects", "query": "", "status": 403,)").size(),
            4u);
  // So is every refusal of the Host check, at error level like them.
  for (const char* line : {R"("method": "GET", "path": "/api/v1/projects", "query": "", "status": 403,)",
                           R"("method": "GET", "path": "/api/v1/ws", "query": "threadId=t", "status": 403,)",
                           R"("method": "POST", "path": "/api/v1/projects", "query": "a=1", "status": 403,)",
                           R"("method": "GET", "path": "/health", "query": "", "status": 400,)"}) {
    const auto found = lines_with(e.out, line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_THAT(found[0], HasSubstr("ERROR"));
    EXPECT_THAT(found[0], HasSubstr(R"("client_ip": "127.0.0.1")"));
  }
  EXPECT_EQ(lines_with(e.out, "\tHTTP Request\t").size(), 14u);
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
      {"chat work root in the data folder",
       config() + "feishu:\n  enabled: true\nim:\n  work_dir: " + data().string() + "\n", "err",
       "Failed to load config from " + path + ": 配置错误: im.work_dir (" + data().string() +
           ") 不能是或包含数据目录 data.base_path"},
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

// A loopback socket to `port`, connected or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sockets this test opened, closed when it ends however it ends.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Raises this process's soft descriptor limit for one test, then puts it back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? want : std::min(want, saved_.rlim_max);
    ok_ = raised.rlim_cur >= want && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// 1,200 idle connections to a server held to 1,024 descriptors: it stays
// up and answers while they are open, and at once after they close.
TEST_F(ServerProcess, IdleConnectionsPastTheDescriptorLimitDoNotStopTheServer) {
  DescriptorLimit mine(1400);
  if (!mine.ok()) GTEST_SKIP() << "this test holds 1,200 connections itself";
  ASSERT_NO_FATAL_FAILURE(migrate());
  launcher_ = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  ASSERT_NO_FATAL_FAILURE(start(config()));

  Sockets idle;
  for (int i = 0; i < 1200; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    FAIL() << "the server ended:\n" << slurp(root_ / "stderr");
  }
  EXPECT_EQ(call("GET", "/health").status, 200);

  // Accepts failed while every descriptor was taken: the server still
  // takes the next connection once they close.
  idle.close_all();
  EXPECT_EQ(call("GET", "/health").status, 200);

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A memory figure of the server in MiB, from /proc: "VmRSS:" (resident
// now) or "RssAnon:" (its own, apart from the files it maps).
long status_mib(pid_t pid, std::string_view key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size())) / 1024;
  }
  return -1;
}
long resident_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }

// Sets an environment variable for the children this test starts, and puts
// the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const std::optional<std::string>& old() const { return old_; }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Twenty clients ask for a 64 MiB file and then stop reading. The server
// holds a piece of each answer, not the file: its memory hardly grows, and
// it answers everyone else meanwhile. The server's memory is capped for
// the test, so a server that kept each file whole fails by running into the
// cap instead of taking the machine's memory.
// Caps the memory of the server a test starts, for as long as it lives:
// by RLIMIT_AS in a plain build; in a sanitizer build, whose shadow memory
// needs far more address space than any cap, by ASan's own
// hard_rss_limit_mb, which ends the process once its resident memory
// passes the limit.
class MemoryCap {
 public:
  MemoryCap(long mib, [[maybe_unused]] std::vector<std::string>& launcher) {
#if defined(__SANITIZE_ADDRESS__)
    const char* old_options = std::getenv("ASAN_OPTIONS");
    asan_.emplace("ASAN_OPTIONS", (old_options && *old_options ? std::string(old_options) + ":" : std::string()) +
                                      "hard_rss_limit_mb=" + std::to_string(mib));
#else
    launcher = {"/usr/bin/prlimit", "--as=" + std::to_string((mib + 1024) << 20), "--"};
#endif
  }

 private:
  std::optional<ScopedEnv> asan_;
};

TEST_F(ServerProcess, ClientsThatStopReadingALargeFileDoNotTakeTheServersMemory) {
  constexpr std::uintmax_t kFileSize = 64u << 20;
  constexpr int kClients = 20;
  constexpr long kCapMib = 1024;  // well below the 1,280 MiB twenty whole files would take
  std::filesystem::resize_file(work() / "web" / "assets" / "app.js", kFileSize);
  const MemoryCap cap(kCapMib, launcher_);
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_EQ(call("GET", "/health").status, 200);
  const long before = resident_mib(pid_);
  ASSERT_GT(before, 0);

  // Each client reads the head of its answer, which comes with the first
  // piece once the server has opened the file, and then nothing more.
  Sockets readers;
  const std::string request = "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    readers.fds.push_back(fd);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  for (int fd : readers.fds) {
    char head[512];
    const ssize_t got = ::recv(fd, head, sizeof head, 0);
    ASSERT_GT(got, 0) << "no answer began:\n" << slurp(root_ / "stderr");
    EXPECT_TRUE(std::string_view(head, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 200 "));
  }

  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the server ended:\n" << slurp(root_ / "stderr");
  const long after = resident_mib(pid_);
  EXPECT_LT(after - before, 256) << "resident " << before << " MiB before, " << after << " MiB with the readers";
  EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);

  readers.close_all();
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// Clients send 250 MB bodies the server refuses whatever they hold: to a
// JSON route, from a foreign Host (the DNS rebinding road), from a page of
// another site. Each is refused from its head, before the client has sent
// any of the body, and what it sends on is dropped, never held: the
// server's memory hardly grows, under a cap well below what the bodies
// would take.
TEST_F(ServerProcess, LargeBodiesRefusedFromTheirHeadAreNeverHeld) {
  constexpr std::uint64_t kBody = 250'000'000;
  constexpr int kPerCase = 4;
  constexpr long kCapMib = 1024;
  const MemoryCap cap(kCapMib, launcher_);
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_EQ(call("GET", "/health").status, 200);
  const long before = resident_mib(pid_);
  ASSERT_GT(before, 0);

  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string head;  // without the length and the blank line
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"own origin, a JSON route",
       "POST /api/v1/messages/thread/0b6f3c2e-8a51-4d0e-9a63-5b1f0e7d2c41 HTTP/1.1\r\nHost: " + own +
           "\r\nOrigin: http://" + own + "\r\nContent-Type: application/json\r\n",
       413, "request body too large"},
      {"a foreign Host, an upload route",
       "POST /api/v1/team-packages/import HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       403, "host not allowed"},
      {"a page of another site, an upload route",
       "POST /api/v1/settings HTTP/1.1\r\nHost: " + own +
           "\r\nOrigin: https://pages.example\r\nSec-Fetch-Site: cross-site\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\n",
       403, "origin not allowed"},
  };
  std::vector<std::unique_ptr<orbana::http::testing::RawSocket>> senders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kPerCase; ++i) {
      auto s = std::make_unique<orbana::http::testing::RawSocket>(port_, 10s);
      ASSERT_TRUE(s->send_all(c.head + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n"));
      const std::string head = s->read_head();
      ASSERT_EQ(head.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << head;
      const std::size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << head;
      EXPECT_EQ(s->read_exact(std::stoul(head.substr(at + 16))), orbana::dump_json(orbana::Json{{"error", c.error}}));
      senders.push_back(std::move(s));
    }
  }
  // Every client sends its body all the same, until the server closes.
  std::vector<std::thread> sending;
  for (auto& s : senders) {
    sending.emplace_back([fd = s->fd()] {
      const std::string piece(1 << 20, 'x');
      for (std::uint64_t sent = 0; sent < kBody; sent += piece.size()) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
  }
  for (auto& t : sending) t.join();

  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the server ended:\n" << slurp(root_ / "stderr");
  const long after = resident_mib(pid_);
  EXPECT_LT(after - before, 256) << "resident " << before << " MiB before, " << after << " MiB after the bodies";

  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A small JSON post, as a person's message or a saved role is: its status.
int small_post(std::uint16_t port, int i) {
  orbana::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/agents";
  req.headers.add("Content-Type", "application/json");
  req.body = orbana::dump_json(orbana::Json{{"name", "role " + std::to_string(i)}, {"systemPrompt", "help"}});
  req.timeout = 10s;
  auto r = orbana::http::fetch(req);
  return r ? r->status : 0;
}

// The head of a multipart upload of `length` bytes to the team package
// import.
std::string upload_head(std::uint16_t port, std::uint64_t length) {
  return "POST /api/v1/team-packages/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Clients that each declare the largest upload and send it at 10 KB/s hold
// only what they sent: a person's small posts go through meanwhile, and
// each slow body is ended once it falls behind the rate a body must keep.
TEST_F(ServerProcess, SlowClientsHoldingDeclaredBodiesLeaveSmallPostsGoingThrough) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  constexpr int kSlow = 3;
  std::vector<std::unique_ptr<orbana::http::testing::RawSocket>> slow;
  std::vector<std::thread> sending;
  std::atomic<bool> done{false};
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<orbana::http::testing::RawSocket>(port_, 60s));
    ASSERT_TRUE(slow.back()->send_all(upload_head(port_, 256ull << 20) + "--b\r\n"));
    sending.emplace_back([fd = slow.back()->fd(), &done] {
      const std::string piece(1000, 'x');
      while (!done && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) std::this_thread::sleep_for(100ms);
    });
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(small_post(port_, i), 201) << "post " << i;
    std::this_thread::sleep_for(200ms);
  }
  for (auto& s : slow) {
    const std::string head = s->read_head();
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 408 ") << head;
  }
  done = true;
  for (auto& t : sending) t.join();
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// The bytes of the bodies the server is writing to files under `folder`:
// those of its open descriptors that lie there, named or not.
std::uint64_t body_file_bytes(pid_t pid, const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    struct stat st {};
    if (!link_ec && target.starts_with(folder.string() + "/") && ::stat(fd.path().c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// The peak of a memory figure of the server ("RssAnon:") while `work`
// runs, sampled every 5 ms, in MiB.
template <class Work>
long peak_mib(pid_t pid, std::string_view key, Work&& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{status_mib(pid, key)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), status_mib(pid, key));
      std::this_thread::sleep_for(5ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak.load(), status_mib(pid, key));
}

// Two large uploads at once, sent with their lengths and chunked, are
// written to files as they arrive: when all but their last bytes are in,
// the server's body files hold them, and its own memory (anonymous: what
// the kernel cannot drop or write out) hardly grows, nor while the handler
// reads each form where it lies. Kept in memory, each would cost at least
// its size, and a chunked one grown by doubling up to twice that.
TEST_F(ServerProcess, LargeUploadsLieOnDiskNotInMemory) {
  constexpr std::uint64_t kFile = 150'000'000;
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_EQ(call("GET", "/health").status, 200);
  const std::string opening = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team.txt\"\r\n\r\n";
  const std::string closing = "\r\n--b--\r\n";
  const std::uint64_t form = opening.size() + kFile + closing.size();
  const std::filesystem::path folder = std::filesystem::canonical(data()) / "run" / "bodies";

  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with their lengths");
    // The form in pieces as they go on the wire, and the bytes that end the
    // request.
    const auto piece = [chunked](std::string_view bytes) {
      if (!chunked) return std::string(bytes);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      return size_line + std::string(bytes) + "\r\n";
    };
    const std::string head =
        chunked ? "POST /api/v1/team-packages/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n"
                : upload_head(port_, form);
    const std::string ending = chunked ? piece(closing) + "0\r\n\r\n" : closing;
    const long before = status_mib(pid_, "RssAnon:");
    const long peak = peak_mib(pid_, "RssAnon:", [&] {
      // Each sends all but its last byte, so that both bodies are held at once.
      std::vector<std::unique_ptr<orbana::http::testing::RawSocket>> uploads;
      std::vector<std::thread> sending;
      for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<orbana::http::testing::RawSocket>(port_, 60s));
        sending.emplace_back([&, &s = *uploads.back()]() {
          const std::string mib = piece(std::string(1 << 20, 'z'));
          EXPECT_TRUE(s.send_all(head + piece(opening)));
          std::uint64_t sent = 0;
          for (; sent + (1 << 20) <= kFile; sent += 1 << 20) {
            if (!s.send_all(mib)) return;
          }
          s.send_all(piece(std::string(kFile - sent, 'z')));
          s.send_all(std::string_view(ending).substr(0, ending.size() - 1));
        });
      }
      for (auto& t : sending) t.join();
      const std::uint64_t whole = 2 * (chunked ? form : form - 1);
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (body_file_bytes(pid_, folder) < whole && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(body_file_bytes(pid_, folder), whole) << "in " << folder;
      for (auto& s : uploads) ASSERT_TRUE(s->send_all(ending.substr(ending.size() - 1)));
      for (auto& s : uploads) {
        const std::string answer = s->read_head();
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 400 ") << answer;
      }
    });
    EXPECT_LT(peak - before, 64) << "peak " << peak - before << " MiB above " << before
                                 << " MiB for two bodies of " << (form >> 20) << " MiB";
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A chunked JSON body is held to its route's limit to the byte, its last
// piece included: 8 MiB is taken, one piece of 1,000 bytes more refused.
TEST_F(ServerProcess, AChunkedJsonBodyIsHeldToItsLimitToTheByte) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  constexpr std::size_t kLimit = 8u << 20;
  const auto chunked_post = [&](std::size_t size) {
    // A role's texts are bounded far below the route's limit: the body is
    // made up to its size with the whitespace JSON allows between tokens.
    const std::string open = R"({"name":"big","systemPrompt":"p")";
    std::string json = open + std::string(size - open.size() - 1, ' ') + "}";
    orbana::http::testing::RawSocket s(port_, 60s);
    EXPECT_TRUE(s.send_all("POST /api/v1/agents HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (std::size_t at = 0; at < json.size(); at += 1u << 20) {
      const std::string piece = json.substr(at, 1u << 20);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      const bool last = at + piece.size() == json.size();
      // The last piece comes with the end of the body, in one read.
      if (!s.send_all(size_line + piece + "\r\n" + (last ? "0\r\n\r\n" : ""))) break;
    }
    const std::string head = s.read_head();
    return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  };
  EXPECT_EQ(chunked_post(kLimit), 201);
  EXPECT_EQ(chunked_post(kLimit + 1000), 413);
  const auto roles = orbana::Json::parse(call("GET", "/api/v1/agents").body);
  int big = 0;
  for (const auto& r : roles) big += r.value("name", "") == "big";
  EXPECT_EQ(big, 1);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A request refused from its head, pipelined behind one still being
// handled, is answered after that one's answer, which it never cuts off.
TEST_F(ServerProcess, APipelinedRefusalFollowsTheAnswerBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  orbana::http::testing::RawSocket s(port_, 10s);
  // A list answered whole, with its length (the projects' list is chunked).
  ASSERT_TRUE(s.send_all("GET /api/v1/markets HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\n\r\nPOST /api/v1/agents HTTP/1.1\r\nHost: rebound.example\r\n"
                         "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
  std::string head = s.read_head();
  EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 200 ") << head;
  const std::size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << head;
  EXPECT_EQ(s.read_exact(std::stoul(head.substr(at + 16))), R"({"data":[],"total":0})");
  head = s.read_head();
  EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 403 ") << head;
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A client that shuts its sending side once its request is sent (as
// `nc -N` and `socat` do) has that request run, answered and stored; one
// whose request the shut cuts short is told so, and nothing is stored.
TEST_F(ServerProcess, AHalfClosedRequestIsAnsweredAndStoredUnlessTheShutCutsIt) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const std::string head_of_post = "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\nContent-Type: application/json\r\n";
  const auto project = [&](const std::string& name) {
    return R"({"name":")" + name + R"(","localPath":")" + work().string() + R"("})";
  };
  const auto declared = [&](const std::string& body, std::size_t length) {
    return head_of_post + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  const auto chunked = [&](const std::string& piece) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    return head_of_post + "Transfer-Encoding: chunked\r\n\r\n" + size_line + piece + "\r\n";
  };
  struct Case {
    const char* name;
    std::string sent;  // then the sending side is shut
    int status;
    std::string error;  // in the answer's body; "" for the created project
    std::string stored;  // the project this leaves; "" for none
  };
  const std::string whole = project("whole");
  const std::string whole_chunked = project("whole chunked");
  const std::string cut = project("cut");
  const Case cases[] = {
      {"a whole post", declared(whole, whole.size()), 201, "", "whole"},
      {"a whole chunked post", chunked(whole_chunked) + "0\r\n\r\n", 201, "", "whole chunked"},
      {"a body short of its length", declared(cut, cut.size() + 10), 400,
       "request body cut short: the client stopped sending before its end", ""},
      {"a chunked body without its end", chunked(project("cut chunked")), 400,
       "request body cut short: the client stopped sending before its end", ""},
      {"a head without its end", head_of_post, 400, "request cut short: the client stopped sending before its end",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orbana::http::testing::RawSocket s(port_, 20s);
    ASSERT_TRUE(s.send_all(c.sent));
    s.shutdown_send();
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    // Interim answers (a client that shut its side is asked whether it is
    // still there) come before the answer, which is the last.
    while (answer.rfind("HTTP/1.1 1", 0) == 0) answer.erase(0, answer.find("\r\n\r\n") + 4);
    ASSERT_GE(answer.size(), 12u) << answer;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.error.empty()) {
      EXPECT_EQ(orbana::Json::parse(body).value("name", ""), c.stored) << body;
    } else {
      EXPECT_EQ(orbana::Json::parse(body).value("error", ""), c.error) << body;
    }
  }
  std::vector<std::string> names;
  for (const auto& p : orbana::Json::parse(call("GET", "/api/v1/projects").body)) names.push_back(p.value("name", ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("whole", "whole chunked"));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// At a low descriptor limit, WebSocket sessions stop at their share of the
// connection budget: past it an upgrade is refused with 503 at once, and
// the API still answers while every session stays open.
TEST_F(ServerProcess, WebSocketSessionsStopAtTheirShareOfTheDescriptors) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  launcher_ = {"/usr/bin/prlimit", "--nofile=256:256", "--"};
  ASSERT_NO_FATAL_FAILURE(start(config()));

  // 256 descriptors give 128 connections, and sessions half of those.
  constexpr int kSessionCap = 64;
  const std::string target = "/api/v1/ws?threadId=0b6f3c2e-8a51-4d0e-9a63-5b1f0e7d2c41";
  orbana::ws::testing::WsTestClient::Options options;
  options.timeout = 5000ms;
  std::vector<std::unique_ptr<orbana::ws::testing::WsTestClient>> sessions;
  int refused_status = 0;  // 0: no answer at all
  for (int i = 0; i < 256; ++i) {
    auto client = std::make_unique<orbana::ws::testing::WsTestClient>(port_, target, options);
    if (client->status() != 101) {
      refused_status = client->status();
      break;
    }
    sessions.push_back(std::move(client));
  }
  EXPECT_EQ(refused_status, 503) << "after " << sessions.size() << " sessions";
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kSessionCap));

  EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);

  sessions.clear();
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A git host on loopback that accepts connections and never reads them:
// the address of its repository `name`. Its listener is kept in `keep`.
std::string silent_git_url(Sockets& keep, const std::string& name) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  keep.fds.push_back(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(silent, 256) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + name;
}

// Sends each request on a connection of its own, kept in `waiting`.
void send_each(std::uint16_t port, const std::vector<std::string>& requests, Sockets& waiting) {
  for (const auto& request : requests) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    waiting.fds.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
}

std::pair<int, int> answered_and_silent(const Sockets& waiting, std::string_view status_line);

// A server with one market whose git host accepts connections and never
// answers them.
class SilentMarket : public ServerProcess {
 protected:
  void SetUp() override {
    ServerProcess::SetUp();
    const std::string git_url = silent_git_url(listener_, "market.git");
    ASSERT_FALSE(git_url.empty());
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    auto added = call("POST", "/api/v1/markets", {{"Content-Type", "application/json"}},
                      orbana::dump_json(orbana::Json{{"name", "silent"}, {"url", git_url}}));
    ASSERT_EQ(added.status, 200) << added.body;
    market_id_ = orbana::Json::parse(added.body).at("id").get<std::string>();
  }

  // Sends the 70 requests that clone, each on a connection of its own, and
  // expects all but the eight that clone to be refused, and /health and
  // `route` to answer while the eight still wait.
  void expect_answering_past(const std::vector<std::string>& requests, const std::string& route) {
    ASSERT_EQ(requests.size(), 70u);
    Sockets waiting;
    ASSERT_NO_FATAL_FAILURE(send_each(port_, requests, waiting));
    std::pair<int, int> seen;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         (seen = answered_and_silent(waiting, "HTTP/1.1 503 ")).first < 70 - 8 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }

    EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_EQ(call("GET", route).status, 200);
    // ... while the eight still wait on git.
    seen = answered_and_silent(waiting, "HTTP/1.1 503 ");
    EXPECT_EQ(seen.first, 70 - 8);
    EXPECT_EQ(seen.second, 8);
  }

  Sockets listener_;
  std::string market_id_;
};

// Refreshes of a market whose host accepts and never answers wait on git
// for minutes; past a few of them the rest are refused at once, and the
// server's other routes keep answering.
TEST_F(SilentMarket, RefreshesLeaveTheServerAnswering) {
  const std::string refresh = "POST /api/v1/markets/" + market_id_ + "/refresh HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n";
  expect_answering_past(std::vector<std::string>(70, refresh), "/api/v1/projects");
}

// Heads of uploads that declare the largest body, pipelined behind a
// refresh that waits on git, hold nothing while they wait: a person's
// small posts go through.
TEST_F(SilentMarket, IdleUploadHeadsBehindASlowRefreshHoldNothing) {
  const std::string refresh = "POST /api/v1/markets/" + market_id_ + "/refresh HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n";
  Sockets waiting;
  ASSERT_NO_FATAL_FAILURE(send_each(port_, std::vector<std::string>(2, refresh + upload_head(port_, 256ull << 20)),
                                    waiting));
  std::this_thread::sleep_for(500ms);  // both heads read while their refreshes wait
  for (int i = 0; i < 5; ++i) EXPECT_EQ(small_post(port_, i), 201) << "post " << i;
}

// So do package update checks, previews and syncs, which clone the market
// first.
TEST_F(SilentMarket, PackageSyncsLeaveTheServerAnswering) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const auto post = [&](const std::string& path, const std::string& body) {
    return "POST /api/v1/team-package-sync/" + path + " HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string item = R"({"packageName":"p","marketId":")" + market_id_ + R"("})";
  const std::string items = R"({"packages":[{"name":"p","marketId":")" + market_id_ + R"("}]})";
  std::vector<std::string> requests;
  for (int i = 0; i < 14; ++i) {
    requests.push_back("GET /api/v1/team-package-sync/check-update HTTP/1.1\r\n" + host + "\r\n");
    requests.push_back(post("preview", item));
    requests.push_back(post("preview-batch", items));
    requests.push_back(post("sync", item));
    requests.push_back(post("sync-batch", items));
  }
  expect_answering_past(requests, "/api/v1/team-package-sync/local-versions");
}

// How many of `waiting` have an answer that starts with `status_line`, and
// how many have no answer at all, read without taking the bytes.
std::pair<int, int> answered_and_silent(const Sockets& waiting, std::string_view status_line) {
  int answered = 0;
  int silent = 0;
  for (int fd : waiting.fds) {
    char buf[64];
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    if (got > 0 && std::string_view(buf, static_cast<std::size_t>(got)).starts_with(status_line)) ++answered;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++silent;
  }
  return {answered, silent};
}

// A server whose every outside peer accepts connections and never answers:
// a skill directory, a git host repositories may be imported from, an "api"
// skill registry, an "api" knowledge base, and a base agent whose CLI asks
// its API host and waits for the answer.
class SilentOutside : public ServerProcess {
 protected:
  void SetUp() override {
    ServerProcess::SetUp();
    const std::string any = silent_git_url(listener_, "");
    ASSERT_FALSE(any.empty());
    peer_ = any.substr(0, any.size() - 1);  // "http://127.0.0.1:<port>"
    const std::string host = peer_.substr(std::string("http://").size());
    const fs::path cli = root_ / "silent-cli";
    write(cli,
          "#!/bin/bash\n"
          "# Asks the API host, then waits for its answer.\n"
          "hostport=${ANTHROPIC_BASE_URL#http://}\n"
          "hostport=${hostport%%/*}\n"
          "exec 3<>\"/dev/tcp/${hostport%:*}/${hostport#*:}\" || exit 1\n"
          "printf 'POST /v1/messages HTTP/1.1\\r\\nHost: %s\\r\\n\\r\\n' \"$hostport\" >&3\n"
          "cat <&3\n");
    fs::permissions(cli, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config() + "skill:\n  directory_base_url: " + peer_ +
                                  "\n  repo_import_hosts:\n    - " + host + "\n"));
    registry_id_ = created("/api/v1/registries", {{"name", "silent"}, {"type", "api"}, {"url", peer_ + "/skills"}});
    knowledge_id_ = created("/api/v1/knowledge", {{"name", "silent"}, {"type", "api"}, {"queryEndpoint", peer_ + "/q"}});
    agent_id_ = created("/api/v1/base-agents",
                        {{"name", "silent"}, {"type", "claude_code"}, {"cliPath", cli.string()}, {"apiUrl", peer_}});
  }

  std::string created(const std::string& path, const orbana::Json& body) {
    auto r = call("POST", path, {{"Content-Type", "application/json"}}, orbana::dump_json(body));
    EXPECT_TRUE(r.status == 200 || r.status == 201) << path << ": " << r.body;
    auto j = orbana::Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", "") : "";
  }

  std::string post(const std::string& path, const std::string& body = "{}") const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // The requests of one kind of route that waits on the outside.
  std::vector<std::string> kind(const std::string& name) const {
    if (name == "repo import") {
      return {post("/api/v1/skills/import/repo", R"({"repoUrl":"https://)" +
                                                     peer_.substr(std::string("http://").size()) + R"(/x.git"})")};
    }
    if (name == "directory import") {
      return {post("/api/v1/skills/import/federated", R"({"registryId":"d","skillName":""})"),
              post("/api/v1/skills/import/federated", R"({"registryId":"d","skillName":"x"})")};
    }
    if (name == "registry sync") {
      return {post("/api/v1/registries/" + registry_id_ + "/sync"), post("/api/v1/registries/sync")};
    }
    if (name == "knowledge query") {
      return {post("/api/v1/knowledge/" + knowledge_id_ + "/query", R"({"query":"q"})"),
              post("/api/v1/knowledge/query", R"({"query":"q"})")};
    }
    if (name == "connection test") return {post("/api/v1/base-agents/" + agent_id_ + "/test")};
    ADD_FAILURE() << "no route kind " << name;
    return {};
  }

  // 70 requests taken in turn from `kinds`, each on a connection of its
  // own: `held` of them wait on the outside and the rest are refused 503 at
  // once, while the project list keeps answering.
  void expect_capped(const std::vector<std::string>& kinds, int held) {
    std::vector<std::vector<std::string>> each;
    for (const auto& k : kinds) each.push_back(kind(k));
    std::vector<std::string> requests;
    for (std::size_t i = 0; requests.size() < 70; ++i) {
      const auto& of = each[i % each.size()];
      requests.push_back(of[(i / each.size()) % of.size()]);
    }
    Sockets waiting;
    ASSERT_NO_FATAL_FAILURE(send_each(port_, requests, waiting));
    std::pair<int, int> seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((seen = answered_and_silent(waiting, "HTTP/1.1 503 ")).first < 70 - held &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);
    seen = answered_and_silent(waiting, "HTTP/1.1 503 ");
    EXPECT_EQ(seen.first, 70 - held);
    EXPECT_EQ(seen.second, held);
  }

  Sockets listener_;
  std::string peer_;
  std::string registry_id_, knowledge_id_, agent_id_;
};

// Every route that waits on an outside host holds a worker while it waits;
// against hosts that never answer, a few of each kind wait and the rest
// are refused at once, so the server's other routes keep answering.
TEST_F(SilentOutside, RepoImportsAreCapped) { expect_capped({"repo import"}, 8); }
TEST_F(SilentOutside, DirectoryImportsAreCapped) { expect_capped({"directory import"}, 8); }
TEST_F(SilentOutside, RegistrySyncsAreCapped) { expect_capped({"registry sync"}, 8); }
TEST_F(SilentOutside, KnowledgeQueriesAreCapped) { expect_capped({"knowledge query"}, 8); }
TEST_F(SilentOutside, ConnectionTestsAreCapped) { expect_capped({"connection test"}, 8); }

// All kinds at once share one cap: half the workers wait, whatever the mix.
TEST_F(SilentOutside, AllKindsTogetherHoldHalfTheWorkers) {
  expect_capped({"repo import", "directory import", "registry sync", "knowledge query", "connection test"}, 32);
}

}  // namespace
