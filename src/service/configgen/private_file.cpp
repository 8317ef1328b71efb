/*
 * Replaces files whole and fingerprints what lies on disk. A write goes to a temporary file in the
 * target's own folder and takes the target's name by rename only once every byte and the mode are
 * set. A signature is built recursively from lstat or stat data and never opens a file's content.
 */
#include "service/configgen/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/dirs.h"

namespace orbana::configgen {

std::optional<std::string> read_text(const std::string& path) { return platform::read_file(path); }

bool write_with_mode(const std::string& to, std::string_view text, mode_t mode) {
  static std::atomic<std::uint64_t> writes{0};
  const std::string tmp = to + ".orbana-" + std::to_string(::getpid()) + "-" + std::to_string(++writes);
  // The file starts with the owner's bits at most, so 0644 begins as 0600; fchmod then sets the
  // exact mode, which the umask would otherwise trim.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A short write continues from `done`; an error or zero bytes ends the loop, and the temporary
    // file is removed.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

mode_t mode_of(const std::string& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

namespace {

// Deeper than any set-up a person keeps; a followed link that loops ends here.
constexpr int kDeepest = 16;

std::string signature_at(const std::string& path, bool follow_links, int depth) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "l:" + std::filesystem::read_symlink(path, ec).string();
  }
  if (!S_ISDIR(st.st_mode)) {
    return "f:" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
  }
  // The top path has depth 0, so folders down to depth 16 are listed and one at 17 is cut.
  if (depth > kDeepest) return "d(...)";
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting keeps an unchanged folder's signature the same.
  std::sort(names.begin(), names.end());
  std::string out = "d(";
  for (const auto& name : names) out += name + "=" + signature_at(path + "/" + name, follow_links, depth + 1) + ";";
  return out + ")";
}

}  // namespace

std::string entry_signature(const std::string& path, bool follow_links) { return signature_at(path, follow_links, 0); }

}  // namespace orbana::configgen
