#include "service/im/argument_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace orbana::im {

namespace {

// An invalid byte counts as a character of its own.
std::size_t char_len(std::string_view s) { return std::max<std::size_t>(1, utf8_char_len(s)); }

// Bytes of one character (or one invalid byte) as a JSON writer emits it.
std::size_t json_size(std::string_view ch) {
  if (ch.size() != 1) return ch.size();
  const auto c = static_cast<unsigned char>(ch[0]);
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      // Other control characters become \u00XX; an invalid byte becomes
      // U+FFFD (3 bytes).
      if (c < 0x20) return 6;
      if (c >= 0x80) return 3;
      return 1;
  }
}

std::size_t form_size(std::string_view s, ArgumentForm form) {
  if (form == ArgumentForm::Plain) return s.size();
  std::size_t n = 0;
  while (!s.empty()) {
    const std::size_t len = char_len(s);
    n += json_size(s.substr(0, len));
    s.remove_prefix(len);
  }
  return n;
}

}  // namespace

std::string fit_argument(std::string_view text, ArgumentForm form, std::size_t reserve) {
  // The JSON body around the text (keys, the sequence number) is well
  // within this margin.
  constexpr std::size_t kMargin = 256;
  const std::size_t limit = kMaxArgumentBytes - kMargin;
  if (reserve < limit && form_size(text, form) <= limit - reserve) return std::string(text);
  const std::size_t overhead = reserve + form_size(kTruncatedLine, form);
  const std::size_t budget = overhead < limit ? limit - overhead : 0;
  std::size_t used = 0;
  std::size_t cut = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t len = char_len(rest);
    const std::size_t size = form == ArgumentForm::Plain ? len : json_size(rest.substr(0, len));
    if (used + size > budget) break;
    used += size;
    cut += len;
    rest.remove_prefix(len);
  }
  std::string out(text.substr(0, cut));
  out += kTruncatedLine;
  return out;
}

std::string log_preview(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(cut_utf8(text, max_bytes));
  out += "...";
  return out;
}

}  // namespace orbana::im
