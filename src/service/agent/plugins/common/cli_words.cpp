#include "service/agent/plugins/common/cli_words.h"

#include "base/utf8.h"

namespace orbana::agent::cli {

namespace {

std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  return std::string(cut_utf8(text, bytes)) + "…";
}

}  // namespace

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
