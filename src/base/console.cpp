/*
 * Formats lists with single spaces, "[]" when empty, and writes text to stdout as given, adding no
 * newline.
 */
#include "base/console.h"

#include <cstdio>

namespace orbana {

std::string list_text(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += ' ';
    s += items[i];
  }
  s += ']';
  return s;
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orbana
