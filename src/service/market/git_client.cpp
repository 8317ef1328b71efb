/*
 * Clones a market's repository and turns the marketplace file at its root into a Marketplace.
 * Cloning and removal go to shallow_clone and remove_clone with the texts set here, while
 * read_marketplace works on a clone folder alone and needs no GitClient. It checks the size, reads
 * through read_file and then decodes, and a failing step is named at the head of the error.
 */
#include "service/market/git_client.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/pipe.h"
#include "service/market/files.h"
#include "service/market/shallow_clone.h"

namespace orbana::market {

namespace {

constexpr CloneTexts kTexts{
    .folder_prefix = "market-sync-",
    .cloning = "cloning market repository",
    .cloned = "market repository cloned successfully",
    .cleanup_failed = "failed to cleanup temp directory",
    .cleaned = "market temp directory cleaned up",
};

// `err` with the clone's folder left out of its text: a reader of why a
// market failed learns which file, not where the server keeps its clones.
Error within_clone(const Error& err, const std::string& clone_dir) {
  std::string text = err.message();
  const std::string prefix = clone_dir + "/";
  // After an erase the search resumes at the same spot, since the rest of the text has moved up
  // into it. With the folder /tmp/c, "open /tmp/c/marketplace.json" becomes "open
  // marketplace.json".
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
  return Error(err.kind(), std::move(text));
}

}  // namespace

GitClient::GitClient(std::shared_ptr<log::Logger> logger, std::string git_program,
                     std::chrono::milliseconds clone_timeout)
    : logger_(std::move(logger)), git_program_(std::move(git_program)), clone_timeout_(clone_timeout) {}

Result<std::string> GitClient::clone(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                                     const std::string& base_dir) const {
  return shallow_clone(ctx, {.url = url, .branch = branch, .base_dir = base_dir, .timeout = clone_timeout_},
                       git_program_, kTexts, *logger_);
}

Result<Marketplace> read_marketplace(const std::string& clone_dir) {
  const std::string path = clone_dir + "/" + std::string(kMarketplaceFile);
  struct stat st;
  // lstat does not follow a symbolic link: a link is measured by its own size here and then
  // refused by read_file.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail_wrap("marketplace.json not found", within_clone(platform::errno_error("lstat " + path, errno), clone_dir));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxMarketplaceSize) {
    return fail(ErrorKind::Invalid,
                "marketplace.json too large: " + std::to_string(st.st_size) + " bytes (max 64KB)");
  }
  // Read no further than the cap, should the file have grown since.
  auto bytes = read_file(path, kMaxMarketplaceSize + 1);
  if (!bytes) return fail_wrap("read marketplace.json", within_clone(bytes.error(), clone_dir));
  // The read may go one byte past the cap, to 65537, which tells a file that is too long from one
  // of exactly 65536 bytes, which passes.
  if (bytes->size() > kMaxMarketplaceSize) {
    return fail(ErrorKind::Invalid,
                "marketplace.json too large: " + std::to_string(bytes->size()) + " bytes (max 64KB)");
  }
  auto mp = decode_marketplace(*bytes);
  if (!mp) return fail_wrap("parse marketplace.json", mp.error());
  return mp;
}

void GitClient::cleanup(const std::string& dir) const { remove_clone(dir, kTexts, *logger_); }

}  // namespace orbana::market
