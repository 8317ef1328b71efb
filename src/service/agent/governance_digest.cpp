/*
 * Serves the digest text from memory and, when built over a folder, keeps one file in step with
 * it. The public methods pass to a FileBacked object when there is one and otherwise fall back to
 * the built-in constant, so a null pointer is the whole difference between the two modes. The file
 * is read once, at construction; later readers copy the text under a shared lock without touching
 * the disk. An update is measured, then written to disk, then put in memory, so a failure on the
 * way leaves readers with the old text.
 */
#include "service/agent/governance_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "base/time.h"
#include "platform/dirs.h"
#include "platform/paths.h"

namespace orbana::agent {

const std::string_view kGovernanceDigest =
    "## ⚠️ 强制规则（必须遵守）\n"
    "\n"
    "**完成工作后必须判断是否需要下游接力：**\n"
    "需要 → 另起一行，行首写 @mention（严禁嵌入句子）\n"
    "不需要 → 回复\"无需下游：{原因}\"\n"
    "\n"
    "**@mention 格式（强制）**：\n"
    "正确：\n"
    "@前端开发工程师 请实现登录页面\n"
    "\n"
    "错误（无效，不会触发）：\n"
    "确认后我将@前端开发工程师进行实现\n"
    "\n"
    "**落盘记录**：docs/{任务名}-时间戳.md\n"
    "\n"
    "**交接块**（触发下游时必须）：\n"
    "<a2a-handoff>\n"
    "### What | ### Why | ### Next\n"
    "</a2a-handoff>";

namespace {

// The folder and any missing parent, each 0755. Saving the digest reports
// every failure as Internal, whatever the cause.
Status make_dirs(const std::string& dir) {
  if (auto made = platform::make_dirs(dir, 0755); !made) return fail(made.error().message());
  return {};
}

// Binary mode keeps the bytes as they are. An empty file sets the fail bit on `out`, not on `in`,
// so only `in` is checked and the result is a valid empty string.
Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::NotFound, "open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": " + std::strerror(errno));
  return std::move(out).str();
}

}  // namespace

// Two locks: save_mu_ is held across the disk work, mu_ only while the fields are read or
// replaced, so a slow write does not hold up readers. When both are needed, save_mu_ comes first.
class GovernanceDigest::FileBacked {
 public:
  FileBacked(std::string config_path, log::Logger& logger, const Clock& clock)
      : config_path_(std::move(config_path)), log_(logger), clock_(clock) {}

  log::Logger& log() const { return log_; }

  // After a failed read the text stays built-in and last_mod_time_ stays unset. The token limit is
  // not applied here, only in update().
  void load_from_file() {
    auto text = read_whole_file(config_path_);
    if (!text) {
      log_.info("GovernanceDigest: using default value", {log::str("reason", text.error().message())});
      return;
    }
    {
      // Text and time change under one lock, so status() cannot pair a new text with an old time;
      // the lock is gone before the logger is called.
      std::unique_lock lock(mu_);
      content_ = std::move(*text);
      last_mod_time_ = clock_.now();
    }
    log_.info("GovernanceDigest: loaded from config file", {log::str("path", config_path_)});
  }

  // Writes `text` to the file and only then puts it in use, so the text in
  // use is always the one the next start loads. One at a time: the file
  // and the text in use end with the same update.
  Status save(std::string_view text) {
    std::lock_guard saving(save_mu_);
    // The folder is made on the first save, not on load, so merely starting up creates nothing.
    if (auto s = make_dirs(platform::posixpath::parent(config_path_)); !s) return s;
    if (auto s = platform::replace_file(config_path_, text, 0644); !s) return fail(s.error().message());
    set_content(text);
    return {};
  }

  // Returns a copy, because a reference would outlive the lock.
  std::string content() const {
    std::shared_lock lock(mu_);
    return content_;
  }

  void set_content(std::string_view text) {
    std::unique_lock lock(mu_);
    content_ = std::string(text);
    last_mod_time_ = clock_.now();
  }

  Json status() const {
    std::shared_lock lock(mu_);
    Json j = Json::object();
    j["configPath"] = config_path_;
    j["contentLength"] = content_.size();
    // True, like the source below, even when the file could not be read: both tell that the digest
    // is tied to a file, not where the current text came from.
    j["initialized"] = true;
    // Never loaded or updated: the zero time, the first instant of the year 1.
    j["lastModTime"] = last_mod_time_ ? format_rfc3339(*last_mod_time_) : std::string("0001-01-01T00:00:00Z");
    j["source"] = "config_file";
    j["tokens"] = estimate_tokens(content_);
    j["version"] = kGovernanceDigestVersion;
    return j;
  }

 private:
  const std::string config_path_;
  log::Logger& log_;
  const Clock& clock_;
  std::mutex save_mu_;
  mutable std::shared_mutex mu_;
  std::string content_{kGovernanceDigest};
  std::optional<std::chrono::system_clock::time_point> last_mod_time_;
};

GovernanceDigest::GovernanceDigest() = default;

GovernanceDigest::GovernanceDigest(const std::string& config_dir, log::Logger& logger, const Clock& clock)
    : file_(std::make_unique<FileBacked>(platform::posixpath::join(config_dir, kGovernanceDigestFileName), logger,
                                         clock)) {
  file_->load_from_file();
}

// Defined here because unique_ptr needs the complete FileBacked type to delete it, and the header
// only declares it.
GovernanceDigest::~GovernanceDigest() = default;

std::string GovernanceDigest::content() const { return file_ ? file_->content() : std::string(kGovernanceDigest); }

std::string GovernanceDigest::version() const { return std::string(kGovernanceDigestVersion); }

// Tests and returns the same copy, so an update in between cannot slip an empty text past the
// check.
std::string GovernanceDigest::build() const {
  std::string text = content();
  if (text.empty()) return std::string(kGovernanceDigest);
  return text;
}

std::string GovernanceDigest::build_with_version() const {
  std::string out = "<!-- GOVERNANCE_DIGEST_VERSION: ";
  out += version();
  out += " -->\n\n";
  out += build();
  out += "\n";
  return out;
}

GovernanceDigestUpdate GovernanceDigest::update(std::string_view content) {
  if (!file_) return {};
  // The division rounds down: 2003 bytes give 500 and pass, 2004 give 501 and are refused. An
  // empty text gives 0 and is accepted; build() then falls back to the built-in one.
  const std::size_t tokens = estimate_tokens(content);
  if (tokens > kGovernanceDigestMaxTokens) {
    return tl::unexpected(GovernanceDigestError(ErrorKind::Invalid, "content exceeds 500 tokens limit", tokens));
  }
  if (auto s = file_->save(content); !s) {
    file_->log().error("GovernanceDigest: failed to save to file", {log::err(s.error())});
    return tl::unexpected(GovernanceDigestError(ErrorKind::Internal, s.error().message()));
  }
  file_->log().info("GovernanceDigest: updated successfully", {log::i64("tokens", static_cast<std::int64_t>(tokens))});
  return {};
}

Json GovernanceDigest::status() const {
  if (file_) return file_->status();
  Json j = Json::object();
  j["initialized"] = false;
  j["source"] = "default";
  j["tokens"] = estimate_tokens(kGovernanceDigest);
  j["version"] = kGovernanceDigestVersion;
  return j;
}

}  // namespace orbana::agent
