#include "service/market/shallow_clone.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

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

}  // namespace

Result<std::string> shallow_clone(const ContextPtr& ctx, const CloneRequest& req, const std::string& git_program,
                                  const CloneTexts& texts, log::Logger& logger) {
  if (auto st = platform::make_dirs(req.base_dir, 0755); !st) return fail_wrap("create temp base dir", st.error());
  std::string dir = req.base_dir + "/" + std::string(texts.folder_prefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return fail_wrap("create temp dir", platform::errno_error("mkdtemp " + dir, errno));
  }

  logger.info(texts.cloning,
              {log::str("url", http::redact_userinfo(req.url)), log::str("branch", req.branch), log::str("tempDir", dir)});
  platform::ProcessSpec git_clone;
  git_clone.program = git_program;
  git_clone.args = platform::git_shallow_clone_args(req.url, dir, req.branch);
  git_clone.env = platform::git_environment(req.protocols);
  git_clone.stderr_to_stdout = true;
  auto run = platform::run_capture(git_clone, ctx, req.timeout);
  std::optional<Error> cause;
  if (!run) {
    cause = run.error();
  } else if (run->interrupted) {
    cause = run->interrupted;
  } else if (!run->status.success()) {
    cause = Error(ErrorKind::Internal, run->status.to_string());
  }
  if (!cause) {
    logger.info(texts.cloned, {log::str("tempDir", dir)});
    return dir;
  }
  const std::string output = scrub(run ? run->out : std::string(), req.url);
  const std::string why = scrub(cause->message(), req.url);
  logger.error("git clone failed", {log::err(why), log::str("output", output)});
  remove_clone(dir, texts, logger);
  return tl::unexpected(Error(cause->kind(), "git clone failed: " + why + ", output: " + output));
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
