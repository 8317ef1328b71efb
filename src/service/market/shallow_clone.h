#pragma once
// The shallow clone every git clone of the server runs (the market's, the
// team package sync's and the skill repository import's):
//   git clone --no-checkout --depth 1 --branch <branch> -- <url> <folder>
// with combined output, then its tree's files counted and sized from the
// objects fetched (git ls-tree), and only a tree within kMaxCheckoutFiles
// and kMaxCheckoutBytes checked out, each file's bytes as its blob holds
// them (the tree's own attributes, which could convert or expand them, are
// overruled): a repository of a few compressed megabytes cannot write
// hundreds of megabytes before anything reads it.
// Every step is bound to the caller's context and to one time limit (the
// whole group is killed when either ends), so a host that never answers
// cannot hold a request forever. shallow_clone, for the two git
// clients, makes the folder "<prefix><random>" under a base folder and
// removes it when the clone fails; only the folder prefix and the log texts
// differ between them. run_clone is the clone alone.
//
// Credentials written in the address ("https://user:token@host/...") never
// reach a log line or an error text (there the user information reads
// "***"), nor git's command line, which every local user can read, nor
// the clone's remote. For http(s) git gets the address without them, and
// a credential helper hands them over from git's environment, only to the
// address's own origin; the user's other helpers are not asked, so none
// stores them. Other schemes get the address as written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "platform/git_command.h"

namespace orbana::market {

struct CloneTexts {
  std::string_view folder_prefix;   // "market-sync-"
  std::string_view cloning;         // info, with url, branch, tempDir
  std::string_view cloned;          // info, with tempDir
  std::string_view cleanup_failed;  // warn, with path, error
  std::string_view cleaned;         // info, with path
};

// What a clone may check out: files (links and submodules counted), and
// their bytes in all. A tree past either fails the clone, kind Invalid and
// code kPeerFault (the repository's host is at fault), with nothing
// checked out: "repository too large to check out: more than 20000 files"
// or "... more than 256 MB in files".
inline constexpr std::uint64_t kMaxCheckoutFiles = 20000;
inline constexpr std::uint64_t kMaxCheckoutBytes = 256ull << 20;

// The time limit of a clone that is given none.
inline constexpr std::chrono::milliseconds kCloneTimeout{120'000};

struct CloneRequest {
  std::string_view url;
  std::string_view branch;
  std::string base_dir;  // made with its parents (0755) when missing
  platform::GitProtocols protocols = platform::GitProtocols::Any;
  std::chrono::milliseconds timeout = kCloneTimeout;  // positive
  // False: a redirect of git's first request is not followed, so the host
  // cannot send the clone (and the server's request) elsewhere.
  bool follow_redirects = true;
};

// How a clone ended. Both texts have the address's user information as
// "***".
struct CloneRun {
  std::optional<Error> failure;  // none: cloned
  bool started = false;          // git ran (its output, possibly empty, is below)
  std::string output;            // git's combined output
};

// Clones `req.url` into `dir` (an empty or missing folder); `req.base_dir`
// is not read. Neither logs nor removes anything.
CloneRun run_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& dir,
                   const std::string& git_program);

// The clone folder. Fails with "create temp base dir: ...", "create temp
// dir: ..." or "git clone failed: <cause>, output: <output>" (where the
// clone folder shows by its own name, not its path), logging "git clone
// failed" with error and the output as git wrote it.
Result<std::string> shallow_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& git_program,
                                  const CloneTexts& texts, log::Logger& logger);

// Removes `dir` with everything below it; empty does nothing. Logs the
// outcome; never fails.
void remove_clone(const std::string& dir, const CloneTexts& texts, log::Logger& logger);

}  // namespace orbana::market
