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

// The known form of one line a CLI wrote (white space around it ignored):
// a login it lacks ("Not logged in · Please run /login", any " · Please run
// /login" line, "OAuth token has expired…", "ProviderAuthError…"), a usage
// limit ("Claude AI usage limit reached|<time>", "Session limit reached ∙
// resets 5pm"), "Prompt is too long", or a failed call to the model's
// service ("API Error: …"). Each is matched as the whole line or from the
// line's start: the same words elsewhere in a line are the CLI's free
// words, shown and not read.
CliSaid known_form(std::string_view line);
// The first known form among the lines of `text`, Nothing when none.
CliSaid known_form_in(std::string_view text);

class CliWords {
 public:
  static constexpr std::size_t kStderrLines = 8;
  static constexpr std::size_t kLineBytes = 1000;
  static constexpr std::size_t kErrorBytes = 2000;

  void add_stderr_line(std::string_view line);
  // The CLI's own closing error; a later one replaces it.
  void set_error(std::string_view text);

  bool empty() const { return error_.empty() && stderr_.empty(); }
  // The closing error, then each kept line of standard error, every one
  // ended by a line feed; "" when the CLI said nothing.
  std::string text() const;
  // The kept lines of standard error alone, as text() writes them.
  std::string stderr_text() const;
  // The first known form among the closing error and the kept lines.
  CliSaid said() const;

 private:
  std::string error_;
  std::deque<std::string> stderr_;
};

}  // namespace orbana::agent::cli
