#pragma once
// Shallow clones for the team package sync: markets and the repositories
// of their packages, each in a fresh folder "team-package-sync-<random>" in
// the folder `temp` under the data folder.
//
//   teampackagesync::GitClient git(cfg.data.base_path, logger);
//   auto dir = git.clone_with_cache(ctx, url, "master", &cache, platform::GitProtocols::Remote);
//
// Without a cache each clone is the caller's to remove (cleanup()); a
// folder got through a cache belongs to the cache's owner. Package
// repository addresses come out of downloaded marketplace files and are
// cloned with GitProtocols::Remote; market addresses, which users enter,
// with GitProtocols::Any. Stateless; safe from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "platform/git_command.h"
#include "service/teampackagesync/clone_cache.h"

namespace orbana::teampackagesync {

class GitClient {
 public:
  // `base_path`: `data.base_path`; `git_program` as for platform::ProcessSpec.
  GitClient(std::string base_path, std::shared_ptr<log::Logger> logger, std::string git_program = "git");

  // "create temp base dir: ...", "create temp dir: ...", "git clone failed:
  // <cause>, output: <git's output>".
  Result<std::string> clone_from_url(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                                     platform::GitProtocols protocols = platform::GitProtocols::Any) const;

  // clone_from_url without a cache; with one, the clone of the address and
  // branch that the cache shares ("using cached clone" / "using failed
  // clone result" for everybody but the first).
  Result<std::string> clone_with_cache(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                                       CloneCache* cache,
                                       platform::GitProtocols protocols = platform::GitProtocols::Any) const;

  // Removes the folder and everything in it; empty does nothing. Failures
  // are logged, not reported.
  void cleanup(const std::string& dir) const;

  const std::string& temp_dir() const { return temp_dir_; }

 private:
  std::string temp_dir_;  // base_path/temp
  std::shared_ptr<log::Logger> logger_;
  std::string git_program_;
};

}  // namespace orbana::teampackagesync
