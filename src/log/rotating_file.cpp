#include "log/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/time.h"
#include "log/fs.h"
#include "platform/dirs.h"

namespace orbana::log {

namespace {

constexpr std::string_view kBackupPrefix = "server-";
constexpr std::string_view kBackupSuffix = ".log";
constexpr std::string_view kGzipSuffix = ".gz";

std::string backup_name(std::string_view stamp) {
  std::string name;
  name.append(kBackupPrefix).append(stamp).append(kBackupSuffix);
  return name;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses `src` into `dst` and removes `src`. On any failure `src` stays
// and the partial `dst` is removed, so the next clean-up can try again.
void gzip_and_remove(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose flushes the trailer and closes `out`; its failure means a short file.
  ok = (::gzclose(gz) == Z_OK) && ok;
  ::close(in);
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
  }
}

}  // namespace

RotatingFile::RotatingFile(std::string dir, Clock& clock, RotationPolicy policy)
    : dir_(std::move(dir)), path_(detail::join_path(dir_, kLogFileName)), clock_(clock), policy_(policy) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(work_mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::write(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto opened = open_existing_or_new(entry.size()); !opened) return opened;
  } else if (size_ > 0 && size_ + entry.size() > policy_.max_bytes) {
    // An entry larger than the limit still gets written, alone in a fresh file.
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  std::size_t written = 0;
  auto st = detail::write_fully(fd_, entry, path_, written);
  size_ += written;
  return st;
}

Status RotatingFile::open_existing_or_new(std::size_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return tl::unexpected(detail::errno_error("stat", path_, errno));
    auto opened = open_new();
    if (opened) request_cleanup();
    return opened;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > 0 && size + incoming > policy_.max_bytes) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(detail::errno_error("open", path_, errno));
  fd_ = fd;
  size_ = size;
  request_cleanup();
  return {};
}

Status RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Two rotations within one millisecond would share a name and the second
  // would overwrite the first copy; step the stamp on instead.
  auto when = clock_.now();
  std::string target;
  for (;;) {
    target = detail::join_path(dir_, backup_name(format_rotation_stamp(when)));
    if (!path_exists(target) && !path_exists(target + std::string(kGzipSuffix))) break;
    when += std::chrono::milliseconds(1);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(detail::errno_error("rename", path_, errno));
  }
  auto opened = open_new();
  request_cleanup();
  return opened;
}

Status RotatingFile::open_new() {
  if (auto made = platform::make_dirs(dir_, 0755); !made) return made;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(detail::errno_error("open", path_, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFile::request_cleanup() {
  std::unique_lock lock(work_mu_);
  pending_ = true;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: do the work here rather than never.
      pending_ = false;
      lock.unlock();
      clean_up();
      return;
    }
  }
  work_cv_.notify_one();
}

void RotatingFile::worker_loop() {
  std::unique_lock lock(work_mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return pending_ || stop_; });
    if (!pending_) return;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    clean_up();
    lock.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
}

void RotatingFile::wait_idle() {
  std::unique_lock lock(work_mu_);
  idle_cv_.wait(lock, [this] { return !pending_ && !busy_; });
}

// Deletes rotated copies beyond the newest `max_backups` and those older
// than `max_age` by their stamp, then compresses the plain copies left.
// Another task (log maintenance) may delete the same files meanwhile; every
// failure here is skipped and retried at the next clean-up.
void RotatingFile::clean_up() {
  struct Backup {
    bool plain = false;
    bool gzip = false;
    std::chrono::system_clock::time_point stamp;
  };
  std::map<std::string, Backup, std::greater<>> by_stamp;  // newest first

  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    bool gzip = name.ends_with(kGzipSuffix);
    std::string_view base = gzip ? name.substr(0, name.size() - kGzipSuffix.size()) : name;
    if (!base.starts_with(kBackupPrefix) || !base.ends_with(kBackupSuffix)) continue;
    std::string_view stamp =
        base.substr(kBackupPrefix.size(), base.size() - kBackupPrefix.size() - kBackupSuffix.size());
    auto when = parse_rotation_stamp(stamp);
    if (!when) continue;
    struct stat st {};
    if (::lstat(detail::join_path(dir_, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Backup& b = by_stamp[std::string(stamp)];
    b.stamp = *when;
    (gzip ? b.gzip : b.plain) = true;
  }
  ::closedir(dir);

  const auto cutoff = clock_.now() - policy_.max_age;
  std::size_t kept = 0;
  for (const auto& [stamp, b] : by_stamp) {
    std::string plain = detail::join_path(dir_, backup_name(stamp));
    std::string gz = plain + std::string(kGzipSuffix);
    if (kept >= policy_.max_backups || b.stamp < cutoff) {
      if (b.plain) ::unlink(plain.c_str());
      if (b.gzip) ::unlink(gz.c_str());
      continue;
    }
    ++kept;
    // A copy with both forms was cut off mid-compression; compress it again.
    if (b.plain) gzip_and_remove(plain, gz);
  }
}

}  // namespace orbana::log
