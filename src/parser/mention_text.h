#pragma once
// The text steps the mention parser and the mention snapshot share, so both
// read a line by the same rules. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbana::parser {

// Appends `text` lower-cased, code point by code point, until `out` holds
// more than `limit` bytes or the text ends: a prefix of the fully lowered
// text (lowering one code point never depends on its neighbours). Bytes
// that are not valid UTF-8 are copied unchanged.
void append_lower(std::string& out, std::string_view text, std::size_t limit);

// `text` without its fenced code blocks (a "```" paired with the nearest
// following one, fences included); the text either side is joined. An
// opening fence that is never closed removes nothing.
std::string strip_code_fences(std::string_view text);

// Whether the character at `at` of a lower-cased line ends a mention that
// stops there: the line's end and every character but a letter, a digit,
// "_" and "-" do.
bool ends_mention(std::string_view line, std::size_t at);

}  // namespace orbana::parser
