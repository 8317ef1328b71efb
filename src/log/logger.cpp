#include "log/logger.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/time.h"
#include "base/utf8.h"
#include "log/fs.h"
#include "log/rotating_file.h"
#include "platform/dirs.h"

namespace orbana::log {

namespace {

constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[33m", "\x1b[31m", "\x1b[31m"};
constexpr std::string_view kColourReset = "\x1b[0m";

// Appends `s` as the inside of a JSON string. Each byte that does not start
// valid UTF-8 becomes \ufffd, so a line stays valid JSON whatever it carries.
// Unlike dump_json, "<", ">" and "&" stay as they are: log lines are read by
// people and grep, not embedded in HTML, and this runs once per entry
// without building a document first.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_char_len(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_value(std::string& out, const Field& f) {
  char buf[64];
  switch (f.kind()) {
    case Field::Kind::Text:
    case Field::Kind::Error:
      append_quoted(out, f.text());
      return;
    case Field::Kind::Integer: {
      auto res = std::to_chars(buf, buf + sizeof buf, f.integer());
      out.append(buf, res.ptr);
      return;
    }
    case Field::Kind::Duration: {
      // Shortest text that reads back as the same double, never an exponent.
      double seconds = static_cast<double>(f.duration().count()) / 1e9;
      auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
      out.append(buf, res.ptr);
      return;
    }
  }
}

// "dir/file.cpp:123": the last folder and the file name.
void append_caller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (std::size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (std::size_t prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  out.append(file);
  out.push_back(':');
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, loc.line());
  out.append(buf, res.ptr);
}

struct Entry {
  std::string_view time;
  Level level;
  std::string_view caller;
  std::string_view msg;
  std::span<const Field> fields;
};

// time TAB level TAB caller TAB message [TAB {"key": value, ...}] LF
void encode_text(std::string& out, const Entry& e, bool colour) {
  out.append(e.time).push_back('\t');
  const auto lv = static_cast<std::size_t>(e.level);
  if (colour) out.append(kLevelColours[lv]);
  out.append(kLevelNames[lv]);
  if (colour) out.append(kColourReset);
  out.push_back('\t');
  out.append(e.caller).push_back('\t');
  out.append(e.msg);
  if (!e.fields.empty()) {
    out.append("\t{");
    bool first = true;
    for (const Field& f : e.fields) {
      if (!first) out.append(", ");
      first = false;
      append_quoted(out, f.key());
      out.append(": ");
      append_value(out, f);
    }
    out.push_back('}');
  }
  out.push_back('\n');
}

// {"level":..,"ts":..,"caller":..,"msg":..,fields...} LF
void encode_json(std::string& out, const Entry& e) {
  out.append("{\"level\":\"").append(kLevelNames[static_cast<std::size_t>(e.level)]);
  out.append("\",\"ts\":\"").append(e.time);
  out.append("\",\"caller\":");
  append_quoted(out, e.caller);
  out.append(",\"msg\":");
  append_quoted(out, e.msg);
  for (const Field& f : e.fields) {
    out.push_back(',');
    append_quoted(out, f.key());
    out.push_back(':');
    append_value(out, f);
  }
  out.append("}\n");
}

// Per-thread line buffers, so a steady stream of entries allocates nothing.
// One oversized entry must not pin its memory for the thread's lifetime.
struct Buffers {
  std::string time, caller, plain, coloured, json, failures;

  void trim() {
    for (std::string* s : {&time, &caller, &plain, &coloured, &json, &failures}) {
      if (s->capacity() > 64 * 1024) std::string().swap(*s);
    }
  }
};

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

// Never destroyed: threads may still log while the process exits.
DefaultHolder& default_holder() {
  static auto* holder = new DefaultHolder;
  return *holder;
}

const std::shared_ptr<Logger>& fallback_logger() {
  static auto* logger = new std::shared_ptr<Logger>(std::make_shared<Logger>(
      Level::Info, std::vector<Output>{Output{stdout_sink(), Encoding::Text, true}}, stderr_sink()));
  return *logger;
}

}  // namespace

Level level_from_text(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

Logger::Logger(Level min_level, std::vector<Output> outputs, std::shared_ptr<Sink> errors, Clock& clock)
    : min_level_(min_level), outputs_(std::move(outputs)), errors_(std::move(errors)), clock_(clock) {}

void Logger::log(Level level, std::string_view msg, std::span<const Field> fields, const std::source_location& loc) {
  if (!enabled(level)) return;
  thread_local Buffers buf;
  buf.time.clear();
  append_log_time(buf.time, clock_.now());
  buf.caller.clear();
  append_caller(buf.caller, loc);
  const Entry entry{buf.time, level, buf.caller, msg, fields};

  bool have_plain = false, have_coloured = false, have_json = false;
  buf.failures.clear();
  for (const Output& out : outputs_) {
    const std::string* line;
    if (out.encoding == Encoding::Json) {
      if (!have_json) {
        buf.json.clear();
        encode_json(buf.json, entry);
        have_json = true;
      }
      line = &buf.json;
    } else if (out.colour) {
      if (!have_coloured) {
        buf.coloured.clear();
        encode_text(buf.coloured, entry, true);
        have_coloured = true;
      }
      line = &buf.coloured;
    } else {
      if (!have_plain) {
        buf.plain.clear();
        encode_text(buf.plain, entry, false);
        have_plain = true;
      }
      line = &buf.plain;
    }
    if (auto written = out.sink->write(*line); !written) {
      if (!buf.failures.empty()) buf.failures.append("; ");
      buf.failures.append(written.error().message());
    }
  }
  if (!buf.failures.empty() && errors_) {
    std::string report;
    report.append(buf.time).append(" write error: ").append(buf.failures).push_back('\n');
    (void)errors_->write(report);
  }
  buf.trim();
}

void Logger::fatal(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  log(Level::Fatal, msg, fields, loc);
  std::fflush(nullptr);
  // Like an exit that runs no destructors: other threads are still running
  // and must not see the process's statics torn down under them.
  std::_Exit(1);
}

Result<std::shared_ptr<Logger>> init_logger(std::string_view level, std::string_view format,
                                            const std::string& logs_dir, Clock& clock) {
  return init_logger(level, format, logs_dir, clock, StandardStreams{});
}

Result<std::shared_ptr<Logger>> init_logger(std::string_view level, std::string_view format,
                                            const std::string& logs_dir, Clock& clock, StandardStreams streams) {
  if (auto made = platform::make_dirs(logs_dir, 0755); !made) {
    return fail_wrap("failed to create log directory", made.error());
  }
  const bool json = format == "json";
  std::vector<Output> outputs{
      Output{std::make_shared<RotatingFile>(logs_dir, clock), json ? Encoding::Json : Encoding::Text, !json},
      Output{std::move(streams.out), Encoding::Text, !json},
  };
  auto logger = std::make_shared<Logger>(level_from_text(level), std::move(outputs), std::move(streams.err), clock);
  set_default(logger);
  return logger;
}

void set_default(std::shared_ptr<Logger> logger) {
  auto& holder = default_holder();
  std::shared_ptr<Logger> previous;
  {
    std::lock_guard lock(holder.mu);
    previous = std::exchange(holder.logger, std::move(logger));
  }
  // `previous` may be the last owner; its file worker is joined here,
  // outside the lock.
}

std::shared_ptr<Logger> default_logger() {
  auto& holder = default_holder();
  {
    std::lock_guard lock(holder.mu);
    if (holder.logger) return holder.logger;
  }
  return fallback_logger();
}

}  // namespace orbana::log
