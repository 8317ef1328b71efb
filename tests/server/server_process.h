#pragma once
// For the tests that run the built programs: the orbana-server program as a
// child process in temp folders, with a config file, a SQLite file migrated
// by the built migrate program, a ./web client and real HTTP over loopback.
// Needs SERVER_BIN, MIGRATE_BIN and ORBANA_SOURCE_DIR.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

extern char** environ;

namespace orbana::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Lines of `text` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One request over a fresh connection, sent exactly as written (an HTTP
// library would clean "/a/../b" before sending it).
inline std::string raw_request(std::uint16_t port, const std::string& request) {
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
inline void signal_child(pid_t pid, int sig) {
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
  // A server a failed test left running is stopped as a signal would stop
  // it, so the agent and preview processes it started (in process groups of
  // their own) end with it; killed outright it would leave them running.
  void TearDown() override {
    if (pid_ > 0) {
      signal_child(pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          signal_child(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      pid_ = -1;
    }
    // What the server said went wrong, for a failure seen only under load.
    if (HasFailure()) {
      std::ifstream out(root_ / "stdout");
      std::vector<std::string> said;
      for (std::string line; std::getline(out, line);) {
        if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos) said.push_back(line);
      }
      const std::size_t from = said.size() > 40 ? said.size() - 40 : 0;
      for (std::size_t i = from; i < said.size(); ++i) std::cerr << "server: " << said[i].substr(0, 600) << "\n";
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
    if (launcher_.empty()) {
      pid_ = spawn(SERVER_BIN, {"-config", (root_ / "config.yaml").string()});
    } else {
      std::vector<std::string> args(launcher_.begin() + 1, launcher_.end());
      args.insert(args.end(), {SERVER_BIN, "-config", (root_ / "config.yaml").string()});
      pid_ = spawn(launcher_.front().c_str(), args);
    }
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
  // A program that execs the server with its arguments after these (for
  // example prlimit with a descriptor limit); empty: the server itself.
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orbana::e2e
