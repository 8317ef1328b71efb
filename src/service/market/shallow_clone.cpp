#include "service/market/shallow_clone.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/peer_fault.h"
#include "http/message.h"
#include "http/url.h"
#include "platform/dirs.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace orbana::market {

namespace {

// `text` with every copy of the address's user information made "***".
std::string scrub(std::string text, std::string_view url) {
  const std::string shown = http::redact_userinfo(url);
  if (shown == url) return text;
  const std::size_t start = url.find("://") + 3;
  const std::string userinfo(url.substr(start, url.size() - shown.size() + 3));
  for (auto at = text.find(userinfo); at != std::string::npos; at = text.find(userinfo, at + 3)) {
    text.replace(at, userinfo.size(), "***");
  }
  return text;
}

// What git gets for an http(s) address that carries a user name and
// password: the address without them (for its argv, which every local user
// can read in /proc, and for the clone's remote), and the two given back
// by a credential helper that reads them from git's environment, readable
// by our own user only.
struct Login {
  std::string url;     // without user information
  std::string origin;  // "scheme://host[:port]", what the helper answers for
  std::string username;
  std::string password;
};

constexpr std::string_view kUsernameVar = "ORBANA_GIT_USERNAME";
constexpr std::string_view kPasswordVar = "ORBANA_GIT_PASSWORD";
// Run by git through the shell with "get", "store" or "erase"; it answers
// only "get", and only for the origin its configuration key names.
constexpr std::string_view kHelper =
    "!f() { test \"$1\" = get || return 0; printf 'username=%s\\npassword=%s\\n' \"$ORBANA_GIT_USERNAME\" "
    "\"$ORBANA_GIT_PASSWORD\"; }; f";

// Nothing when the address is not http(s) or has no user information.
Result<std::optional<Login>> login_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::nullopt;
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = url.substr(start, at);
  const auto colon = userinfo.find(':');
  auto username = http::percent_decode(userinfo.substr(0, colon));
  auto password = http::percent_decode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  if (!username || !password) return fail(ErrorKind::Invalid, "invalid escape in the address's credentials");
  // The helper hands them to git one per line.
  constexpr std::string_view kBreaks("\n\r\0", 3);
  if (username->find_first_of(kBreaks) != std::string::npos || password->find_first_of(kBreaks) != std::string::npos) {
    return fail(ErrorKind::Invalid, "line break in the address's credentials");
  }
  Login login;
  login.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  login.origin = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1, end - start - at - 1));
  login.username = std::move(*username);
  login.password = std::move(*password);
  return login;
}

// Sets `name` in `env`, replacing any copy.
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// Adds configuration entries through git's environment, after those the
// environment already gives.
void add_git_config(std::vector<std::string>& env, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::size_t count = 0;
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  for (const auto& e : env) {
    if (e.starts_with(kCount)) count = std::strtoul(e.c_str() + kCount.size(), nullptr, 10);
  }
  for (const auto& [key, value] : entries) {
    set_env(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
    set_env(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  set_env(env, "GIT_CONFIG_COUNT", std::to_string(count));
}

// The environment for a clone with a login: no other helper is asked
// (none may store the password either), and ours answers for the origin.
void add_login(std::vector<std::string>& env, const Login& login) {
  add_git_config(env, {{"credential.helper", ""}, {"credential." + login.origin + ".helper", std::string(kHelper)}});
  set_env(env, kUsernameVar, login.username);
  set_env(env, kPasswordVar, login.password);
}

}  // namespace

namespace {

// The files of a tree listed by "git ls-tree -r -l -z" (each entry "<mode>
// <type> <object> <size>\t<path>\0", the size "-" for a submodule) within
// the checkout bounds; the refusal otherwise.
std::optional<Error> tree_too_large(std::string_view listing, bool truncated) {
  const auto refuse = [](std::string what) {
    return Error(ErrorKind::Invalid, "repository too large to check out: more than " + what, &kPeerFault);
  };
  const std::string too_many = std::to_string(kMaxCheckoutFiles) + " files";
  if (truncated) return refuse(too_many);
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\0'), listing.size());
    std::string_view entry = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    entry = entry.substr(0, entry.find('\t'));
    const std::string_view size = entry.substr(entry.find_last_of(' ') + 1);
    if (++files > kMaxCheckoutFiles) return refuse(too_many);
    bytes += std::strtoull(std::string(size).c_str(), nullptr, 10);  // "-": 0
    if (bytes > kMaxCheckoutBytes) return refuse(std::to_string(kMaxCheckoutBytes >> 20) + " MB in files");
  }
  return std::nullopt;
}

// `output` with the clone's folder named by its own name only: where the
// server keeps its files is none of the business of whoever reads why a
// clone failed.
std::string without_folder(std::string output, const std::string& dir) {
  const std::string name = std::filesystem::path(dir).filename().string();
  for (auto at = output.find(dir); at != std::string::npos; at = output.find(dir, at + name.size())) {
    output.replace(at, dir.size(), name);
  }
  return output;
}

// The tree's own .gitattributes could make the checkout write more than
// the blobs it was sized by (an encoding, line endings, "$Id$" expansion,
// a filter the server's git configuration knows). The repository's
// info/attributes outranks every attribute file of the tree: with it, the
// checkout writes each blob's bytes as they are.
std::optional<Error> keep_checkout_as_listed(const std::string& dir) {
  constexpr std::string_view kAsListed = "* -text -ident -filter -working-tree-encoding\n";
  const std::string info = dir + "/.git/info";
  if (auto st = platform::make_dirs(info, 0755); !st) return st.error();
  std::ofstream file(info + "/attributes", std::ios::binary | std::ios::trunc);
  file << kAsListed;
  file.close();
  if (!file) return Error(ErrorKind::Internal, "failed to write .git/info/attributes");
  return std::nullopt;
}

// A failed step's error: how the run ended, the texts with the address's
// user information hidden.
std::optional<Error> step_failure(const Result<platform::Capture>& run, std::string_view url) {
  if (!run) return Error(run.error().kind(), scrub(run.error().message(), url));
  if (run->interrupted) return Error(run->interrupted->kind(), scrub(run->interrupted->message(), url));
  if (!run->status.success()) return Error(ErrorKind::Internal, run->status.to_string());
  return std::nullopt;
}

}  // namespace

CloneRun run_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& dir,
                   const std::string& git_program) {
  CloneRun out;
  auto login = login_of(req.url);
  if (!login) {
    out.failure = login.error();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  // What is left of the clone's time limit, at least a millisecond: zero
  // would mean none.
  const auto time_left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  platform::ProcessSpec git;
  git.program = git_program;
  git.env = platform::git_environment(req.protocols);
  git.stderr_to_stdout = true;

  platform::ProcessSpec git_clone = git;
  if (!req.follow_redirects) add_git_config(*git_clone.env, {{"http.followRedirects", "false"}});
  if (*login) add_login(*git_clone.env, **login);
  git_clone.args = platform::git_shallow_clone_args(*login ? (*login)->url : req.url, dir, req.branch);
  git_clone.args.insert(git_clone.args.begin() + 1, "--no-checkout");
  auto run = platform::run_capture(git_clone, ctx, time_left());
  out.started = run.has_value();
  if (run) out.output = scrub(std::move(run->out), req.url);
  if ((out.failure = step_failure(run, req.url))) return out;

  // A repository without a commit has nothing to check out.
  platform::ProcessSpec listing = git;
  listing.working_dir = dir;
  listing.args = {"ls-tree", "-r", "-l", "-z", "HEAD"};
  listing.stderr_to_stdout = false;
  constexpr std::size_t kListingBytes = 16u << 20;  // kMaxCheckoutFiles entries with long paths
  auto listed = platform::run_capture(listing, ctx, time_left(), {.max_output = kListingBytes});
  if (listed && !listed->interrupted && !listed->status.success()) return out;
  if ((out.failure = step_failure(listed, req.url))) return out;
  if ((out.failure = tree_too_large(listed->out, listed->out_truncated))) return out;

  if ((out.failure = keep_checkout_as_listed(dir))) return out;
  platform::ProcessSpec checkout = git;
  checkout.working_dir = dir;
  checkout.args = {"checkout", "-q"};
  auto checked_out = platform::run_capture(checkout, ctx, time_left());
  if (checked_out) out.output += scrub(std::move(checked_out->out), req.url);
  out.failure = step_failure(checked_out, req.url);
  return out;
}

Result<std::string> shallow_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& git_program,
                                  const CloneTexts& texts, log::Logger& logger) {
  if (auto st = platform::make_dirs(req.base_dir, 0755); !st) return fail_wrap("create temp base dir", st.error());
  std::string dir = req.base_dir + "/" + std::string(texts.folder_prefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return fail_wrap("create temp dir", platform::errno_error("mkdtemp " + dir, errno));
  }

  logger.info(texts.cloning,
              {log::str("url", http::redact_userinfo(req.url)), log::str("branch", req.branch), log::str("tempDir", dir)});
  CloneRun run = run_clone(ctx, req, dir, git_program);
  if (!run.failure) {
    logger.info(texts.cloned, {log::str("tempDir", dir)});
    return dir;
  }
  const std::string& why = run.failure->message();
  logger.error("git clone failed", {log::err(why), log::str("output", run.output)});
  remove_clone(dir, texts, logger);
  return tl::unexpected(Error(run.failure->kind(), "git clone failed: " + why + ", output: " + without_folder(run.output, dir),
                              run.failure->code()));
}

void remove_clone(const std::string& dir, const CloneTexts& texts, log::Logger& logger) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    logger.warn(texts.cleanup_failed, {log::str("path", dir), log::err(ec.message())});
    return;
  }
  logger.info(texts.cleaned, {log::str("path", dir)});
}

}  // namespace orbana::market
