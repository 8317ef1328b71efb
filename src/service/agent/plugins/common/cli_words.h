#pragma once
// What a failing CLI said of why, for the run's error: the text of its own
// closing error (the Claude CLI's "Not logged in · Please run /login" comes
// only there, with nothing on standard error) and the last lines of its
// standard error. Both are bounded as they arrive, so a CLI that floods its
// error output costs a few kilobytes, and the error stays short enough for
// a failure box or a chat card. Callers hand in text already masked.
//
//   CliWords words;
//   handlers.on_stderr = [&](std::string_view line) { words.add_stderr_line(line); ... };
//   ...
//   if (!words.empty()) failure = Error(ErrorKind::Internal, "CLI error: " + words.text());
//
// Not thread safe: one run's reader owns it.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "service/agent/adapter.h"

namespace orbana::agent::cli {

// The known form of one line a CLI wrote (white space around it ignored),
// in the forms the Claude CLI and OpenCode print:
//   - a login it lacks or that the service refused: any " · Please run
//     /login" line, "Failed to authenticate…" (a refused token, an expired
//     login whose refresh failed), "Invalid API key · Fix external API
//     key", "OAuth token has expired…",
//     "ProviderAuthError…", and the model service's "Incorrect API key
//     provided…" that OpenCode passes on;
//   - a usage limit: "You've hit your 5-hour limit · resets 9:46am (UTC)",
//     "Claude AI usage limit reached|<time>", "Session limit reached ∙
//     resets 5pm" and their kin;
//   - "Prompt is too long", alone or followed by " · " and what it adds;
//   - "No conversation found with session ID: …", a resume of a session
//     the CLI does not have;
//   - a failed call to the model's service, "API Error: …", read for the
//     status it names ("API Error: 529 Overloaded…", "API Error: Request
//     rejected (429) · …"; see said_of_status), and the model service's
//     words OpenCode passes on: "Rate limit reached…", "You exceeded your
//     current quota…" (a usage limit), "The server had an error while
//     processing your request…" (a service failing on its side).
// Each is matched as the whole line or from the line's start: the same
// words elsewhere in a line are the CLI's free words, shown and not read.
CliSaid known_form(std::string_view line);
// The first known form among the lines of `text`, Nothing when none.
CliSaid known_form_in(std::string_view text);
// What an HTTP status of a failed call to the model's service says: 401
// and 403 a refused login, 429 a rate limit, 529 and 500–599 a service
// overloaded or failing, another 4xx a failed call; Nothing otherwise.
CliSaid said_of_status(int status);

class CliWords {
 public:
  // The last messages of standard error kept, each whole up to kLineBytes
  // (a message being its first line and the lines that carry it on).
  static constexpr std::size_t kStderrLines = 8;
  static constexpr std::size_t kLineBytes = 1000;
  static constexpr std::size_t kErrorBytes = 2000;

  void add_stderr_line(std::string_view line);
  // The CLI's own closing error; a later one replaces it.
  void set_error(std::string_view text);

  bool empty() const { return error_.empty() && stderr_.empty(); }
  // The closing error, then each kept message of standard error that is
  // not the same words, every one ended by a line feed; "" when the CLI
  // said nothing.
  std::string text() const;
  // The kept messages of standard error alone, as text() writes them.
  std::string stderr_text() const;
  // The first known form among the closing error and the kept lines.
  CliSaid said() const;

 private:
  std::string error_;
  std::deque<std::string> stderr_;
};

}  // namespace orbana::agent::cli
