// Project previews through the built orbana-server, without Docker: a
// static folder and a small Python app under the server's repos/ folder,
// each started over HTTP, reached through the server's forwarding route,
// found by thread and stopped. `python` is Debian's python3, put first on
// the server's PATH. The previews use the fixed ports 3002 and 5000.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "server_process.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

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

  std::string old_path_;
};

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
