#pragma once
// UTF-8 checks, repair and byte cuts that never split a character.
//
// Validity follows Go's decoder: overlong forms, surrogates (U+D800..U+DFFF)
// and code points above U+10FFFF are invalid. Repair also follows Go, as a
// `for range` loop over a string sees it: every byte at which no valid
// character starts becomes one U+FFFD. A truncated three-byte character
// ("\xE2\x82" then "A") therefore gives two replacement characters, not one;
// dump_json and parse_json use the same rule, so a text repaired here and a
// text repaired on its way through JSON agree byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbana {

// Length of the valid UTF-8 character at the start of `s`, or 0 when no
// valid character starts there (also for an empty `s`).
std::size_t utf8_char_len(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD (EF BF BD).
std::string to_valid_utf8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a valid character. Bytes that were invalid in `s` may stay at the
// end of the cut (they were invalid before), but a valid character is never
// split, so the cut holds no invalid sequence that `s` did not hold.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

// `s` without the Unicode white space at either end (Go's strings.TrimSpace:
// ASCII space, \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_space(std::string_view s);

}  // namespace orbana
