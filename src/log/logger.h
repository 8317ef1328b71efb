#pragma once
// The structured logger: levelled entries with typed fields, written as text
// or JSON lines to one or more sinks.
//
//   logger.info("Starting server", {log::i64("port", 8080)});
//   logger.error("Failed to save", {log::str("threadId", id), log::err(e)});
//
// Fields view their arguments where they can; build them inside the logging
// call, not ahead of it.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/sink.h"

namespace orbana::log {

enum class Level : std::uint8_t { Debug, Info, Warn, Error, Fatal };

// "debug", "info", "warn" and "error" select that level; any other text
// (upper case, "warning", empty) selects info.
Level level_from_text(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view level_name(Level level);

class Field {
 public:
  enum class Kind : std::uint8_t { Text, Integer, Duration, Error };

  Field(std::string_view key, Kind kind, std::string_view text) : key_(key), kind_(kind), view_(text) {}
  Field(std::string_view key, Kind kind, std::string&& text)
      : key_(key), kind_(kind), owned_(std::move(text)), owns_(true) {}
  Field(std::string_view key, Kind kind, std::int64_t number) : key_(key), kind_(kind), number_(number) {}

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  // Text and error fields.
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }
  // Integer fields.
  std::int64_t integer() const { return number_; }
  // Duration fields.
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(number_); }

 private:
  std::string_view key_;
  Kind kind_;
  std::int64_t number_ = 0;
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
};

inline Field str(std::string_view key, std::string_view value) { return {key, Field::Kind::Text, value}; }
inline Field str(std::string_view key, const char* value) { return {key, Field::Kind::Text, std::string_view(value)}; }
inline Field str(std::string_view key, std::string&& value) { return {key, Field::Kind::Text, std::move(value)}; }

// What a client sent, as a log line carries it: the first kPreviewBytes
// bytes (whole characters) and, when there is more, how many bytes were
// left out. A client's text may be megabytes; logged whole, a few posts
// would turn the rotated files over and erase the log's history.
inline constexpr std::size_t kPreviewBytes = 200;
Field preview(std::string_view key, std::string_view text);

inline Field i64(std::string_view key, std::int64_t value) { return {key, Field::Kind::Integer, value}; }

// Written as seconds with a fraction, as a JSON number (1.5, 0.002).
template <typename Rep, typename Period>
Field dur(std::string_view key, std::chrono::duration<Rep, Period> value) {
  return {key, Field::Kind::Duration,
          static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count())};
}

// The field "error" with the error's text.
inline Field err(const orbana::Error& e) { return {"error", Field::Kind::Error, std::string_view(e.message())}; }
inline Field err(orbana::Error&& e) { return {"error", Field::Kind::Error, std::string(e.message())}; }
inline Field err(std::string_view text) { return {"error", Field::Kind::Error, text}; }
inline Field err(const char* text) { return {"error", Field::Kind::Error, std::string_view(text)}; }
inline Field err(std::string&& text) { return {"error", Field::Kind::Error, std::move(text)}; }

enum class Encoding : std::uint8_t { Text, Json };

// How entries reach the outputs. Inline: written before log() returns.
// Background: encoded on the caller's thread and written, in the order they
// were logged, by the logger's own writer thread, so a caller does not wait
// on a disk or a pipe; an error or fatal entry is still written before
// log() returns, and a caller waits only once 4 MiB of entries are pending.
enum class Delivery : std::uint8_t { Inline, Background };

struct Output {
  std::shared_ptr<Sink> sink;
  Encoding encoding = Encoding::Text;
  bool colour = false;  // level names in terminal colours (text lines only)
};

class Logger {
 public:
  // Every entry at or above `min_level` goes to each output in order; a
  // failed write is reported on `errors` and does not stop the others.
  Logger(Level min_level, std::vector<Output> outputs, std::shared_ptr<Sink> errors,
         Clock& clock = Clock::system(), Delivery delivery = Delivery::Inline);
  // Writes what is still pending.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    log(Level::Debug, msg, fields, loc);
  }
  void info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    log(Level::Info, msg, fields, loc);
  }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    log(Level::Warn, msg, fields, loc);
  }
  void error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    log(Level::Error, msg, fields, loc);
  }
  // Writes the entry to every output, then ends the process with status 1.
  [[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location loc = std::source_location::current());

  void log(Level level, std::string_view msg, std::span<const Field> fields, const std::source_location& loc);

  // Returns once every entry logged before the call has been written.
  void flush();

  bool enabled(Level level) const { return level >= min_level_; }
  Level min_level() const { return min_level_; }

 private:
  class Writer;

  // Writes one entry's line for each output, in the outputs' order, and
  // reports what failed.
  void write_entry(std::string_view time, std::span<const std::string_view> lines) const;

  const Level min_level_;
  const std::vector<Output> outputs_;
  const std::shared_ptr<Sink> errors_;
  Clock& clock_;
  std::unique_ptr<Writer> writer_;  // null for inline delivery
};

// Where the logger's "standard output" and "standard error" go; tests point
// them at files.
struct StandardStreams {
  std::shared_ptr<Sink> out = stdout_sink();
  std::shared_ptr<Sink> err = stderr_sink();
};

// Creates `logs_dir` (with parents, 0755) and a logger writing to the
// rotated "server.log" there, then to standard output. "json" gives JSON
// lines in the file and plain text on standard output; any other format
// gives text with coloured level names to both. Entries are delivered in
// the background. The one error: "failed to create log directory: <cause>".
Result<std::shared_ptr<Logger>> init_logger(std::string_view level, std::string_view format,
                                            const std::string& logs_dir, Clock& clock = Clock::system());
Result<std::shared_ptr<Logger>> init_logger(std::string_view level, std::string_view format,
                                            const std::string& logs_dir, Clock& clock, StandardStreams streams);

}  // namespace orbana::log
