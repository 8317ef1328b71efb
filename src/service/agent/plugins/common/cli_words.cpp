#include "service/agent/plugins/common/cli_words.h"

#include <array>

#include "base/ascii.h"
#include "base/utf8.h"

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
  return false;
}

}  // namespace

CliSaid known_form(std::string_view raw) {
  const std::string_view line = trim_space(raw);
  if (ends_with(line, " · Please run /login") || starts_with(line, "OAuth token has expired") ||
      starts_with(line, "ProviderAuthError")) {
    return CliSaid::NoLogin;
  }
  if (limit_form(line)) return CliSaid::LimitReached;
  if (line == "Prompt is too long" || line == "Prompt is too long.") return CliSaid::PromptTooLong;
  if (starts_with(line, "API Error: ")) return CliSaid::ApiError;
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
  std::string out = error_;
  if (!out.empty()) out += "\n";
  return out + stderr_text();
}

}  // namespace orbana::agent::cli
