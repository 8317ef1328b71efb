#include "log/logger.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/time.h"
#include "base/utf8.h"
#include "log/fs.h"
#include "log/rotating_file.h"
#include "platform/dirs.h"

namespace orbana::log {

Field preview(std::string_view key, std::string_view text) {
  if (text.size() <= kPreviewBytes) return str(key, text);
  const std::string_view head = cut_utf8(text, kPreviewBytes);
  return str(key, std::string(head) + "…(+" + std::to_string(text.size() - head.size()) + " bytes)");
}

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
  std::string time, caller, plain, coloured, json;
  std::vector<std::string_view> lines;  // one per output, into the strings above

  void trim() {
    for (std::string* s : {&time, &caller, &plain, &coloured, &json}) {
      if (s->capacity() > 64 * 1024) std::string().swap(*s);
    }
  }
};

// Pending entries are one byte string: for each entry its time, then its
// line for each output, each behind its length.
void append_framed(std::string& out, std::string_view part) {
  const auto size = static_cast<std::uint32_t>(part.size());
  char prefix[sizeof size];
  std::memcpy(prefix, &size, sizeof size);
  out.append(prefix, sizeof size).append(part);
}

std::string_view take_framed(std::string_view& in) {
  std::uint32_t size = 0;
  std::memcpy(&size, in.data(), sizeof size);
  std::string_view part = in.substr(sizeof size, size);
  in.remove_prefix(sizeof size + size);
  return part;
}

}  // namespace

Level level_from_text(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// Callers append to `pending_`; the thread takes the whole of it at once
// and writes it, so a burst of entries costs each side one lock, not one
// per entry and output.
class Logger::Writer {
 public:
  explicit Writer(const Logger& owner) : owner_(owner), thread_([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }

  // Queues one entry and returns its number.
  std::uint64_t push(std::string_view time, std::span<const std::string_view> lines) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [this] { return pending_.size() < kMaxPendingBytes; });
    append_framed(pending_, time);
    for (std::string_view line : lines) append_framed(pending_, line);
    const std::uint64_t number = ++queued_;
    // While the writer gathers a batch, a caller need not wake it.
    const bool wake = idle_ || pending_.size() >= kBatchBytes;
    lock.unlock();
    if (wake) work_cv_.notify_one();
    return number;
  }

  void wait_written(std::uint64_t number) {
    // The writer's own sinks never log; if one did, waiting here would never end.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mu_);
    if (written_ >= number) return;
    wanted_ = std::max(wanted_, number);
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return written_ >= number; });
  }

  void flush() {
    std::uint64_t last;
    {
      std::lock_guard lock(mu_);
      last = queued_;
    }
    wait_written(last);
  }

 private:
  static constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
  // How long the writer lets entries gather before it writes them, and how
  // much it lets gather. It wakes by itself while entries keep coming, so
  // callers wake it only after a quiet spell, not once per entry.
  static constexpr auto kGather = std::chrono::milliseconds(2);
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  void run() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::string batch;
    std::vector<std::string_view> lines(owner_.outputs_.size());
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait_for(lock, kGather,
                        [this] { return stop_ || wanted_ > written_ || pending_.size() >= kBatchBytes; });
      if (pending_.empty()) {
        if (stop_) return;  // everything is written
        // A quiet spell: from here on the next entry has to wake the writer.
        idle_ = true;
        work_cv_.wait(lock, [this] { return !pending_.empty() || stop_; });
        idle_ = false;
        continue;
      }
      batch.swap(pending_);
      const std::uint64_t last = queued_;
      lock.unlock();
      space_cv_.notify_all();

      std::string_view rest = batch;
      while (!rest.empty()) {
        const std::string_view time = take_framed(rest);
        for (auto& line : lines) line = take_framed(rest);
        owner_.write_entry(time, lines);
      }
      batch.clear();
      // The buffers trade places at every batch; a burst must not pin its
      // memory for good.
      if (batch.capacity() > kMaxPendingBytes) std::string().swap(batch);

      lock.lock();
      written_ = last;
      done_cv_.notify_all();
    }
  }

  const Logger& owner_;
  std::mutex mu_;
  std::condition_variable work_cv_;   // something pending, a caller waiting, or stop
  std::condition_variable space_cv_;  // pending dropped below the limit
  std::condition_variable done_cv_;   // `written_` moved
  std::string pending_;
  std::uint64_t queued_ = 0;   // entries handed in so far
  std::uint64_t written_ = 0;  // entries written so far
  std::uint64_t wanted_ = 0;   // the newest entry a caller waits for
  bool idle_ = false;          // the writer waits for a first entry
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

Logger::Logger(Level min_level, std::vector<Output> outputs, std::shared_ptr<Sink> errors, Clock& clock,
               Delivery delivery)
    : min_level_(min_level), outputs_(std::move(outputs)), errors_(std::move(errors)), clock_(clock) {
  if (delivery == Delivery::Background) writer_ = std::make_unique<Writer>(*this);
}

Logger::~Logger() = default;

void Logger::log(Level level, std::string_view msg, std::span<const Field> fields, const std::source_location& loc) {
  if (!enabled(level)) return;
  thread_local Buffers buf;
  buf.time.clear();
  append_log_time(buf.time, clock_.now());
  buf.caller.clear();
  append_caller(buf.caller, loc);
  const Entry entry{buf.time, level, buf.caller, msg, fields};

  bool have_plain = false, have_coloured = false, have_json = false;
  buf.lines.clear();
  for (const Output& out : outputs_) {
    if (out.encoding == Encoding::Json) {
      if (!have_json) {
        buf.json.clear();
        encode_json(buf.json, entry);
        have_json = true;
      }
      buf.lines.emplace_back(buf.json);
    } else if (out.colour) {
      if (!have_coloured) {
        buf.coloured.clear();
        encode_text(buf.coloured, entry, true);
        have_coloured = true;
      }
      buf.lines.emplace_back(buf.coloured);
    } else {
      if (!have_plain) {
        buf.plain.clear();
        encode_text(buf.plain, entry, false);
        have_plain = true;
      }
      buf.lines.emplace_back(buf.plain);
    }
  }
  if (!writer_) {
    write_entry(buf.time, buf.lines);
  } else {
    const std::uint64_t number = writer_->push(buf.time, buf.lines);
    // What comes before a crash is what explains it.
    if (level >= Level::Error) writer_->wait_written(number);
  }
  buf.trim();
}

void Logger::write_entry(std::string_view time, std::span<const std::string_view> lines) const {
  thread_local std::string failures;
  failures.clear();
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (auto written = outputs_[i].sink->write(lines[i]); !written) {
      if (!failures.empty()) failures.append("; ");
      failures.append(written.error().message());
    }
  }
  if (!failures.empty() && errors_) {
    std::string report;
    report.append(time).append(" write error: ").append(failures).push_back('\n');
    ignore_error(errors_->write(report), "the error sink is the last place left to tell of a failure");
  }
}

void Logger::flush() {
  if (writer_) writer_->flush();
}

void Logger::fatal(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  log(Level::Fatal, msg, fields, loc);
  flush();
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
  auto logger = std::make_shared<Logger>(level_from_text(level), std::move(outputs), std::move(streams.err), clock,
                                         Delivery::Background);
  return logger;
}

}  // namespace orbana::log
