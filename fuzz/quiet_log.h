#pragma once
// Parsers log the input they reject; at fuzzing speed that is noise only.

#include <memory>

#include "log/logger.h"

namespace orbana::fuzz {

inline void silence_logging() {
  log::set_default(std::make_shared<log::Logger>(log::Level::Fatal, std::vector<log::Output>{}, nullptr));
}

// A logger that writes nothing, for the parsers that take one.
inline log::Logger& quiet_logger() {
  static log::Logger quiet(log::Level::Fatal, std::vector<log::Output>{}, nullptr);
  return quiet;
}

}  // namespace orbana::fuzz
