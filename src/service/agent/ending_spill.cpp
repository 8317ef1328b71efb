/*
 * Keeps run endings as files, one per run, and later stores them through an InvocationWriter.
 * keep() turns an ending into a single JSON line followed by its long texts as raw bytes, and
 * read() reverses that. store() checks the result against the run's stored row before it writes,
 * and apply() takes each waiting file through both steps. A file's name carries its state: one
 * ending in ".json" is still waiting, and a longer ending takes it out of the listing. The file is
 * removed only after the store has answered, so a refused ending stays for another try.
 */
#include "service/agent/ending_spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "model/enums.h"
#include "platform/dirs.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

namespace {

// 2: long texts follow the head as raw bytes; 1: all in one document.
constexpr int kVersion = 2;
// A text at least this long is written after the head, not in it.
constexpr std::size_t kLongText = 64 * 1024;
// files() and run_of() recognise a waiting ending by this suffix at the very end of the name.
// Anything appended after it, as in "<id>.json.refused", hides the file from both.
constexpr std::string_view kSuffix = ".json";
// What a file that cannot be applied is renamed to end with.
constexpr std::string_view kSetAsideSuffix = ".unreadable";
// What a file the store would not take within its bound is renamed to end
// with.
constexpr std::string_view kRefusedSuffix = ".refused";

// Times travel as whole nanoseconds since the clock's epoch, so JSON holds an integer and no
// floating-point rounding creeps in. time_of() is the way back, and the two must keep the same
// unit.
std::int64_t nanos(model::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
model::Time time_of(std::int64_t n) {
  return model::Time(std::chrono::duration_cast<model::Time::duration>(std::chrono::nanoseconds(n)));
}
Json optional_time(const std::optional<model::Time>& t) { return t ? Json(nanos(*t)) : Json(); }
// Anything but an integer, null included, reads as no time and does not throw, unlike most other
// fields.
std::optional<model::Time> read_optional_time(const Json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  return time_of(j.get<std::int64_t>());
}
// The long texts of a kept file, written raw after its head, each named in
// the head by where it starts and its length: a multi-megabyte reply is
// neither escaped on the way out nor parsed on the way in, and a text the
// ending holds several times (its output, its reply, its block) is written
// once.
class Sections {
 public:
  // `text` as the head holds it.
  Json put(const std::string& text) {
    // The limit itself counts as long: a text of 65,535 bytes stays in the head, one of 65,536
    // goes after it.
    if (text.size() < kLongText) return Json(text);
    // Lengths are compared first, so the bytes of two large texts are looked at only when their
    // sizes agree.
    for (const auto& [seen, at] : placed_) {
      if (seen->size() == text.size() && *seen == text) return place(at, text.size());
    }
    // Places count from the start of the tail, not of the file. With texts of 70,000 and then
    // 80,000 bytes, the first lies at 0 and the second at 70,000; a third equal to the first is
    // given 0 again and adds no bytes.
    const std::size_t at = bytes_;
    // Only the address is kept, so the text passed to put() must stay alive and unchanged until
    // the file is written. A temporary string would leave a dangling pointer.
    placed_.emplace_back(&text, at);
    bytes_ += text.size();
    return place(at, text.size());
  }
  // The texts after the head, in order.
  void append_to(std::vector<std::string_view>& parts) const {
    // The order of placing is also the order of the offsets, so the parts must be written in this
    // order with nothing between them.
    for (const auto& [text, at] : placed_) parts.emplace_back(*text);
  }

 private:
  // An object, where a short text is a string: text_at() tells the two apart by that type alone.
  static Json place(std::size_t at, std::size_t size) { return Json{{"at", at}, {"bytes", size}}; }
  std::vector<std::pair<const std::string*, std::size_t>> placed_;
  std::size_t bytes_ = 0;
};

// A text of the head: itself, or where it lies in `tail`. Throws on a
// place outside it (the caller catches).
std::string text_at(const Json& j, std::string_view tail) {
  if (j.is_string()) return j.get<std::string>();
  const auto at = j.at("at").get<std::size_t>();
  const auto size = j.at("bytes").get<std::size_t>();
  // Subtracting avoids the overflow that `at + size` could run into, and the first test keeps the
  // subtraction from going below zero. With a tail of 100 bytes, a text at 90 may be 10 bytes
  // long, but 20 throws.
  if (at > tail.size() || size > tail.size() - at) throw std::out_of_range("a text past the file's end");
  return std::string(tail.substr(at, size));
}

// None becomes null and an empty text becomes "", so the two stay distinct when read back.
Json optional_text(const std::optional<std::string>& s, Sections& long_texts) {
  return s ? long_texts.put(*s) : Json();
}
std::optional<std::string> read_optional_text(const Json& j, std::string_view tail) {
  if (j.is_null()) return std::nullopt;
  return text_at(j, tail);
}

// Builds the head and, along the way, fills `long_texts` with the texts that go after it, so the
// tail is complete only once this returns. The keys are the ones decode() reads, and most of them
// are required there: a key renamed on one side alone makes kept files unreadable.
Json encode(const StoredEnding& e, bool over_swept, Sections& long_texts) {
  const auto& i = e.inv;
  Json inv{{"id", i.id.to_string()},
           {"threadId", i.thread_id.to_string()},
           {"agentConfigId", i.agent_config_id.to_string()},
           {"role", i.role},
           {"agentName", i.agent_name},
           {"status", model::to_text(i.status)},
           {"fullPrompt", long_texts.put(i.full_prompt)},
           {"output", long_texts.put(i.output)},
           {"startedAt", optional_time(i.started_at)},
           {"completedAt", optional_time(i.completed_at)},
           {"sessionId", i.session_id},
           {"inputTokens", i.input_tokens},
           {"outputTokens", i.output_tokens},
           {"cacheReadTokens", i.cache_read_tokens},
           {"cacheCreationTokens", i.cache_creation_tokens},
           {"costUsd", i.cost_usd},
           {"durationMs", i.duration_ms},
           {"durationApiMs", i.duration_api_ms}};
  // Stays null when the ending has no reply, which decode() takes as none.
  Json reply;
  if (e.reply) {
    const auto& m = *e.reply;
    reply = Json{{"threadId", m.thread_id.to_string()},
                 {"role", model::to_text(m.role)},
                 {"agentId", m.agent_id},
                 {"content", long_texts.put(m.content)},
                 {"contentBlocks", optional_text(m.content_blocks, long_texts)},
                 {"messageType", m.message_type},
                 {"metadata", optional_text(m.metadata, long_texts)}};
  }
  Json blocks = Json::array();
  for (const auto& b : e.blocks) {
    // The tool input goes into the head as JSON whatever its length. A missing input is written as
    // null, and null is read back as missing.
    blocks.push_back(Json{{"id", b.id},
                          {"invocationId", b.invocation_id},
                          {"type", b.type},
                          {"content", long_texts.put(b.content)},
                          {"toolName", b.tool_name},
                          {"toolId", b.tool_id},
                          {"input", b.input ? *b.input : Json()},
                          {"output", long_texts.put(b.output)},
                          {"isError", b.is_error},
                          {"status", b.status},
                          {"timestamp", b.timestamp},
                          {"startedAt", b.started_at},
                          {"completedAt", b.completed_at}});
  }
  return Json{{"version", kVersion}, {"overSwept", over_swept}, {"invocation", std::move(inv)},
              {"reply", std::move(reply)}, {"blocks", std::move(blocks)}};
}

// A missing or non-string id is returned as an error, not thrown, so the error can name the key.
Result<Uuid> read_id(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return fail(ErrorKind::Invalid, std::string("no ") + key);
  return Uuid::parse(j[key].get<std::string>());
}

struct Decoded {
  StoredEnding ending;
  bool over_swept = false;
};

// The head `doc` and the long texts after it, `tail`. Throws on a
// malformed document (the caller catches).
Result<Decoded> decode(const Json& doc, std::string_view tail) {
  // A document without a version counts as 0 and is refused. Version 1 passes through the same
  // code, because its texts are plain strings and text_at() then never looks at the tail.
  if (const int v = doc.value("version", 0); v != kVersion && v != 1) {
    return fail(ErrorKind::Invalid, "unknown version");
  }
  Decoded d;
  // When absent, the ending is treated as one that may replace only a pending or running status.
  d.over_swept = doc.value("overSwept", false);
  const Json& j = doc.at("invocation");
  auto& i = d.ending.inv;
  auto id = read_id(j, "id");
  auto thread = read_id(j, "threadId");
  auto config = read_id(j, "agentConfigId");
  if (!id || !thread || !config) return fail(ErrorKind::Invalid, "bad invocation ids");
  i.id = *id;
  i.thread_id = *thread;
  i.agent_config_id = *config;
  i.role = j.at("role").get<std::string>();
  i.agent_name = j.at("agentName").get<std::string>();
  auto status = model::parse_invocation_status(j.at("status").get<std::string>());
  if (!status) return fail(ErrorKind::Invalid, "bad status");
  i.status = *status;
  i.full_prompt = text_at(j.at("fullPrompt"), tail);
  i.output = text_at(j.at("output"), tail);
  i.started_at = read_optional_time(j.at("startedAt"));
  i.completed_at = read_optional_time(j.at("completedAt"));
  i.session_id = j.at("sessionId").get<std::string>();
  i.input_tokens = j.at("inputTokens").get<std::int64_t>();
  i.output_tokens = j.at("outputTokens").get<std::int64_t>();
  i.cache_read_tokens = j.at("cacheReadTokens").get<std::int64_t>();
  i.cache_creation_tokens = j.at("cacheCreationTokens").get<std::int64_t>();
  i.cost_usd = j.at("costUsd").get<double>();
  i.duration_ms = j.at("durationMs").get<std::int64_t>();
  i.duration_api_ms = j.at("durationApiMs").get<std::int64_t>();
  // Null, or anything else that is not an object, means the run left no reply message.
  if (const Json& r = doc.at("reply"); r.is_object()) {
    model::Message m;
    auto t = read_id(r, "threadId");
    auto role = model::parse_message_role(r.at("role").get<std::string>());
    if (!t || !role) return fail(ErrorKind::Invalid, "bad reply");
    m.thread_id = *t;
    m.role = *role;
    m.agent_id = r.at("agentId").get<std::string>();
    m.content = text_at(r.at("content"), tail);
    m.content_blocks = read_optional_text(r.at("contentBlocks"), tail);
    m.message_type = r.at("messageType").get<std::string>();
    m.metadata = read_optional_text(r.at("metadata"), tail);
    d.ending.reply = std::move(m);
  }
  for (const Json& b : doc.at("blocks")) {
    model::InvocationContentBlock row;
    row.id = b.at("id").get<std::string>();
    row.invocation_id = b.at("invocationId").get<std::string>();
    row.type = b.at("type").get<std::string>();
    row.content = text_at(b.at("content"), tail);
    row.tool_name = b.at("toolName").get<std::string>();
    row.tool_id = b.at("toolId").get<std::string>();
    if (!b.at("input").is_null()) row.input = b.at("input");
    row.output = text_at(b.at("output"), tail);
    row.is_error = b.at("isError").get<bool>();
    row.status = b.at("status").get<std::string>();
    row.timestamp = b.at("timestamp").get<std::int64_t>();
    row.started_at = b.at("startedAt").get<std::int64_t>();
    row.completed_at = b.at("completedAt").get<std::int64_t>();
    d.ending.blocks.push_back(std::move(row));
  }
  return d;
}

std::string errno_text(int err) { return std::strerror(err); }


// The kept file at `path`, read only when it is a regular file reached
// without a link and no larger than `limit`: a FIFO would block the start
// for good and a device would be read without end.
Result<std::string> read_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can turn it away.
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Invalid, "open " + path + ": " + errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(ErrorKind::Invalid, "stat " + path + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(ErrorKind::Invalid, "larger than " + std::to_string(limit) + " bytes");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may deliver less than was asked for, so reading goes on until the buffer is full. An
  // interrupted call is repeated, and an early end means the file has shrunk: the text is then cut
  // to what arrived.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Invalid, "read " + path + ": " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// The parts are views of `head` and of the ending's own strings, so both must live until
// replace_file returns. The encoding has to come before append_to(), which would otherwise find no
// texts. The file is named after the run, so keeping a second ending for the same run replaces the
// first.
Status EndingSpill::keep(const StoredEnding& e, bool over_swept) const {
  Sections long_texts;
  const std::string head = dump_json(encode(e, over_swept, long_texts));
  std::vector<std::string_view> parts{head, "\n"};
  long_texts.append_to(parts);
  if (auto made = platform::make_dirs(folder_, 0700); !made) return made;
  return platform::replace_file(folder_ + "/" + e.inv.id.to_string() + std::string(kSuffix), parts, 0600,
                                /*sync_folder=*/true, [this](std::size_t part) {
                                  if (part == 0 && faults_ != nullptr) faults_->hold("ending.keep", background());
                                });
}

namespace {

// Why `e`, read from the file `name`, is not an ending of the run it names
// as stored: empty when it is.
std::string mismatch(const StoredEnding& e, std::string_view name, const model::AgentInvocation& run) {
  // The file name, the reply and each block must agree with the ending's own run, and that run
  // with the stored row. Otherwise a copied or renamed file could write into another run or
  // thread.
  const std::string id = e.inv.id.to_string();
  if (name != id + std::string(kSuffix)) return "the file's name is not its run's id";
  if (!model::is_final(e.inv.status)) return "its status is not a final one";
  if (run.thread_id != e.inv.thread_id) return "its run is in another thread";
  if (e.reply && e.reply->thread_id != e.inv.thread_id) return "its reply is for another thread";
  for (const auto& b : e.blocks) {
    if (b.invocation_id != id) return "a block is another run's";
  }
  return {};
}

// Callers pass either `err`, for a file that could not be read or decoded, or `why`, for one that
// was read but does not fit its run. The new name no longer ends in ".json", so later passes leave
// the file alone while its content is kept.
void set_aside(const std::string& path, log::Logger& logger, std::string_view why, const Error* err = nullptr) {
  if (err != nullptr) {
    logger.error("Kept run ending unreadable, set aside", {log::str("file", path), log::err(*err)});
  } else {
    logger.error("Kept run ending does not match its run, set aside", {log::str("file", path), log::str("reason", why)});
  }
  ::rename(path.c_str(), (path + std::string(kSetAsideSuffix)).c_str());
}

}  // namespace

// Returns names without the folder, and none when the folder cannot be opened. A file called just
// ".json" is left out, as no id stands before the suffix.
std::vector<std::string> EndingSpill::files() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order, so sorting makes each pass take the files in the same sequence.
  // That is the order of the ids, not of the times at which the runs ended.
  std::sort(names.begin(), names.end());
  return names;
}

// Must not run while keep() is writing to this folder: a file in progress has the same kind of
// name as an abandoned one and would be deleted.
std::size_t EndingSpill::remove_partial(log::Logger& logger) const {
  // platform::replace_file writes "<name>.tmpXXXXXX" beside its target.
  constexpr std::string_view kPartial = ".json.tmp";
  constexpr std::size_t kTempTail = 6;
  std::size_t removed = 0;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const auto at = name.rfind(kPartial);
    // Exactly six characters must follow the marker. With an id of 36 characters,
    // "<id>.json.tmpAb12Cd" has the marker at 36 and a length of 36 + 9 + 6 = 51; longer or
    // shorter names are left alone.
    if (at == std::string_view::npos || name.size() != at + kPartial.size() + kTempTail) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) {
      ++removed;
      logger.info("Partly written run ending removed", {log::str("file", folder_ + "/" + std::string(name))});
    }
  }
  ::closedir(dir);
  return removed;
}

std::optional<Uuid> EndingSpill::run_of(std::string_view name) {
  // The length test comes first, so taking the suffix off can never go below zero.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  auto id = Uuid::parse(name.substr(0, name.size() - kSuffix.size()));
  if (!id) return std::nullopt;
  return *id;
}

// The caller decides when the bound is reached. The ending stays on disk under its new name, but
// files() no longer offers it.
void EndingSpill::give_up(const std::string& name, log::Logger& logger, const Error& last) const {
  const std::string path = folder_ + "/" + name;
  logger.error("Kept run ending not stored within its bound, set aside", {log::str("file", path), log::err(last)});
  ::rename(path.c_str(), (path + std::string(kRefusedSuffix)).c_str());
}

// None means the file has already been set aside and needs nothing more from the caller.
std::optional<EndingSpill::Kept> EndingSpill::read(const std::string& name, log::Logger& logger) const {
  const std::string path = folder_ + "/" + name;
  auto text = read_file(path, kMaxFileBytes);
  if (!text) {
    set_aside(path, logger, {}, &text.error());
    return std::nullopt;
  }
  // The head is one line (its texts escaped); the long texts follow it. A
  // file whose first line is no document is one document over many lines
  // (version 1, in any layout).
  const std::string_view file = *text;
  std::size_t head_end = std::min(file.find('\n'), file.size());
  Result<Decoded> decoded = fail(ErrorKind::Invalid, "not JSON");
  // With exceptions switched off, a bad parse yields a discarded value. A version 1 file laid out
  // over several lines has perhaps just "{" on its first line, which fails here and leads to the
  // parse of the whole file below.
  Json doc = Json::parse(file.substr(0, head_end), nullptr, false);
  if (doc.is_discarded()) {
    head_end = file.size();
    doc = Json::parse(file, nullptr, false);
  }
  if (!doc.is_discarded()) {
    try {
      // Skips the newline after the head. When the document reaches the end of the file there is
      // none to skip, and the bound leaves an empty tail instead of a position past the end.
      decoded = decode(doc, file.substr(std::min(head_end + 1, file.size())));
    } catch (const std::exception& ex) {
      decoded = fail(ErrorKind::Invalid, ex.what());
    }
  }
  // Frees the file's bytes now, since the decoded ending has its own copies of the texts. `file`
  // is a view of this string and must not be used from here on.
  std::string().swap(*text);
  if (!decoded) {
    set_aside(path, logger, {}, &decoded.error());
    return std::nullopt;
  }
  return Kept{std::move(decoded->ending), decoded->over_swept};
}

EndingSpill::Applied EndingSpill::store(const std::string& name, Kept& kept, const InvocationWriter& writer,
                                        const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                                        log::Logger& logger) const {
  using Outcome = Applied::Outcome;
  const std::string path = folder_ + "/" + name;
  StoredEnding& e = kept.ending;
  const auto refused = [&](const Error& err) {
    // Kept for the next try.
    logger.error("Kept run ending not stored", {log::str("invocationID", e.inv.id.to_string()), log::err(err)});
    return Applied{.outcome = Outcome::Refused, .error = err};
  };
  auto run = runs.find_by_id(ctx, e.inv.id);
  // Only a run known to be absent makes the file a mismatch. A lookup that failed for another
  // reason says nothing about the ending, so the file keeps its name and is tried again.
  if (!run && !is_not_found(run.error())) return refused(run.error());
  const std::string why = run ? mismatch(e, name, *run) : "its run is not stored";
  if (!why.empty()) {
    set_aside(path, logger, why);
    return {};
  }
  // Points into the ending, which therefore must not be moved before store_ending has returned.
  model::Message* reply = e.reply ? &*e.reply : nullptr;
  // Dated when its run ended, before any reply of a run started since.
  const auto reply_at = e.inv.completed_at;
  // The listed statuses are those the run may still have for this ending to replace them. They
  // keep a late file from overwriting a run that has ended some other way since.
  auto w = kept.over_swept
               ? writer.store_ending(ctx, e.inv, InvocationWriter::kFinishable, reply, e.blocks, reply_at)
               : writer.store_ending(ctx, e.inv, {model::InvocationStatus::Pending, model::InvocationStatus::Running},
                                     reply, e.blocks, reply_at);
  if (!w) return refused(w.error());
  Applied applied{.outcome = *w ? Outcome::Stored : Outcome::NoLongerApplies};
  if (*w) {
    logger.info("Kept run ending stored", {log::str("invocationID", e.inv.id.to_string()),
                                           log::str("status", model::to_text(e.inv.status))});
    // Moved only after the log line above has read it. From here on the ending is found in
    // `applied`, no longer in `kept`.
    applied.ending = std::move(e);
  } else {
    logger.info("Kept run ending no longer applies", {log::str("invocationID", e.inv.id.to_string())});
  }
  // Comes after the write, so a stop between the two costs a second try and not the ending. An
  // ending that no longer applies is removed as well, and a failed removal is logged without
  // changing the outcome.
  if (::unlink(path.c_str()) != 0) {
    logger.error("Kept run ending not removed", {log::str("file", path), log::err(errno_text(errno))});
  }
  return applied;
}

EndingSpill::Applied EndingSpill::apply_one(const std::string& name, const InvocationWriter& writer,
                                            const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                                            log::Logger& logger) const {
  auto kept = read(name, logger);
  if (!kept) return {};
  return store(name, *kept, writer, runs, ctx, logger);
}

// A refused file does not hold up the ones after it, but its error replaces the count. If of three
// files the second is refused, `stored_one` is still called for the first and third, and the
// caller gets the error instead of 2. With several refusals the last error is returned.
Result<int> EndingSpill::apply(const InvocationWriter& writer, const repo::AgentInvocationRepository& runs,
                               const ContextPtr& ctx, log::Logger& logger,
                               const std::function<void(const StoredEnding&)>& stored_one) const {
  int stored = 0;
  std::optional<Error> refused;
  for (const auto& name : files()) {
    Applied a = apply_one(name, writer, runs, ctx, logger);
    if (a.outcome == Applied::Outcome::Refused) refused = a.error;
    if (a.outcome != Applied::Outcome::Stored) continue;
    ++stored;
    if (stored_one) stored_one(*a.ending);
  }
  if (refused) return tl::unexpected(*refused);
  return stored;
}

}  // namespace orbana::agent
