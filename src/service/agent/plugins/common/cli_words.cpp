#include "service/agent/plugins/common/cli_words.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "service/agent/diagnostics.h"

namespace orbana::agent::cli {

namespace {

std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  return std::string(cut_utf8(text, bytes)) + "…";
}

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A limit's message: the form, then nothing or what it says of the reset
// ("|1765000000", " ∙ resets 5pm", ". Resets at 3am").
bool limit_form(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kForms{
      "claude ai usage limit reached", "5-hour limit reached",      "session limit reached",
      "weekly limit reached",          "opus weekly limit reached", "usage limit reached"};
  const std::string lower = ascii_lower(line.substr(0, 40));
  for (const auto form : kForms) {
    if (!starts_with(lower, form)) continue;
    const std::string_view rest = line.substr(form.size());
    if (rest.empty() || rest.front() == '|' || rest.front() == '.' || rest.front() == ' ' || rest.front() == ',') {
      return true;
    }
  }
  // "You've hit your 5-hour limit · resets 9:46am (UTC)", "You've hit your
  // weekly limit": the words before what it says of the reset name a limit.
  constexpr std::string_view kHit = "You've hit your ";
  if (!starts_with(line, kHit)) return false;
  const std::string_view after = line.substr(kHit.size());
  const std::string_view named = after.substr(0, after.find(" · "));
  return ends_with(named, "limit") || ends_with(named, "limit.");
}

// Three digits followed by the end, a space or `after`.
int status_at(std::string_view text, char after = ' ') {
  if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  if (text.size() > 3 && text[3] != ' ' && text[3] != after) return 0;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

// "API Error: …": the status it names, "529 Overloaded…" or "Request
// rejected (429) · …", else a failed call of no known status.
CliSaid api_error_form(std::string_view rest) {
  constexpr std::string_view kRejected = "Request rejected (";
  int status = status_at(rest);
  if (status == 0 && starts_with(rest, kRejected)) status = status_at(rest.substr(kRejected.size()), ')');
  const CliSaid said = said_of_status(status);
  return said == CliSaid::Nothing ? CliSaid::ApiError : said;
}

}  // namespace

CliSaid said_of_status(int status) {
  if (status == 401 || status == 403) return CliSaid::NoLogin;
  if (status == 429) return CliSaid::RateLimited;
  if (status == 529 || (status >= 500 && status <= 599)) return CliSaid::Overloaded;
  if (status >= 400 && status <= 499) return CliSaid::ApiError;
  return CliSaid::Nothing;
}

CliSaid known_form(std::string_view raw) {
  const std::string_view line = trim_space(raw);
  if (ends_with(line, " · Please run /login") || starts_with(line, "Failed to authenticate") ||
      starts_with(line, "OAuth token has expired") || starts_with(line, "ProviderAuthError") ||
      starts_with(line, "Invalid API key") || starts_with(line, "Incorrect API key provided")) {
    return CliSaid::NoLogin;
  }
  if (limit_form(line)) return CliSaid::LimitReached;
  if (constexpr std::string_view kLong = "Prompt is too long"; starts_with(line, kLong)) {
    const std::string_view rest = line.substr(kLong.size());
    if (rest.empty() || rest == "." || starts_with(rest, " · ")) return CliSaid::PromptTooLong;
  }
  if (starts_with(line, "No conversation found with session ID: ")) return CliSaid::NoSuchSession;
  if (constexpr std::string_view kApi = "API Error: "; starts_with(line, kApi)) {
    return api_error_form(line.substr(kApi.size()));
  }
  // The OpenAI-compatible service's own words, as OpenCode passes them on.
  if (starts_with(line, "Rate limit reached for ")) return CliSaid::RateLimited;
  if (starts_with(line, "You exceeded your current quota")) return CliSaid::LimitReached;
  if (starts_with(line, "The server had an error while processing your request")) return CliSaid::Overloaded;
  return CliSaid::Nothing;
}

CliSaid known_form_in(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (const CliSaid said = known_form(text.substr(0, nl)); said != CliSaid::Nothing) return said;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return CliSaid::Nothing;
}

CliSaid CliWords::said() const { return known_form_in(text()); }

void CliWords::add_stderr_line(std::string_view line) {
  if (trim_space(line).empty()) return;
  if (!stderr_.empty() && continues_message(line)) {
    std::string& message = stderr_.back();
    // A message past its bound keeps its beginning.
    if (!message.ends_with("…")) message = cut(message + "\n" + std::string(line), kLineBytes);
    return;
  }
  if (stderr_.size() == kStderrLines) stderr_.pop_front();
  stderr_.push_back(cut(line, kLineBytes));
}

void CliWords::set_error(std::string_view text) { error_ = cut(trim_space(text), kErrorBytes); }

std::string CliWords::stderr_text() const {
  std::string out;
  for (const auto& line : stderr_) out.append(line).append("\n");
  return out;
}

std::string CliWords::text() const {
  // The Claude CLI says why it refused a resume both in its closing result
  // and on standard error: the words are told once.
  std::string out = error_;
  if (!out.empty()) out += "\n";
  for (const auto& line : stderr_) {
    if (trim_space(line) != error_) out.append(line).append("\n");
  }
  return out;
}

}  // namespace orbana::agent::cli
