#pragma once
// Shared by the adapter tests: temp folders, scoped environment variables
// for the fake CLIs, a logger that keeps what it was given, and a look at
// what is left of a process group.

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_env.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"

namespace orbana::agent::testing {

inline std::string fake_cli(const char* name) { return std::string(ORBANA_TEST_BIN_DIR) + "/fakes/" + name; }

using ::orbana::testing_support::TempDir;

// Sets variables of this process for one scope and puts the old values
// back. The tests of a binary run one after another, and every thread a
// test starts has ended before the next one sets anything.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The server user's home after logging in to the Claude CLI, this
// process's HOME while it lives: the fake Claude CLI, as the real one,
// needs a login there when its base agent names no token.
class LoggedInHome {
 public:
  LoggedInHome() {
    std::filesystem::create_directories(dir_.path() / ".claude");
    std::ofstream(dir_.path() / ".claude" / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":"test-login"}})";
    env_.set("HOME", dir_.str()).unset("CLAUDE_CONFIG_DIR");
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"orbana-home"};
  ScopedEnv env_;
};

using log::testing::MemorySink;

// A logger that writes JSON lines into a MemorySink, for the code under
// test to be given.
class CapturedLog {
 public:
  CapturedLog()
      : sink_(std::make_shared<MemorySink>()),
        logger_(std::make_shared<log::Logger>(log::Level::Debug,
                                              std::vector<log::Output>{{sink_, log::Encoding::Json, false}}, sink_)) {}
  const std::shared_ptr<log::Logger>& logger() const { return logger_; }
  std::shared_ptr<MemorySink> sink() const { return sink_; }
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<log::Logger> logger_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline Json read_json_file(const std::string& path) {
  auto j = parse_json(read_file(path));
  if (!j) {
    ADD_FAILURE() << "bad JSON in " << path << ": " << j.error().message();
    return Json();
  }
  return *j;
}

// Processes of the group that are still alive (zombies count as gone).
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace orbana::agent::testing
