#pragma once
// Letter case in ASCII only: header names, media types, file extensions and
// the other protocol words compared here are ASCII, and a byte outside A..Z
// (including every byte of a multi-byte UTF-8 character) is left as it is.

#include <string>
#include <string_view>

namespace orbana {

char ascii_lower(char c);

std::string ascii_lower(std::string_view s);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// `s` without the spaces and tabs at either end (HTTP's optional white space
// around header values and list items).
std::string_view trim_ows(std::string_view s);

}  // namespace orbana
