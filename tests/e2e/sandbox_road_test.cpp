// Project previews through the built orbana-server, without Docker: a
// static folder and a small Python app under the server's repos/ folder,
// each started over HTTP, reached through the server's forwarding route,
// found by thread and stopped; a preview that never answers; and previews
// that must not outlive the server. `python` is Debian's python3 (or a
// script standing in for it), put first on the server's PATH. The previews
// use the fixed ports 3002 and 5000.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/test_http.h"
#include "server_process.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

// Ended, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The local addresses (kernel hex form) of the sockets listening on `port`,
// IPv4 and IPv6.
std::vector<std::string> listening_addresses(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(slurp(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) out.push_back(local.substr(0, local.size() - 5));
    }
  }
  return out;
}

class SandboxRoad : public ServerProcess {
 protected:
  void SetUp() override {
    ServerProcess::SetUp();
    fs::create_directories(root_ / "bin");
    fs::create_symlink("/usr/bin/python3", root_ / "bin" / "python");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ServerProcess::TearDown();
  }

  orbana::http::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, {{"Content-Type", "application/json"}}, body);
  }

  Json api(const std::string& method, const std::string& path, int want_status, const Json& body = Json()) {
    auto r = send(method, "/api/v1" + path, body.is_null() ? std::string() : orbana::dump_json(body));
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    if (r.body.empty()) return Json();
    return Json::parse(r.body, nullptr, false);
  }

  // Stops the preview and waits for its port to close.
  void stop_and_check(const std::string& id, int port) {
    api("POST", "/sandbox/" + id + "/stop", 204);
    api("GET", "/sandbox/" + id, 404);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (port_answers(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(port_answers(port)) << "port " << port << " still open";
  }

  // `python` as a script that notes its pid in the project folder and then
  // runs `body` (sh), which gets python's own arguments.
  void python_is(const std::string& body) {
    fs::remove(root_ / "bin" / "python");
    write(root_ / "bin" / "python", "#!/bin/sh\necho $$ > preview.pid\n" + body + "\n");
    fs::permissions(root_ / "bin" / "python", fs::perms::owner_all);
  }

  // Starts the static site's preview; gives its id and the pid of its process.
  std::pair<std::string, pid_t> start_site() {
    const Json site = api("POST", "/sandbox/run", 200, Json{{"projectPath", "site"}});
    pid_t pid = 0;
    std::ifstream(work() / "repos" / "site" / "preview.pid") >> pid;
    EXPECT_GT(pid, 0);
    return {site.value("id", ""), pid};
  }

  // The status of a GET of `path`, given the time to answer that a wedged
  // server would never use.
  int status_of(const std::string& path) {
    orbana::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeout = 10s;
    auto r = orbana::http::fetch(req);
    return r ? r->status : 0;
  }

  std::string old_path_;
};

// A preview that takes connections and never answers holds only a few of
// the server's workers: with 70 requests waiting on it, and after their
// clients left, the server answers at once.
TEST_F(SandboxRoad, SilentPreviewDoesNotWedgeTheServer) {
  write(work() / "repos" / "site" / "index.html", "<p>");
  python_is("exec /usr/bin/python3 -c 'import socket\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind((\"127.0.0.1\", 3002))\n"
            "s.listen(256)\n"
            "held = []\n"
            "while True:\n"
            "    held.append(s.accept()[0])\n'");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const auto [id, pid] = start_site();

  std::vector<std::unique_ptr<orbana::http::testing::RawSocket>> clients;
  for (int i = 0; i < 70; ++i) {
    clients.push_back(std::make_unique<orbana::http::testing::RawSocket>(port_));
    ASSERT_TRUE(clients.back()->send_all("GET /api/v1/sandbox/" + id + "/proxy/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Those over the limit are told so; the rest wait.
  const auto answered = [&] {
    std::pair<int, int> refused_and_silent;
    for (auto& c : clients) {
      char buf[16];
      const ssize_t got = ::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
      if (got > 0 && std::string_view(buf, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 503 ")) {
        ++refused_and_silent.first;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++refused_and_silent.second;
    }
    return refused_and_silent;
  };
  EXPECT_TRUE(eventually([&] { return answered().first >= 70 - 16; }, 20s)) << answered().first << " refused";
  // Both the transport and the workers answer.
  EXPECT_EQ(status_of("/health"), 200) << "while the preview holds its requests";
  EXPECT_EQ(status_of("/api/v1/projects"), 200) << "while the preview holds its requests";
  const auto [refused, waiting] = answered();
  EXPECT_EQ(refused + waiting, 70) << "a request held by the preview ended";
  clients.clear();
  EXPECT_EQ(status_of("/health"), 200) << "after the clients left";
  EXPECT_EQ(status_of("/api/v1/projects"), 200) << "after the clients left";
  api("POST", "/sandbox/" + id + "/stop", 204);
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

// A stop ends every preview: nothing of a running local preview is left.
TEST_F(SandboxRoad, StoppedServerLeavesNoPreviewRunning) {
  write(work() / "repos" / "site" / "index.html", "<p>");
  python_is("exec /usr/bin/python3 \"$@\"");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const auto [id, pid] = start_site();
  ASSERT_FALSE(gone(pid));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(eventually([&] { return gone(pid); })) << "preview process " << pid << " outlived the server";
  EXPECT_FALSE(port_answers(3002));
}

// A static preview serves the whole project folder: it listens on the
// loopback address only.
TEST_F(SandboxRoad, StaticPreviewListensOnLoopbackOnly) {
  write(work() / "repos" / "site" / "index.html", "<p>");
  python_is("exec /usr/bin/python3 \"$@\"");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  start_site();
  ASSERT_TRUE(eventually([] { return port_answers(3002); }));
  EXPECT_EQ(listening_addresses(3002), std::vector<std::string>{"0100007F"});
  EXPECT_EQ(stop().code, 0);
}

// A server killed outright leaves its preview running; the next start ends
// it (and only it) before anything else, so the port is free again.
TEST_F(SandboxRoad, NextStartEndsPreviewsAKilledServerLeft) {
  write(work() / "repos" / "site" / "index.html", "<p>");
  python_is("exec /usr/bin/python3 \"$@\"");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const auto [id, pid] = start_site();
  signal_child(pid_, SIGKILL);
  (void)wait_exit(pid_);
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(gone(pid)) << "the preview should have survived the kill";

  ASSERT_NO_FATAL_FAILURE(start(config()));
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_FALSE(port_answers(3002));
  EXPECT_EQ(lines_with(slurp(root_ / "stdout"), "Sandbox: ended previews left by an earlier run").size(), 1u);
  const auto [again, next] = start_site();
  api("POST", "/sandbox/" + again + "/stop", 204);
  EXPECT_TRUE(eventually([&] { return gone(next); }));
}

// Whatever else holds a preview's port is not this server's to end: the
// run fails and the other program goes on.
TEST_F(SandboxRoad, PortHeldByAnotherProgramIsLeftAlone) {
  write(work() / "repos" / "site" / "index.html", "<p>");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  // Not through spawn(): its output must not mix with the server's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"python3", "-m", "http.server", "3002", "--bind", "127.0.0.1", nullptr};
  pid_t other = 0;
  ASSERT_EQ(posix_spawn(&other, "/usr/bin/python3", &quiet, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  ASSERT_TRUE(eventually([] { return port_answers(3002); }));
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const Json refused = api("POST", "/sandbox/run", 500, Json{{"projectPath", "site"}});
  EXPECT_EQ(refused["error"], "port 3002 is in use by a program this server did not start");
  EXPECT_FALSE(gone(other));
  EXPECT_TRUE(port_answers(3002));
}

TEST_F(SandboxRoad, StaticAndPythonPreviewsRunBehindTheProxy) {
  write(work() / "repos" / "site" / "index.html", "<h1>generated site</h1>");
  write(work() / "repos" / "pyapp" / "requirements.txt", "");
  write(work() / "repos" / "pyapp" / "app.py",
        "from http.server import BaseHTTPRequestHandler, HTTPServer\n"
        "class H(BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        body = ('path=' + self.path).encode()\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "HTTPServer(('127.0.0.1', 5000), H).serve_forever()\n");
  ASSERT_FALSE(port_answers(3002)) << "port 3002 is taken on this machine";
  ASSERT_FALSE(port_answers(5000)) << "port 5000 is taken on this machine";
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));

  // Static: served by python's http.server on 3002.
  const Json site = api("POST", "/sandbox/run", 200, Json{{"projectPath", "site"}});
  const std::string site_id = site.value("id", "");
  EXPECT_EQ(site["port"], 3002);
  EXPECT_EQ(site["status"], "running");
  auto page = send("GET", site.value("url", "") + "index.html?x=1&y=2");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>generated site</h1>");

  // Python: the app itself on 5000, answering the path and query it got.
  const std::string thread = "3f1c2a9e-7b4d-4e2a-9c51-0d6b8e4f2a10";
  const Json app = api("POST", "/sandbox/run", 200, Json{{"threadId", thread}, {"projectPath", "pyapp"}});
  EXPECT_EQ(app["port"], 5000);
  EXPECT_EQ(app["localUrl"], "http://localhost:5000");
  auto hello = send("GET", app.value("url", "") + "hello?x=1&y=%2F");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "path=/hello?x=1&y=%2F");
  const Json preview = api("GET", "/sandbox/preview/" + thread, 200);
  EXPECT_EQ(preview["id"], app["id"]);
  EXPECT_EQ(api("GET", "/sandbox", 200).size(), 2u);
  if (!fs::exists("/var/run/docker.sock")) {
    EXPECT_EQ(api("GET", "/sandbox/docker/status", 200)["available"], false);
  }

  stop_and_check(site_id, 3002);
  stop_and_check(app.value("id", ""), 5000);
  api("POST", "/sandbox/" + site_id + "/stop", 404);
}

TEST_F(SandboxRoad, AFolderOutsideTheReposIsRefused) {
  write(root_ / "outside" / "index.html", "<p>");
  migrate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  const Json refused = api("POST", "/sandbox/run", 500, Json{{"projectPath", (root_ / "outside").string()}});
  EXPECT_EQ(refused["error"], "project path not allowed: " + (root_ / "outside").string());
  EXPECT_FALSE(port_answers(3002));
}

}  // namespace
