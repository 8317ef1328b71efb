#pragma once
// Setup steps of a benchmark that must succeed: a measurement over a
// half-built fixture measures nothing, so a failed step ends the program
// with its text. Header-only: bench folders include it by path.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/error.h"

namespace orbana::bench {

template <typename T>
void must(const Result<T>& result, std::string_view step) {
  if (result) return;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(), result.error().message().c_str());
  std::exit(1);
}

}  // namespace orbana::bench
