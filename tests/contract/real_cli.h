// Running the real Claude CLI and OpenCode against the stand-in model
// service (model_service.cpp) from a test.
#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace contract {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Moves this process into a network namespace of its own with only
// loopback, where the model services' host names resolve to 127.0.0.1.
// Called first thing in main, before any thread exists. False when the
// machine allows no namespace: the CLIs then reach the stand-in only
// through a base URL, and no OAuth refresh can be pointed at it.
bool enter_own_network();
bool in_own_network();

// The programs under test, from the environment (ORBANA_CLAUDE_BIN,
// ORBANA_OPENCODE_BIN) or else where scripts/clis installs them.
std::string claude_program();
std::string opencode_program();

struct Finished {
  int exit_code = -1;
  std::vector<Json> lines;  // stdout, one JSON value a line
  std::string stdout_text, stderr_text;
  // The CLI's own log file, where the test reads one.
  std::string log_text;

  // The closing result line, or null.
  Json result() const;
  std::vector<Json> of_type(const std::string& type, const std::string& subtype = "") const;
};

// All a run said, for the message of a failing check.
std::ostream& operator<<(std::ostream& out, const Finished& f);

// Runs `program args` in `cwd` with exactly `env`, `input` on standard
// input, until it ends (killed after a ceiling of three minutes).
Finished run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
             const std::map<std::string, std::string>& env, const std::string& input);

// The stand-in, started once per test program.
class ModelService {
 public:
  static ModelService& shared();
  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  // The answers for what comes next; the requests seen so far are
  // forgotten.
  void script(const Json& script);
  std::vector<Json> requests() const;
  // What a CLI needs to trust the stand-in and keep to loopback.
  std::map<std::string, std::string> claude_env(const fs::path& home) const;
  std::map<std::string, std::string> opencode_env(const fs::path& home, const std::string& api_key) const;

 private:
  ModelService();
  fs::path dir_;
  int port_ = 0;
  int pid_ = -1;
  int scripts_ = 0;
};

fs::path fresh_folder(const std::string& name);

// A fresh folder, removed with its contents when the test is done with it.
struct Scratch {
  fs::path path;
  explicit Scratch(const std::string& name) : path(fresh_folder(name)) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

}  // namespace contract
