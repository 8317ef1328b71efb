/*
 * Helpers that reduce a log directory to plain strings and vectors, which tests can compare
 * directly. gunzip and file_sink record a test failure when a file cannot be opened and then carry
 * on, while read_file and write_file report nothing.
 */
#pragma once
// For the log module's tests: reading, writing and listing the files a
// logger leaves, a file sink, and a fixed instant in a fixed zone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_env.h"
#include "log/sink.h"

namespace orbana::log::testing {

using ::orbana::testing_support::TempDir;

using testing_support::ScopedTz;

// Without the zone file, falls back to a POSIX rule, where the offset counts westwards: "CST-8"
// means UTC+8.
inline const char* shanghai() {
  return std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai") ? "Asia/Shanghai" : "CST-8";
}

// 2026-12-14T05:15:41.123456Z, 13:15:41 in Shanghai.
inline std::chrono::system_clock::time_point reference_time() {
  using namespace std::chrono;
  return sys_days(year(2026) / December / 14) + hours(5) + minutes(15) + seconds(41) + microseconds(123456);
}

// A missing file reads as an empty string, so use list_dir where the difference matters.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string out;
  char buf[16384];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread returns 0 at the end and a negative value on an error; whatever was decoded before the
  // error is still returned.
  if (n < 0) ADD_FAILURE() << "corrupt gzip " << path;
  ::gzclose(gz);
  return out;
}

// Drops the newlines but keeps empty lines: "a\n\nb" gives "a", "" and "b", while "a\n" gives just
// "a".
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail shows up as its own line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A sink appending to a real file.
inline std::shared_ptr<Sink> file_sink(const std::string& path) {
  // O_APPEND keeps what an existing file already holds and puts each write at its end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  // Passing true hands the descriptor to the sink, which closes it when destroyed.
  return std::make_shared<FdSink>(fd, path, true);
}

inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so sorting is what lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orbana::log::testing
