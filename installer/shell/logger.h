#pragma once
// The installer's log: every line goes to standard output and to
// <app data>/logs/orbana-installer.log as
//   [2026-12-15][01:02:03][orbana_installer][INFO] Running in Setup mode
// (local time). The file is kept under 40,000 bytes: a line that would
// pass the bound moves the file to orbana-installer.log.old (replacing an
// older one) and starts a new one. Safe from any thread.

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "services/shell_port.h"

namespace orbana::installer::shell {

inline constexpr std::size_t kLogFileBound = 40000;

class Logger {
 public:
  // `log_dir` empty: standard output only. The folder is created.
  explicit Logger(std::string log_dir, bool to_stdout = true);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(LogLevel level, std::string_view target, std::string_view text);
  const std::string& file_path() const { return path_; }

 private:
  void open_file();

  std::mutex mu_;
  std::string path_;
  bool to_stdout_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] text" without the line feed.
std::string format_log_line(std::time_t when, LogLevel level, std::string_view target, std::string_view text);

}  // namespace orbana::installer::shell
