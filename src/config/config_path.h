#pragma once
// Where the server finds its configuration file.

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace orbana::config {

// Which configuration file the server reads: the argument after the first
// "-config" that has one, else $VEXIL_CONFIG when set and not empty, else
// "data/configs/config.yaml" when that file exists, else "configs/config.yaml".
// The environment and the file test are injectable for tests.
std::string FindConfigPath(std::span<const std::string_view> args,
                           const std::function<const char*(const char*)>& getenv_fn,
                           const std::function<bool(const std::string&)>& file_exists);

// The same with the process environment and the working folder.
std::string FindConfigPath(int argc, const char* const* argv);

}  // namespace orbana::config
