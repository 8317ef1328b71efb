#pragma once
// For tests and benchmarks of markets and package sync: real git
// repositories in temp folders, and a `git daemon` on loopback serving a
// folder of them (package repositories may not be cloned by path), or
// `git http-backend` behind our own HTTP server with a Basic login.
//
//   testing::write_repo(root / "market", "main", {{"marketplace.json", text}});
//   testing::GitDaemon daemon(root / "served");   // git://127.0.0.1:<port>/<name>
//   testing::write_repo(root / "served" / "pkg", "master", {{"team/manifest.json", m}});
//   auto url = daemon.url("pkg");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/json.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/process.h"

namespace orbana::market::testing {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;  // path in the repo -> content

// Runs git in `dir`; the combined output when it fails, empty on success.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec command;
  command.program = "git";
  command.args = {"-c", "user.name=Orbana Test", "-c", "user.email=test@orbana.invalid", "-c", "commit.gpgsign=false"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = dir.string();
  command.stderr_to_stdout = true;
  auto run = platform::run_capture(command, background(), std::chrono::seconds(30));
  if (!run) return "git did not start: " + run.error().message();
  if (!run->status.success()) return "git " + args.front() + " failed: " + run->out;
  return {};
}

// Makes `dir` a repository on `branch` (created when missing) whose next
// commit holds `files`; later calls commit on top. Empty on success.
inline std::string write_repo(const fs::path& dir, const std::string& branch, const Files& files) {
  if (!fs::exists(dir / ".git")) {
    fs::create_directories(dir);
    if (auto e = git(dir, {"init", "-q", "-b", branch}); !e.empty()) return e;
  } else if (auto e = git(dir, {"checkout", "-q", "-B", branch}); !e.empty()) {
    return e;
  }
  for (const auto& [path, content] : files) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary | std::ios::trunc) << content;
  }
  if (auto e = git(dir, {"add", "-A"}); !e.empty()) return e;
  return git(dir, {"commit", "-q", "--allow-empty", "-m", "update"});
}

// Runs git in `dir` with `input` on its standard input: its trimmed output,
// or nullopt when it fails.
inline std::optional<std::string> git_output(const fs::path& dir, std::vector<std::string> args,
                                             std::string input = {}) {
  platform::ProcessSpec command;
  command.program = "git";
  command.args = {"-c", "user.name=Orbana Test", "-c", "user.email=test@orbana.invalid", "-c", "commit.gpgsign=false"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = dir.string();
  auto run = platform::run_capture(command, background(), std::chrono::seconds(60), {.input = std::move(input)});
  if (!run || !run->status.success()) return std::nullopt;
  while (!run->out.empty() && run->out.back() == '\n') run->out.pop_back();
  return run->out;
}

// Makes `dir` a repository whose `branch` holds one commit of `copies`
// files, each holding `content`: one object however many copies, so a
// repository of a few kilobytes checks out to `copies` times its content.
// Written without a working tree. Empty on success.
inline std::string write_wide_repo(const fs::path& dir, const std::string& branch, const std::string& content,
                                   std::size_t copies) {
  fs::create_directories(dir);
  if (auto e = git(dir, {"init", "-q", "-b", branch}); !e.empty()) return e;
  const auto blob = git_output(dir, {"hash-object", "-w", "--stdin"}, content);
  if (!blob) return "hash-object failed";
  std::string listing;
  for (std::size_t i = 0; i < copies; ++i) listing += "100644 blob " + *blob + "\tf" + std::to_string(i) + "\n";
  const auto tree = git_output(dir, {"mktree"}, std::move(listing));
  if (!tree) return "mktree failed";
  const auto commit = git_output(dir, {"commit-tree", *tree, "-m", "wide"});
  if (!commit) return "commit-tree failed";
  return git(dir, {"update-ref", "refs/heads/" + branch, *commit});
}

// A marketplace file offering `plugins` (each a JSON object).
inline std::string marketplace_text(const std::vector<Json>& plugins, std::string name = "test market") {
  Json j = Json::object();
  j["name"] = std::move(name);
  j["version"] = "1.0.0";
  j["owner"] = Json{{"name", "tests"}};
  j["plugins"] = Json::array();
  for (const auto& p : plugins) j["plugins"].push_back(p);
  return dump_json(j, 2);
}

inline Json plugin(std::string name, std::string version, std::string repository = "", std::string source = "",
                   std::string category = "team") {
  return Json{{"name", std::move(name)},
              {"description", "about"},
              {"version", std::move(version)},
              {"repository", std::move(repository)},
              {"source", std::move(source)},
              {"category", std::move(category)}};
}

// `git daemon --export-all` on a free loopback port, serving `base`; killed
// with its group when destroyed.
class GitDaemon {
 public:
  explicit GitDaemon(const fs::path& base) {
    fs::create_directories(base);
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) start(base);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& name) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }
  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  void start(const fs::path& base) {
    port_ = free_port();
    if (port_ == 0) return;
    platform::ProcessSpec command;
    command.program = "git";
    command.args = {"daemon", "--export-all", "--reuseaddr", "--listen=127.0.0.1", "--port=" + std::to_string(port_),
                 "--base-path=" + base.string(), base.string()};
    auto p = platform::spawn(command);
    if (!p) return;
    process_ = std::move(*p);
    for (int i = 0; i < 250 && process_.alive(); ++i) {
      if (accepts(port_)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_ = platform::Process();
  }

  platform::Process process_;
  int port_ = 0;
  bool ready_ = false;
};


// Smart HTTP over loopback: every request under /<name> runs `git
// http-backend` for the repositories below `base`, and is answered 401
// with a Basic challenge unless it carries `authorization` (as sent, for
// example "Basic dXNlcjpwdw==").
class GitHttpServer {
 public:
  GitHttpServer(const fs::path& base, std::string authorization)
      : base_(base), authorization_(std::move(authorization)), pool_(4, "git-http") {
    router_.get("/*path", [this](http::RequestContext& c) { serve(c); });
    router_.post("/*path", [this](http::RequestContext& c) { serve(c); });
    server_ = std::make_unique<http::Server>(
        router_, http::ServerOptions{.dispatch = [this](std::function<void()> fn) { return pool_.submit(std::move(fn)); }});
    ready_ = static_cast<bool>(server_->listen("127.0.0.1", 0));
  }
  ~GitHttpServer() {
    server_.reset();
    pool_.shutdown();
  }
  bool ready() const { return ready_; }
  // "http://127.0.0.1:<port>/<name>", with `userinfo` and "@" before the
  // host when given.
  std::string url(const std::string& name, const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(server_->port()) +
           "/" + name;
  }
  // Requests that carried the expected credentials.
  int authorized() const { return authorized_; }

 private:
  void serve(http::RequestContext& c) {
    http::Request& in = c.request();
    if (in.headers.get("Authorization") != authorization_) {
      c.response().headers.set("WWW-Authenticate", "Basic realm=\"git\"");
      c.response().set_text(401, "login required");
      return;
    }
    ++authorized_;
    platform::ProcessSpec backend;
    backend.program = "git";
    backend.args = {"http-backend"};
    backend.env = std::vector<std::string>{"GIT_PROJECT_ROOT=" + base_.string(), "GIT_HTTP_EXPORT_ALL=1", "PATH_INFO=" + in.path,
                   "REQUEST_METHOD=" + in.method, "QUERY_STRING=" + in.raw_query,
                   "CONTENT_TYPE=" + in.headers.get("Content-Type"),
                   "CONTENT_LENGTH=" + std::to_string(in.body.size()), "REMOTE_USER=tester",
                   "HTTP_CONTENT_ENCODING=" + in.headers.get("Content-Encoding"),
                   "GIT_PROTOCOL=" + in.headers.get("Git-Protocol"), "PATH=/usr/bin:/bin"};
    auto run = platform::run_capture(backend, background(), std::chrono::seconds(30), {.input = std::string(in.body.view())});
    if (!run || !run->status.success()) return c.response().set_text(500, run ? run->err : run.error().message());
    answer_cgi(c.response(), run->out);
  }

  // The CGI answer: header lines (a "Status" among them), a blank line, the body.
  static void answer_cgi(http::Response& resp, const std::string& out) {
    std::size_t end = out.find("\r\n\r\n");
    std::size_t body_at = end + 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      body_at = end + 2;
    }
    if (end == std::string::npos) return resp.set_text(500, "no CGI header");
    int status = 200;
    std::string type = "application/octet-stream";
    std::size_t at = 0;
    while (at < end) {
      std::size_t eol = std::min(out.find('\n', at), end);
      std::string line = out.substr(at, eol - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      at = eol + 1;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "Status") {
        status = std::stoi(value);
      } else if (name == "Content-Type") {
        type = value;
      } else {
        resp.headers.set(name, value);
      }
    }
    resp.set_data(status, type, out.substr(body_at));
  }

  fs::path base_;
  std::string authorization_;
  std::atomic<int> authorized_{0};
  http::Router router_;
  TaskPool pool_;
  std::unique_ptr<http::Server> server_;
  bool ready_ = false;
};

}  // namespace orbana::market::testing
