#pragma once
// Texts that travel to `lark-cli` as command-line arguments. Linux refuses
// an argument over 128 KiB, so a reply longer than that would fail every
// update of its card: such texts are cut below the limit at a character
// boundary and say so on a line of their own.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbana::im {

// Every argument we build stays under this many bytes.
inline constexpr std::size_t kMaxArgumentBytes = 100 * 1024;
// Follows a cut text.
inline constexpr std::string_view kTruncatedLine = "\n…（内容过长，已截断）";

enum class ArgumentForm {
  Plain,       // the text is the argument itself ("--text")
  JsonString,  // the text is a string inside a JSON body: escapes count
};

// `text` unchanged when it and `reserve` more bytes fit under
// kMaxArgumentBytes in the given form; otherwise its longest prefix that
// ends on a character boundary and fits together with kTruncatedLine and
// `reserve`, followed by kTruncatedLine.
std::string fit_argument(std::string_view text, ArgumentForm form, std::size_t reserve = 0);

// At most `max_bytes` of `text`, ending on a character boundary, followed by
// "..." when anything was cut.
std::string log_preview(std::string_view text, std::size_t max_bytes = 100);

}  // namespace orbana::im
