#pragma once
// The Claude CLI's "stream-json" output: one JSON event per line, turned
// into the chunks the engine streams. Pure functions, no state between
// lines: tying lines together (block ids, closing thinking sections,
// questions) is the engine's job.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "log/logger.h"
#include "service/agent/adapter.h"

namespace orbana::agent::claude_code {

// One event line read: its chunks, and for the closing "result" event its
// text, moved out of the line's document rather than copied (the Claude
// CLI's closing result repeats the whole reply, megabytes of it).
struct StreamLine {
  std::vector<Chunk> chunks;
  // The "result" text of a line whose "type" is "result", read leniently:
  // present whenever it is a JSON string, even where other members make
  // the line's chunks unreadable. `keep_result` false leaves it out (the
  // caller does not want it) and frees it as soon as it is read.
  std::optional<std::string> result;
  // The text of a closing result that says the run failed ("is_error"
  // true), whatever `keep_result` says: the CLI's own words of why.
  std::optional<std::string> error;
  // The "subtype" of a closing result other than "success"
  // ("error_max_turns", "error_during_execution"): how the CLI says its
  // run ended short.
  std::optional<std::string> short_subtype;
  // What the line's own fields say of a failure: a closing result's
  // "startup_failure_reason" ("resume_target_not_found"), "terminal_reason"
  // ("prompt_too_long") and "api_error_status", an assistant message's
  // "error" ("authentication_failed", "rate_limit", ...), a
  // "rate_limit_event" whose account window refused the call. Nothing for
  // a line that says none.
  CliSaid said = CliSaid::Nothing;
  // The HTTP status of a failed call to the model's service that the line
  // names ("api_error_status", a retry's "error_status"); 0: none.
  int status = 0;
  // A "system" line of subtype "api_retry": the CLI tries a failed call to
  // the model's service again. Also among the chunks, as a status chunk.
  std::optional<ServiceRetry> retry;
};

// What a run's lines said of its failure, gathered line by line: the last
// thing the CLI's fields said, and its retries of calls to the model's
// service.
//
//   StreamFacts facts;
//   facts.take(read_stream_json_line(line, ...));   // every line
//   result.said = facts.said(words.said());          // at a failure
class StreamFacts {
 public:
  void take(const StreamLine& line);
  // What the fields said, else `words` (the known form of the CLI's own
  // words). A usage limit's closing result says only 429, as a rate
  // limit's does: a refused account window, or the words that name the
  // limit and its reset, tell it apart.
  CliSaid said(CliSaid words) const;
  int retries() const { return retries_; }
  // The HTTP status the fields named last (0: none).
  int status() const { return status_; }

 private:
  CliSaid said_ = CliSaid::Nothing;
  int retries_ = 0;
  int status_ = 0;
};
StreamLine read_stream_json_line(std::string_view line, bool is_streaming, bool keep_result, log::Logger& logger);

// Puts a long event line back together from the pieces the child session
// hands over as they arrive (platform::ChildSession::Handlers::
// on_stdout_part), without the text of its top-level "result" member when
// the caller will not read it: the Claude CLI's closing result repeats the
// whole reply, megabytes the run already holds, and then only the rest of
// the line (the figures) is held. The member stays, as "", so the line reads
// as before but for that text. Only a string value is dropped, and only
// under a key written plainly as "result" (a key spelt with escapes is
// kept with its value).
class LineAssembler {
 public:
  explicit LineAssembler(bool drop_result) : drop_result_(drop_result) {}

  void add(std::string_view piece);
  // The bytes held of the line so far: what a line limit bounds, rather than
  // the pieces added, when the result text is dropped.
  std::size_t held() const { return kept_.size() + key_.size(); }
  // The line, `end` being its last piece; the assembler is then empty.
  std::string finish(std::string_view end);

 private:
  void scan(std::string_view piece);
  // Inside a string: whether `c` ends it (escapes followed).
  bool closes_string(char c);

  bool drop_result_;
  std::string kept_;
  // Where the scan is in the line's JSON text.
  int depth_ = 0;
  bool top_object_ = false;  // the line is an object: its members are looked at
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_key_ = false;      // the string is a key of the top-level object
  bool key_next_ = false;    // a string here would be such a key
  bool result_next_ = false; // the value here is that of a "result" key
  bool dropping_ = false;    // inside the dropped text
  std::string key_;          // the key read last, its first bytes only
};

// The chunks of one event line, in the order the line lists their sources.
// `is_streaming` (the run has a chunk callback) means text, thinking and
// ordinary tool calls come only from the wrapped stream events; full
// assistant messages then add only their AskUserQuestion calls and the
// final result only its usage. Never fails: a line that is not JSON, or
// whose known fields have the wrong JSON types, gives nothing (and is
// logged on `logger`).
std::vector<Chunk> parse_stream_json_line(std::string_view line, bool is_streaming, log::Logger& logger);

// The text of a tool result's `content`: a JSON string as itself, null or
// absent (nullptr) as "", an array of {type, text} blocks as the texts of
// its "text" blocks (a line feed before each one that is not the array's
// first element), anything else as its JSON text.
std::string parse_tool_result_content(const Json* content);

}  // namespace orbana::agent::claude_code
