#pragma once
// The governance digest: the short block of mandatory working rules that
// every agent gets in its system layer. The text has a built-in default, can
// be replaced at run time (the governance routes) and is kept in
// "<configs>/governance_digest.yaml" (the bare text, no YAML structure) so a
// replacement survives a restart.
//
// The composition root builds one over the configuration folder and hands
// it to the engine and the governance routes. A digest built without a
// folder gives the built-in text and ignores updates.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"

namespace orbana::agent {

// The built-in digest: 548 bytes in 19 lines, no line feed at the end.
extern const std::string_view kGovernanceDigest;
inline constexpr std::string_view kGovernanceDigestVersion = "v1.3.1";
inline constexpr std::string_view kGovernanceDigestFileName = "governance_digest.yaml";
inline constexpr std::size_t kGovernanceDigestMaxTokens = 500;

// Bytes / 4.
inline std::size_t estimate_tokens(std::string_view text) { return text.size() / 4; }

// Why an update was refused: Invalid with the token estimate for a text over
// the limit, Internal with the system's text when the file could not be
// written (the text in use is then the one before).
class GovernanceDigestError {
 public:
  GovernanceDigestError(ErrorKind kind, std::string message, std::size_t tokens = 0)
      : kind_(kind), message_(std::move(message)), tokens_(tokens) {}
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::size_t tokens() const { return tokens_; }
  Error to_error() const { return Error(kind_, message_); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::size_t tokens_;
};
using GovernanceDigestUpdate = tl::expected<void, GovernanceDigestError>;

class GovernanceDigest {
 public:
  // The built-in text only; updates change nothing and are not refused.
  GovernanceDigest();
  // Over `config_dir`, loading the file; a missing or unreadable file keeps
  // the built-in text. Never fails. Loads and saves are noted on `logger`;
  // the time of the last load or update is read from `clock`.
  GovernanceDigest(const std::string& config_dir, log::Logger& logger, const Clock& clock);
  ~GovernanceDigest();

  GovernanceDigest(const GovernanceDigest&) = delete;
  GovernanceDigest& operator=(const GovernanceDigest&) = delete;

  // The current text (may be empty after an empty file was loaded).
  std::string content() const;
  std::string version() const;
  // The current text, or the built-in one when the current one is empty.
  std::string build() const;
  // "<!-- GOVERNANCE_DIGEST_VERSION: v1.3.1 -->\n\n" + build() + "\n".
  std::string build_with_version() const;

  // Writes the file and then replaces the text in use: a text over 500
  // tokens, or one the file could not take, changes nothing. The file is
  // written beside itself and renamed into place, so a crash never leaves
  // half a digest.
  GovernanceDigestUpdate update(std::string_view content);

  // initialized, version, source, configPath, lastModTime, tokens,
  // contentLength (the last three only for a digest over a folder), keys in
  // alphabetical order.
  Json status() const;

 private:
  class FileBacked;
  std::unique_ptr<FileBacked> file_;  // null: the built-in text only
};

}  // namespace orbana::agent
