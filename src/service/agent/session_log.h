#pragma once
// The engine's session logger: a process-wide logger the engine writes
// through. Until start-up sets one, its lines are dropped.

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

#include "log/logger.h"

namespace orbana::agent {

// Replaces the session logger; null drops the engine's lines again. A
// logger once set is kept alive until the process ends, so a line being
// written while another thread replaces it is never cut short.
void set_session_logger(std::shared_ptr<log::Logger> logger);
// The current session logger, or null.
log::Logger* session_logger();

inline void log_at(log::Level level, std::string_view msg, std::initializer_list<log::Field> fields,
                   const std::source_location& loc) {
  log::Logger* l = session_logger();
  if (l != nullptr && l->enabled(level)) l->log(level, msg, {fields.begin(), fields.size()}, loc);
}

inline void log_debug(std::string_view msg, std::initializer_list<log::Field> fields = {},
                      std::source_location loc = std::source_location::current()) {
  log_at(log::Level::Debug, msg, fields, loc);
}
inline void log_info(std::string_view msg, std::initializer_list<log::Field> fields = {},
                     std::source_location loc = std::source_location::current()) {
  log_at(log::Level::Info, msg, fields, loc);
}
inline void log_warn(std::string_view msg, std::initializer_list<log::Field> fields = {},
                     std::source_location loc = std::source_location::current()) {
  log_at(log::Level::Warn, msg, fields, loc);
}
inline void log_error(std::string_view msg, std::initializer_list<log::Field> fields = {},
                      std::source_location loc = std::source_location::current()) {
  log_at(log::Level::Error, msg, fields, loc);
}

}  // namespace orbana::agent
