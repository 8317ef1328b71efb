#pragma once
// Shallow clones of market repositories, and reading their marketplace
// file.
//
//   market::GitClient git(logger);
//   auto dir = git.clone(ctx, market.url, market.branch, temp_base);
//   if (!dir) return dir.error();                // "git clone failed: ..."
//   auto mp = git.parse_marketplace_json(*dir);  // at most 64 KiB
//   git.cleanup(*dir);
//
// Each clone goes into a fresh folder "market-sync-<random>" under the base
// folder, which the caller removes with cleanup(); a failed clone removes
// its folder itself. git runs with the server's environment less secrets,
// never waits on a prompt, and is killed with its whole group when the
// context or the clone's time limit ends; credentials in an address never
// reach a log or an error text (shallow_clone.h). Market addresses come from users, so every protocol git
// allows is allowed. Stateless; safe from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "service/market/marketplace.h"
#include "service/market/shallow_clone.h"

namespace orbana::market {

inline constexpr std::uintmax_t kMaxMarketplaceSize = 65536;

// The marketplace file of a clone, read no further than
// kMaxMarketplaceSize: every reader of a market's index (the market
// refresh, a package preview, a sync) goes through this one read, so no
// index in any repository can make the server hold more than the cap.
// Fails as GitClient::parse_marketplace_json does.
Result<Marketplace> read_marketplace(const std::string& clone_dir);

class GitClient {
 public:
  // `git_program` as for platform::ProcessSpec::program; `clone_timeout`
  // bounds each clone (positive).
  explicit GitClient(std::shared_ptr<log::Logger> logger, std::string git_program = "git",
                     std::chrono::milliseconds clone_timeout = kCloneTimeout);

  // The clone folder. Fails with "create temp base dir: ...", "create temp
  // dir: ..." or "git clone failed: <cause>, output: <git's output>".
  Result<std::string> clone(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                            const std::string& base_dir) const;

  // "marketplace.json not found: ...", "marketplace.json too large: N bytes
  // (max 64KB)" (before reading), "read marketplace.json: ...", "parse
  // marketplace.json: ...".
  Result<Marketplace> parse_marketplace_json(const std::string& clone_dir) const {
    return read_marketplace(clone_dir);
  }

  // Removes the folder and everything in it; an empty name does nothing. A
  // failure is logged, not reported.
  void cleanup(const std::string& dir) const;

 private:
  std::shared_ptr<log::Logger> logger_;
  std::string git_program_;
  std::chrono::milliseconds clone_timeout_;
};

}  // namespace orbana::market
