#include "service/market/shallow_clone.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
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

CloneRun run_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& dir,
                   const std::string& git_program) {
  CloneRun out;
  auto login = login_of(req.url);
  if (!login) {
    out.failure = login.error();
    return out;
  }
  platform::ProcessSpec git_clone;
  git_clone.program = git_program;
  git_clone.env = platform::git_environment(req.protocols);
  if (!req.follow_redirects) add_git_config(*git_clone.env, {{"http.followRedirects", "false"}});
  if (*login) add_login(*git_clone.env, **login);
  git_clone.args = platform::git_shallow_clone_args(*login ? (*login)->url : req.url, dir, req.branch);
  git_clone.stderr_to_stdout = true;
  auto run = platform::run_capture(git_clone, ctx, req.timeout);
  if (!run) {
    out.failure = Error(run.error().kind(), scrub(run.error().message(), req.url));
    return out;
  }
  out.started = true;
  out.output = scrub(std::move(run->out), req.url);
  if (run->interrupted) {
    out.failure = Error(run->interrupted->kind(), scrub(run->interrupted->message(), req.url));
  } else if (!run->status.success()) {
    out.failure = Error(ErrorKind::Internal, run->status.to_string());
  }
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
  return tl::unexpected(Error(run.failure->kind(), "git clone failed: " + why + ", output: " + run.output));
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
