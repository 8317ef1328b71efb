/*
 * Turns the command line, one environment variable and a file test into a single path. The
 * argc/argv overload skips the program name, collects the arguments and passes the real lookups to
 * the injectable overload.
 */
#include "config/config_path.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace orbana::config {

std::string FindConfigPath(std::span<const std::string_view> args,
                           const std::function<const char*(const char*)>& getenv_fn,
                           const std::function<bool(const std::string&)>& file_exists) {
  // Stopping one short keeps args[i + 1] in range, so a trailing "-config" is passed over.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-config") return std::string(args[i + 1]);
  }
  if (const char* env = getenv_fn("VEXIL_CONFIG"); env != nullptr && *env != '\0') return env;
  const std::string local = "data/configs/config.yaml";
  if (file_exists(local)) return local;
  return "configs/config.yaml";
}

std::string FindConfigPath(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return FindConfigPath(
      args, [](const char* name) { return std::getenv(name); },
      [](const std::string& path) {
        // With an error_code, a path that cannot be examined gives false instead of throwing.
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
      });
}

}  // namespace orbana::config
