/*
 * Turns the argument list into a CliArgs in one pass from left to right. A command word or a
 * switch sets its field at once, a value flag also takes the argument after it, and anything else
 * is dropped. The migrations folder is derived last, when it is known whether --dir was given.
 */
#include "cli.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace orbana::migrate {
namespace {

// A decimal integer at the start of the text; what follows the digits is
// ignored ("12abc" is 12).
std::optional<int64_t> leading_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars accepts a minus but no plus. With the plus stripped, "+-5" would otherwise pass
    // as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (err != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

CliArgs parse_args(std::span<const std::string> args) {
  CliArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "up" || arg == "down" || arg == "status" || arg == "version" || arg == "run") {
      out.command = arg;
      continue;
    }
    if (arg == "--json") {
      out.json_output = true;
    } else if (arg == "--backup") {
      out.backup = true;
    } else if (arg == "--dry-run") {
      out.dry_run = true;
    } else if (arg == "-v" || arg == "--verbose") {
      out.verbose = true;
    } else if (i + 1 < args.size()) {
      // Flags that take the next argument as their value.
      const std::string& value = args[i + 1];
      std::string* field = arg == "--db"        ? &out.db_path
                           : arg == "--dir"     ? &out.migrations_dir
                           : arg == "--file"    ? &out.file
                           : arg == "--version" ? &out.version
                                                : nullptr;
      if (field != nullptr) {
        *field = value;
        // Stepping over the value keeps it from being read as an argument itself: after "--db up"
        // the command is still "status".
        ++i;
      } else if (arg == "--target") {
        // Without a usable number the target keeps its earlier value, yet the argument is still
        // consumed.
        if (auto n = leading_integer(value)) out.target = *n;
        ++i;
      }
    }
  }
  if (out.migrations_dir.empty() && !out.version.empty()) {
    out.migrations_dir = "sql-change/v" + out.version + "/sqlite";
  }
  return out;
}

}  // namespace orbana::migrate
