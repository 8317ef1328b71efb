/*
 * Lists a folder completely into a name-sorted vector, then walks that list, unlinking entries
 * whose modification time is too old and reporting through the logger. Listing ends before the
 * first unlink, so deletions cannot disturb the directory scan. An entry that cannot be examined
 * or removed is skipped without a log line.
 */
#include "log/maintenance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/fs.h"

namespace orbana::log {

namespace {

constexpr auto kMaxAge = std::chrono::hours(720);

struct DirEntry {
  std::string name;
  bool is_dir;
};

Result<std::vector<DirEntry>> read_dir_sorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tl::unexpected(detail::errno_error("open", dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero going into the call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type unset. lstat keeps a link to a folder a non-folder, as
    // DT_LNK would.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(detail::join_path(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return tl::unexpected(detail::errno_error("readdir", dir, read_err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

void perform_log_maintenance(Logger& logger, const std::string& logs_dir, Clock& clock) {
  struct stat dir_st {};
  // Other stat failures fall through, so that opendir meets and reports them.
  if (::stat(logs_dir.c_str(), &dir_st) != 0 && errno == ENOENT) return;

  auto entries = read_dir_sorted(logs_dir);
  if (!entries) {
    logger.error("Failed to read log directory", {err(entries.error())});
    return;
  }

  const auto now = clock.now();
  std::int64_t files_cleaned = 0;
  std::int64_t total_size = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir) continue;
    const std::string path = detail::join_path(logs_dir, entry.name);
    // The entry itself, not what a link points at: a link is a file here.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    total_size += static_cast<std::int64_t>(st.st_size);
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so the file stays.
    if (now - modified <= kMaxAge) continue;
    if (::unlink(path.c_str()) != 0) continue;
    logger.info("Deleted old log file", {str("file", path)});
    ++files_cleaned;
  }
  logger.info("Log maintenance completed", {i64("files_cleaned", files_cleaned), i64("total_size_bytes", total_size)});
}

}  // namespace orbana::log
