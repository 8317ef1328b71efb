/*
 * Runs shallow clones through the market module's shallow_clone, with this sync's own folder
 * prefix and log texts, and optionally shares them through a CloneCache. clone_with_cache asks the
 * cache for a ticket: the first caller clones and completes the claim, while the others return the
 * ticket's outcome after logging whether it was a folder or an error.
 */
#include "service/teampackagesync/git_client.h"

#include "http/url.h"
#include "platform/paths.h"
#include "service/market/shallow_clone.h"

namespace orbana::teampackagesync {

namespace {

constexpr market::CloneTexts kTexts{
    .folder_prefix = "team-package-sync-",
    .cloning = "cloning remote repository",
    .cloned = "repository cloned successfully",
    .cleanup_failed = "failed to cleanup temp dir",
    .cleaned = "temp directory cleaned up",
};

}  // namespace

GitClient::GitClient(std::string base_path, std::shared_ptr<log::Logger> logger, std::string git_program)
    : temp_dir_(platform::posixpath::join(base_path, "temp")),
      logger_(std::move(logger)),
      git_program_(std::move(git_program)) {}

Result<std::string> GitClient::clone_from_url(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                                              platform::GitProtocols protocols) const {
  return market::shallow_clone(ctx, {.url = url, .branch = branch, .base_dir = temp_dir_, .protocols = protocols},
                               git_program_, kTexts, *logger_);
}

Result<std::string> GitClient::clone_with_cache(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                                                CloneCache* cache, platform::GitProtocols protocols) const {
  if (cache == nullptr) return clone_from_url(ctx, url, branch, protocols);
  // May block here until another caller's clone of the same address and branch has finished.
  auto ticket = cache->get_or_mark_pending(url, branch);
  if (ticket.first()) {
    auto dir = clone_from_url(ctx, url, branch, protocols);
    // Passes on a failure as well as a folder, so waiters get the clone's own error instead of the
    // claim's abandoned one.
    ticket.claim.complete(dir);
    return dir;
  }
  if (!ticket.outcome) {
    // Addresses can carry a user name and password, so that part is redacted before logging.
    logger_->warn("using failed clone result",
                  {log::str("url", http::redact_userinfo(url)), log::str("branch", branch), log::err(ticket.outcome.error())});
  } else {
    logger_->info("using cached clone",
                  {log::str("url", http::redact_userinfo(url)), log::str("branch", branch), log::str("cachedDir", *ticket.outcome)});
  }
  return std::move(ticket.outcome);
}

void GitClient::cleanup(const std::string& dir) const { market::remove_clone(dir, kTexts, *logger_); }

}  // namespace orbana::teampackagesync
