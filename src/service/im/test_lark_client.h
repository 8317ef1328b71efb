#pragma once
// Shared by the client and listener tests: the fake lark-cli, its knobs
// (environment variables of this process, which every child inherits), its
// log of runs, and a logger whose entries the test can read.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_env.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"

namespace orbana::im::testing {

inline std::string fake_lark_cli() { return std::string(ORBANA_TEST_BIN_DIR) + "/fakes/fake-lark-cli"; }

using ::orbana::testing_support::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sets the fake's knobs for one scope and clears them after. The tests of
// a binary run one after another, and every child a test starts has been
// started before the next test changes anything.
class FakeLark {
 public:
  FakeLark() { set("FAKE_LARK_LOG", dir_.file("runs.log")); }
  ~FakeLark() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  FakeLark(const FakeLark&) = delete;
  FakeLark& operator=(const FakeLark&) = delete;

  FakeLark& set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  const TempDir& dir() const { return dir_; }

  // The argv of every run so far, oldest first.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_.file("runs.log")));
    for (std::string line; std::getline(in, line);) {
      auto doc = parse_json(line);
      if (!doc || !doc->is_array()) {
        ADD_FAILURE() << "bad run line: " << line;
        continue;
      }
      out.push_back(doc->get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  TempDir dir_;
  std::vector<std::string> names_;
};

// A JSON logger at debug level into memory.
inline std::pair<std::shared_ptr<log::Logger>, std::shared_ptr<log::testing::MemorySink>> memory_logger() {
  auto sink = std::make_shared<log::testing::MemorySink>();
  auto logger = std::make_shared<log::Logger>(log::Level::Debug,
                                              std::vector<log::Output>{{sink, log::Encoding::Json, false}}, sink);
  return {logger, sink};
}

// The entries with message `msg`, parsed.
inline std::vector<Json> entries_with(const log::testing::MemorySink& sink, std::string_view msg) {
  std::vector<Json> out;
  for (auto& e : sink.entries()) {
    if (e.is_object() && e.value("msg", "") == msg) out.push_back(std::move(e));
  }
  return out;
}

// Still running (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace orbana::im::testing
