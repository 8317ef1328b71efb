/*
 * Turns log calls into stamped lines and appends them to standard output and a size-bounded file.
 * The constructor makes the folder and opens the file; write() formats the line, then under one
 * lock prints it, rotates the file when needed and appends. While file_ is null nothing goes to a
 * file, and size_ tracks the file's length for the rotation test.
 */
#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

namespace orbana::installer::shell {

namespace {
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

std::string format_log_line(std::time_t when, LogLevel level, std::string_view target, std::string_view text) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += "[";
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += text;
  return line;
}

Logger::Logger(std::string log_dir, bool to_stdout) : to_stdout_(to_stdout) {
  if (log_dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  path_ = log_dir + "/orbana-installer.log";
  open_file();
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::open_file() {
  // O_CLOEXEC: a server we start must not inherit our log.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    return;
  }
  struct stat st{};
  // Starting from the length already on disk makes the bound hold across runs, since O_APPEND
  // continues an existing file.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void Logger::write(LogLevel level, std::string_view target, std::string_view text) {
  std::string line = format_log_line(std::time(nullptr), level, target, text) + "\n";
  std::lock_guard lock(mu_);
  if (to_stdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!file_) return;
  // With 39,990 bytes written, a 20-byte line gives 40,010 and rotates, while a 10-byte line fits
  // exactly. An empty file is not rotated, so an oversized line does not push out the old log.
  if (size_ + line.size() > kLogFileBound && size_ > 0) {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::rename(path_, path_ + ".old", ec);
    if (ec) std::filesystem::remove(path_, ec);
    open_file();
    if (!file_) return;
  }
  // A single line longer than the bound is cut rather than break it.
  std::size_t n = std::min(line.size(), kLogFileBound);
  std::fwrite(line.data(), 1, n, file_);
  std::fflush(file_);
  size_ += n;
}

}  // namespace orbana::installer::shell
