/*
 * Turns one line of the CLI's output into chunks and into what the line says of a failure. The
 * line is parsed to JSON, the closing result's text is moved out, and the failure fields are read
 * leniently from the document. Only then is a typed Line read strictly, and its type picks the
 * branch that builds the chunks, so a mistyped member costs the chunks but not the error, the
 * status or the retry. StreamFacts folds those facts over the lines of a run. LineAssembler works
 * ahead of the parser, on raw bytes, and carries its place in the JSON text from piece to piece.
 */
#include "service/agent/plugins/claude_code/stream_parser.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/strict_reader.h"
#include "base/utf8.h"
#include "log/logger.h"
#include "service/agent/plugins/common/cli_words.h"

namespace orbana::agent::claude_code {

namespace {

// ---- strict reading of the event record ------------------------------------
//
// The event is read into one record, the union of every event shape we look
// at. Absent and null members leave the zero value; a member present with
// another JSON type fails the whole line, as a typed decoder would.

using Reader = StrictReader;

// Token counts under the CLI's own names. TokenUsage names the cache counts differently, so the
// branches below copy field by field.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
};

// One element of a message's content list: a text, a tool call or a tool result, told apart by
// `type`. The two pointers reach into the parsed document, so an Item may be used only while that
// document lives unchanged.
struct Item {
  std::string type, text, name, id, tool_use_id;
  const Json* input = nullptr;    // an object
  const Json* content = nullptr;  // any value, kept as it is
  bool is_error = false;
};

// The event wrapped in a "stream_event" line, with its delta and content block laid flat.
// `block_input` points into the parsed document as Item's pointers do.
struct Event {
  std::string type;
  std::string delta_type, delta_text, delta_thinking;
  std::string block_type, block_name, block_id;
  const Json* block_input = nullptr;
};

// `message_usage` is optional because a "message_start" line gives a usage chunk whenever the
// object is there, even with zero counts. For `usage` the zeros are enough: a closing result
// without tokens or cost reports nothing.
struct Line {
  std::string type;
  Event event;
  std::vector<Item> items;
  std::optional<Usage> message_usage;
  Usage usage;
  std::int64_t delta_output_tokens = 0;
  double cost_usd = 0;
  std::int64_t duration_ms = 0;
  std::int64_t duration_api_ms = 0;
  std::int64_t num_turns = 0;
};

void read_usage(Reader& r, const Json& obj, Usage& u) {
  r.read(obj, "input_tokens", u.input_tokens);
  r.read(obj, "output_tokens", u.output_tokens);
  r.read(obj, "cache_read_input_tokens", u.cache_read_input_tokens);
  r.read(obj, "cache_creation_input_tokens", u.cache_creation_input_tokens);
}

// The single reads are not checked one by one: the reader carries the error, and it is looked at
// once, at the end. The Line returned points into `doc`.
Result<Line> read_line(const Json& doc) {
  if (!doc.is_object()) {
    return tl::unexpected(Error(ErrorKind::Invalid, "json: cannot unmarshal " +
                                                        std::string(json_detail::kind_name(doc)) +
                                                        " into the event record"));
  }
  Reader r;
  Line l;
  // Members read into these two are wanted only for their type check: a "subtype" that is a number
  // fails the line although nobody uses the value here.
  std::string ignored_text;
  std::int64_t ignored_number = 0;
  r.read(doc, "type", l.type);
  r.read(doc, "subtype", ignored_text);

  if (const Json* ev = r.object(doc, "event")) {
    r.read(*ev, "type", l.event.type);
    r.read(*ev, "index", ignored_number);
    if (const Json* d = r.object(*ev, "delta")) {
      r.read(*d, "type", l.event.delta_type);
      r.read(*d, "text", l.event.delta_text);
      r.read(*d, "thinking", l.event.delta_thinking);
      r.read(*d, "partial_json", ignored_text);
    }
    if (const Json* b = r.object(*ev, "content_block")) {
      r.read(*b, "type", l.event.block_type);
      r.read(*b, "name", l.event.block_name);
      r.read(*b, "id", l.event.block_id);
      l.event.block_input = r.object(*b, "input");
    }
  }

  if (const Json* msg = r.object(doc, "message")) {
    if (const Json* content = r.array(*msg, "content")) {
      l.items.reserve(content->size());
      for (const Json& e : *content) {
        // The element is added before it is looked at, so a null one stays as an Item with an
        // empty type, which the chunk branches pass over.
        Item& item = l.items.emplace_back();
        if (e.is_null()) continue;
        if (!e.is_object()) {
          // An earlier error is kept, so the log names the first thing that was wrong.
          if (!r.error) r.error = json_detail::field_type_error("content", e, "object");
          break;
        }
        r.read(e, "type", item.type);
        r.read(e, "text", item.text);
        r.read(e, "name", item.name);
        r.read(e, "id", item.id);
        r.read(e, "tool_use_id", item.tool_use_id);
        item.input = r.object(e, "input");
        // Found directly rather than through the reader, since a tool result's content may be of
        // any JSON type. A JSON null gives a pointer too, and parse_tool_result_content takes it
        // as absent.
        if (auto it = e.find("content"); it != e.end()) item.content = &*it;
        r.read(e, "is_error", item.is_error);
      }
    }
    if (const Json* u = r.object(*msg, "usage")) read_usage(r, *u, l.message_usage.emplace());
  }

  if (const Json* u = r.object(doc, "usage")) read_usage(r, *u, l.usage);
  // This is the delta at the top of a "message_delta" line, not the one inside a wrapped event
  // read above.
  if (const Json* d = r.object(doc, "delta")) {
    if (const Json* u = r.object(*d, "usage")) r.read(*u, "output_tokens", l.delta_output_tokens);
  }
  // Checked for its type only: its text is taken apart (take_result_text).
  r.text(doc, "result");
  r.read(doc, "cost_usd", l.cost_usd);
  r.read(doc, "duration_ms", l.duration_ms);
  r.read(doc, "duration_api_ms", l.duration_api_ms);
  r.read(doc, "num_turns", l.num_turns);

  if (r.error) return tl::unexpected(*r.error);
  return l;
}

// ---- questions ---------------------------------------------------------------

void loose_text(const Json& obj, std::string_view key, std::string& out) {
  // The key matches in any letter case, so "Question" fills `question`. A missing or non-string
  // value leaves `out` as it was.
  const Json* v = member_any_case(obj, key);
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
}

// The questions of an AskUserQuestion call, decoded leniently: a value
// that does not fit leaves its field empty and the rest is still read; an
// element that is no object is an empty question.
std::vector<QuestionItem> lenient_questions(const Json& value) {
  std::vector<QuestionItem> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& e : value) {
    // Added before the type check so that questions keep their positions: ["x", {...}] gives an
    // empty question, then the real one.
    QuestionItem& q = out.emplace_back();
    if (!e.is_object()) continue;
    loose_text(e, "header", q.header);
    loose_text(e, "question", q.question);
    // Only a JSON boolean counts; the string "true" leaves the flag false.
    if (const Json* ms = member_any_case(e, "multiSelect"); ms != nullptr && ms->is_boolean()) q.multi_select = ms->get<bool>();
    const Json* opts = member_any_case(e, "options");
    if (opts == nullptr || !opts->is_array()) continue;
    for (const Json& o : *opts) {
      // Options keep their positions in the same way: [{"label":5,"description":"kept"},7] gives
      // one option with only a description and one that is empty.
      QuestionOption& opt = q.options.emplace_back();
      if (!o.is_object()) continue;
      loose_text(o, "label", opt.label);
      loose_text(o, "description", opt.description);
      loose_text(o, "preview", opt.preview);
    }
  }
  return out;
}

// Compared exactly, letter case included: "askuserquestion" is an ordinary tool.
constexpr std::string_view kAskUserQuestion = "AskUserQuestion";

// Where the call was seen. It picks the log text, and only a stream event without questions is
// logged as such.
enum class QuestionSource { AssistantMessage, StreamEvent };

// A chunk comes back even when there is no input or no "questions" member; its question list is
// then empty. The input goes along whole, so the consumer still sees what the lenient decoding
// left out.
Chunk question_chunk(const std::string& name, const std::string& id, const Json* input, QuestionSource source,
                     log::Logger& logger) {
  Chunk c;
  c.kind = ChunkKind::Question;
  c.tool_name = name;
  c.tool_id = id;
  if (input != nullptr) c.tool_input = *input;
  const Json* questions = nullptr;
  if (input != nullptr) {
    if (auto it = input->find("questions"); it != input->end()) questions = &*it;
  }
  if (questions != nullptr) {
    c.questions = lenient_questions(*questions);
    logger.info(source == QuestionSource::AssistantMessage
                    ? "parseStreamJSONLine: AskUserQuestion parsed from assistant message"
                    : "parseStreamJSONLine: AskUserQuestion parsed from stream_event",
                {log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())), log::str("toolId", id)});
  } else if (source == QuestionSource::StreamEvent) {
    logger.info("parseStreamJSONLine: AskUserQuestion has no questions field in Input", {log::str("toolId", id)});
  }
  return c;
}

// An absent input leaves `tool_input` unset, which differs from an input of {}.
Chunk tool_use_chunk(const std::string& name, const std::string& id, const Json* input) {
  Chunk c;
  c.kind = ChunkKind::ToolUse;
  c.tool_name = name;
  c.tool_id = id;
  if (input != nullptr) c.tool_input = *input;
  return c;
}

// Content may be empty on purpose: a Thinking chunk with "" opens a section, and one with `done`
// set closes it.
Chunk content_chunk(ChunkKind kind, std::string content, bool done = false) {
  Chunk c;
  c.kind = kind;
  c.content = std::move(content);
  c.done = done;
  return c;
}

Chunk usage_chunk(TokenUsage usage) {
  Chunk c;
  c.kind = ChunkKind::Usage;
  c.usage = usage;
  return c;
}

// Gives at most one chunk per event. Pieces of a tool's input ("input_json_delta"), the start of a
// text block and wrapped message events give none.
void stream_event_chunks(const Event& ev, std::vector<Chunk>& out, log::Logger& logger) {
  if (ev.type == "content_block_delta") {
    if (ev.delta_type == "text_delta" && !ev.delta_text.empty()) {
      out.push_back(content_chunk(ChunkKind::Text, ev.delta_text));
    } else if (ev.delta_type == "thinking_delta" && !ev.delta_thinking.empty()) {
      // An empty delta is skipped above; passed on, it would look just like the chunk that a
      // thinking block's start gives.
      out.push_back(content_chunk(ChunkKind::Thinking, ev.delta_thinking));
    }
  } else if (ev.type == "content_block_start") {
    if (ev.block_type == "thinking") {
      out.push_back(content_chunk(ChunkKind::Thinking, ""));
    } else if (ev.block_type == "tool_use") {
      out.push_back(ev.block_name == kAskUserQuestion
                        ? question_chunk(ev.block_name, ev.block_id, ev.block_input, QuestionSource::StreamEvent, logger)
                        : tool_use_chunk(ev.block_name, ev.block_id, ev.block_input));
    }
  } else if (ev.type == "content_block_stop") {
    // Whatever kind of block stopped: the engine ignores a close without an
    // open thinking section.
    out.push_back(content_chunk(ChunkKind::Thinking, "", true));
  }
}

// Moves the "result" text out of a "result" event's document.
std::optional<std::string> take_result_text(Json& doc) {
  // The object check comes first because value() throws on other JSON types. With a null default,
  // a missing or non-string "type" simply compares unequal.
  if (!doc.is_object() || doc.value("type", Json()) != "result") return std::nullopt;
  const auto text = doc.find("result");
  if (text == doc.end() || !text->is_string()) return std::nullopt;
  // The member stays in the document as a string with its text moved away, so the type check of
  // "result" in read_line still passes.
  return std::move(text->get_ref<std::string&>());
}

// A "result" event whose "is_error" is true.
bool says_failure(const Json& doc) {
  // The event's type is not checked here. For another event both texts the caller could take,
  // "result" and "errors", come back absent, so no error is set.
  const auto flag = doc.find("is_error");
  return flag != doc.end() && flag->is_boolean() && flag->get<bool>();
}

// The "subtype" text of a "result" event.
std::optional<std::string> result_subtype(const Json* doc) {
  // Takes a pointer so that a line that did not parse can be passed as nullptr.
  if (doc == nullptr || !doc->is_object() || doc->value("type", Json()) != "result") return std::nullopt;
  const auto subtype = doc->find("subtype");
  if (subtype == doc->end() || !subtype->is_string()) return std::nullopt;
  return subtype->get<std::string>();
}

// A whole number from 1 to 999999, else 0, which the callers read as "none". So 429 gives 429,
// while "429", -1 and 1000000 give 0, and the cast to int cannot lose anything.
int int_member(const Json& doc, std::string_view key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  return v > 0 && v < 1000000 ? static_cast<int>(v) : 0;
}

// Absent and non-string members both give "", so callers compare without checking first.
std::string text_member(const Json& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an assistant message's "error" says: the CLI's word for the failed
// call whose text the message carries.
CliSaid said_of_error_word(std::string_view word) {
  if (word == "authentication_failed") return CliSaid::NoLogin;
  if (word == "rate_limit") return CliSaid::RateLimited;
  if (word == "overloaded" || word == "server_error") return CliSaid::Overloaded;
  // The empty word must be caught before the last return, which turns a word not listed here into
  // a general API error.
  if (word.empty()) return CliSaid::Nothing;
  return CliSaid::ApiError;
}

// A "rate_limit_event" that says the account's own window (five hours, a
// week) refused the call: a usage limit, not the service's passing limit
// on requests.
bool usage_window_refused(const Json& doc) {
  const auto info = doc.find("rate_limit_info");
  return info != doc.end() && info->is_object() && text_member(*info, "status") == "rejected" &&
         !text_member(*info, "rateLimitType").empty();
}

// What the fields of a "result", "assistant" or "rate_limit_event" line
// say of a failure.
CliSaid said_of_fields(const Json& doc) {
  // Order matters: the exact reasons are asked before the status, and the status before the error
  // word. A line with "terminal_reason" "prompt_too_long" and status 400 thus gives PromptTooLong
  // whatever the status alone would say.
  const std::string type = text_member(doc, "type");
  if (type == "rate_limit_event") return usage_window_refused(doc) ? CliSaid::LimitReached : CliSaid::Nothing;
  if (type != "result" && type != "assistant") return CliSaid::Nothing;
  if (text_member(doc, "startup_failure_reason") == "resume_target_not_found") return CliSaid::NoSuchSession;
  if (text_member(doc, "terminal_reason") == "prompt_too_long") return CliSaid::PromptTooLong;
  // A status that says nothing by itself, or 0 for none, falls through to the error word.
  if (const CliSaid s = cli::said_of_status(int_member(doc, "api_error_status")); s != CliSaid::Nothing) return s;
  // Only an assistant message's "error" word is read; a closing result has had its say by now.
  if (type != "assistant") return CliSaid::Nothing;
  // A call that got no answer in the CLI's time is no overload of the
  // service it names: the network, a proxy or the time allowed may be at
  // fault.
  if (text_member(doc, "api_error") == "request_timeout") return CliSaid::ApiError;
  return said_of_error_word(text_member(doc, "error"));
}

// A "system" line of subtype "api_retry".
std::optional<ServiceRetry> retry_of(const Json& doc) {
  if (text_member(doc, "type") != "system" || text_member(doc, "subtype") != "api_retry") return std::nullopt;
  ServiceRetry r;
  r.attempt = int_member(doc, "attempt");
  r.max_retries = int_member(doc, "max_retries");
  r.status = int_member(doc, "error_status");
  r.error = text_member(doc, "error");
  // Not read through int_member, whose bound would turn a delay of 1000000 ms or more into 0. A
  // negative delay becomes 0.
  if (const auto it = doc.find("retry_delay_ms"); it != doc.end() && it->is_number_integer()) {
    r.delay_ms = std::max<std::int64_t>(0, it->get<std::int64_t>());
  }
  return r;
}

// The "errors" texts of a closing result that has no "result" text (a
// resume of a session the CLI does not have), one a line.
std::optional<std::string> result_errors(const Json& doc) {
  if (text_member(doc, "type") != "result") return std::nullopt;
  const auto it = doc.find("errors");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::string out;
  for (const Json& e : *it) {
    // Elements that are no strings are skipped: ["a",3,"b"] gives "a" and "b" on two lines. If
    // nothing is left the answer is absent rather than "", so no empty error is reported.
    if (!e.is_string()) continue;
    if (!out.empty()) out += '\n';
    out += e.get<std::string>();
  }
  return out.empty() ? std::nullopt : std::optional(std::move(out));
}

}  // namespace

void StreamFacts::take(const StreamLine& line) {
  // Counts the retry lines themselves, not the attempt number they carry.
  if (line.retry) ++retries_;
  // A line without a status leaves the last one standing: after a 401, a line with 0 still leaves
  // 401.
  if (line.status != 0) status_ = line.status;
  // The closing result of a usage limit says only its status, 429.
  if (line.said != CliSaid::Nothing && !(said_ == CliSaid::LimitReached && line.said == CliSaid::RateLimited)) {
    // A later statement replaces an earlier one, apart from the case above: a refused window gives
    // LimitReached, the closing 429 gives RateLimited, and LimitReached stays.
    said_ = line.said;
  }
}

CliSaid StreamFacts::said(CliSaid words) const {
  // The words decide alone only when the fields were silent. Otherwise they can do one thing,
  // sharpen RateLimited to LimitReached.
  if (said_ == CliSaid::Nothing) return words;
  if (said_ == CliSaid::RateLimited && words == CliSaid::LimitReached) return words;
  return said_;
}

// Works in two passes over an array: the first decides whether it can be flattened, the second
// joins the texts. One element that does not fit sends the whole array to the JSON form, so no
// part of it is lost.
std::string parse_tool_result_content(const Json* content) {
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    // Only an array of {type, text} objects with text values flattens.
    bool blocks = true;
    for (const Json& e : *content) {
      if (e.is_null()) continue;
      if (!e.is_object()) {
        blocks = false;
        break;
      }
      for (std::string_view key : {"type", "text"}) {
        const Json* v = member_any_case(e, key);
        // A missing or null "type" or "text" does not disqualify an element; a value such as
        // {"text":5} does.
        if (v != nullptr && !v->is_null() && !v->is_string()) blocks = false;
      }
      if (!blocks) break;
    }
    if (blocks) {
      std::string out;
      std::size_t i = 0;
      for (const Json& e : *content) {
        std::string type, text;
        if (e.is_object()) {
          loose_text(e, "type", type);
          loose_text(e, "text", text);
        }
        if (type == "text" && !text.empty()) {
          // `i` is the place in the array, not the number of texts written. An image followed by
          // "ok" therefore gives a line feed and "ok", while "a", "" and "b" give "a" and "b" with
          // a single line feed between them.
          if (i > 0) out += '\n';
          out += text;
        }
        ++i;
      }
      return out;
    }
  }
  // The JSON text as the CLI wrote it; HTML characters are not escaped.
  return content->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void LineAssembler::add(std::string_view piece) {
  if (drop_result_) {
    scan(piece);
  } else {
    kept_.append(piece);
  }
}

std::string LineAssembler::finish(std::string_view end) {
  add(end);
  // Must be taken before the reset, which also puts depth, string and key state back to the start
  // of a line and keeps only the drop setting.
  std::string line = std::move(kept_);
  *this = LineAssembler(drop_result_);
  return line;
}

// `escaped_` is a member so that a cut between a backslash and the next character does no harm. In
// \" the backslash sets it and the quote is passed over; in \\" the second backslash clears it and
// the quote closes the string.
bool LineAssembler::closes_string(char c) {
  if (escaped_) {
    escaped_ = false;
    return false;
  }
  escaped_ = c == '\\';
  return c == '"';
}

// Walks the bytes once and copies them in runs. For {"result":"abc","n":1} the run up to and
// including the value's opening quote is kept, abc is passed over, and a new run starts at the
// closing quote. A piece may end anywhere, so whatever must outlast it is a member.
void LineAssembler::scan(std::string_view piece) {
  // sizeof counts the closing zero, so the cap is 7. The key "results" is held whole and differs;
  // with a cap of 6 it would be cut to "result" and match.
  constexpr std::size_t kKeyBytes = sizeof("result");  // one more than "result": longer keys differ
  std::size_t from = 0;  // the first byte of `piece` not yet kept
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (dropping_) {
      if (closes_string(c)) {
        dropping_ = false;
        from = i;  // the closing quote is kept
      }
      continue;
    }
    if (in_string_) {
      if (closes_string(c)) {
        in_string_ = in_key_ = false;
      } else if (in_key_ && key_.size() < kKeyBytes) {
        // Bytes go in undecoded, backslashes included, which is why a key spelt with escapes does
        // not match.
        key_ += c;
      }
      continue;
    }
    // True directly inside the top-level object. Strings and colons further down belong to nested
    // values and must not arm anything.
    const bool member_level = depth_ == 1 && top_object_;
    switch (c) {
      case '"':
        if (member_level && key_next_) {
          in_string_ = in_key_ = true;
          key_next_ = false;
          key_.clear();
        } else if (result_next_) {
          dropping_ = true;
          result_next_ = false;
          kept_.append(piece.substr(from, i + 1 - from));  // up to the opening quote
        } else {
          // Other strings are followed only to find their end, so that braces, commas and colons
          // inside them are not taken for structure.
          in_string_ = true;
        }
        break;
      case '{':
      case '[':
        if (depth_ == 0) top_object_ = c == '{';
        ++depth_;
        key_next_ = depth_ == 1 && top_object_;
        // The "result" value is an object or array here, so strings inside it are kept.
        result_next_ = false;
        break;
      case '}':
      case ']':
        --depth_;
        result_next_ = false;
        break;
      case ',':
        key_next_ = member_level;
        result_next_ = false;
        break;
      case ':':
        // `key_` still holds "result" while a nested value is scanned. In {"result":{"x":"y"}} the
        // colon after "x" would wrongly arm the drop without the level check.
        result_next_ = member_level && key_ == "result";
        break;
      // White space changes nothing, so a result key and its text may stand apart, as in "result"
      // : "x".
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        // A number, true, false or null has begun: the value is no string and the next string is
        // not its text.
        result_next_ = false;
    }
  }
  // While dropping, the rest of the piece is dropped text. Otherwise the open run is closed here,
  // as `piece` may be gone by the next call.
  if (!dropping_) kept_.append(piece.substr(from));
}

std::vector<Chunk> parse_stream_json_line(std::string_view line, bool is_streaming, log::Logger& logger) {
  return read_stream_json_line(line, is_streaming, false, logger).chunks;
}

StreamLine read_stream_json_line(std::string_view line, bool is_streaming, bool keep_result, log::Logger& logger) {
  StreamLine read;
  auto doc = parse_json(line);
  // Taken before the strict read, so the text survives a mistyped member elsewhere in the line.
  std::optional<std::string> result = doc ? take_result_text(*doc) : std::nullopt;
  // A copy of the text, as `result` may still be needed for the chunk and for the caller.
  if (doc && says_failure(*doc)) read.error = result ? result : result_errors(*doc);
  if (doc && doc->is_object()) {
    read.said = said_of_fields(*doc);
    read.retry = retry_of(*doc);
    // On a retry line only "error_status" counts, even when it is 0.
    read.status = read.retry ? read.retry->status : int_member(*doc, "api_error_status");
  }
  if (auto subtype = result_subtype(doc ? &*doc : nullptr); subtype && *subtype != "success") {
    read.short_subtype = std::move(*subtype);
  }
  // A streaming caller's chunks never carry it.
  if (is_streaming && !keep_result) result.reset();
  Result<Line> rec = doc ? read_line(*doc) : tl::unexpected(doc.error());
  if (!rec) {
    logger.info("parseStreamJSONLine: JSON parse error", {log::err(rec.error()), log::str("line", cut_utf8(line, 100))});
    if (keep_result) read.result = std::move(result);
    return read;
  }
  // Holds pointers into `*doc`, which must stay alive and unchanged until the chunks are built.
  const Line& l = *rec;
  std::vector<Chunk>& out = read.chunks;

  if (l.type == "user") {
    for (const Item& item : l.items) {
      if (item.type != "tool_result") continue;
      Chunk c;
      c.kind = ChunkKind::ToolResult;
      c.tool_id = item.tool_use_id;
      c.content = parse_tool_result_content(item.content);
      // An empty content falls back to the item's own "text".
      if (c.content.empty()) c.content = item.text;
      c.is_error = item.is_error;
      out.push_back(std::move(c));
    }
  } else if (l.type == "assistant") {
    for (const Item& item : l.items) {
      // Asked before the streaming test, since a question is wanted in both modes: the block's
      // start may carry an input of {} and the later pieces of input give no chunk, so the full
      // message is where its questions can be read.
      if (item.type == "tool_use" && item.name == kAskUserQuestion) {
        out.push_back(question_chunk(item.name, item.id, item.input, QuestionSource::AssistantMessage, logger));
      } else if (is_streaming) {
        // Text and ordinary tool calls have come through stream events already; giving them again
        // would double the reply.
        continue;
      } else if (item.type == "text" && !item.text.empty()) {
        out.push_back(content_chunk(ChunkKind::Text, item.text));
      } else if (item.type == "tool_use") {
        out.push_back(tool_use_chunk(item.name, item.id, item.input));
      }
    }
  } else if (l.type == "result") {
    if (!is_streaming && result && !result->empty()) out.push_back(content_chunk(ChunkKind::Text, *result));
    // Cache counts or durations alone do not make a usage chunk.
    if (l.usage.input_tokens > 0 || l.usage.output_tokens > 0 || l.cost_usd > 0) {
      TokenUsage u;
      u.input_tokens = l.usage.input_tokens;
      u.output_tokens = l.usage.output_tokens;
      u.cache_read_tokens = l.usage.cache_read_input_tokens;
      u.cache_creation_tokens = l.usage.cache_creation_input_tokens;
      u.cost_usd = l.cost_usd;
      u.duration_ms = l.duration_ms;
      u.duration_api_ms = l.duration_api_ms;
      u.num_turns = static_cast<int>(l.num_turns);
      out.push_back(usage_chunk(u));
    }
  } else if (l.type == "system" && read.retry) {
    Chunk c;
    c.kind = ChunkKind::Status;
    c.retry = read.retry;
    out.push_back(std::move(c));
  } else if (l.type == "stream_event") {
    stream_event_chunks(l.event, out, logger);
  } else if (l.type == "message_start") {
    // The message's output count is left out of this chunk; "message_delta" lines report output
    // tokens in theirs.
    if (l.message_usage) {
      TokenUsage u;
      u.input_tokens = l.message_usage->input_tokens;
      u.cache_read_tokens = l.message_usage->cache_read_input_tokens;
      u.cache_creation_tokens = l.message_usage->cache_creation_input_tokens;
      out.push_back(usage_chunk(u));
    }
  } else if (l.type == "message_delta") {
    if (l.delta_output_tokens >= 1) {
      TokenUsage u;
      u.output_tokens = l.delta_output_tokens;
      out.push_back(usage_chunk(u));
    }
  }
  // Moved last, because the Text chunk above copies from it.
  if (keep_result) read.result = std::move(result);
  return read;
}

}  // namespace orbana::agent::claude_code
