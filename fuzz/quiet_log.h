#pragma once
// Parsers log the input they reject; at fuzzing speed that is noise only.

#include <vector>

#include "log/logger.h"

namespace orbana::fuzz {

// A logger that writes nothing, for the parsers that take one.
inline log::Logger& quiet_logger() {
  static log::Logger quiet(log::Level::Fatal, std::vector<log::Output>{}, nullptr);
  return quiet;
}

}  // namespace orbana::fuzz
