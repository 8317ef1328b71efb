#pragma once
// The migrate tool: its command line and its commands.

#include <cstdint>
#include <span>
#include <string>

namespace orbana::migrate {

struct CliArgs {
  std::string command = "status";
  std::string db_path;
  std::string version;
  std::string migrations_dir;
  std::string file;
  int64_t target = 0;
  bool dry_run = false;
  bool backup = false;
  bool verbose = false;
  bool json_output = false;

  bool operator==(const CliArgs&) const = default;
};

// Reads the arguments after the program name. Never fails: unknown arguments
// are ignored and the last command word wins.
CliArgs parse_args(std::span<const std::string> args);

// Runs the parsed command and returns the exit status (0 or 1). Results go to
// standard output, errors and progress to standard error.
int run(const CliArgs& args);

}  // namespace orbana::migrate
