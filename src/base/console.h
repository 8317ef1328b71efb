#pragma once
// Diagnostic lines on standard output, for the components whose lines are
// part of their observable behaviour.

#include <string>
#include <string_view>
#include <vector>

namespace orbana {

// "[a b c]": a list as the diagnostic lines and the log fields print it.
std::string list_text(const std::vector<std::string>& items);

// Writes the text in one write and flushes, so lines of parallel callers
// do not interleave.
void print_line(std::string_view line);

}  // namespace orbana
