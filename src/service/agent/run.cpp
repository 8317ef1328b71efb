#include "service/agent/run.h"

#include <algorithm>
#include <utility>

#include "service/agent/text.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kDefaultWaitReason = "Agent 等待您的输入";
constexpr std::size_t kWaitReasonBytes = 100;

std::string wait_reason_of(const Chunk& c) {
  if (c.questions.empty() || c.questions.front().question.empty()) return std::string(kDefaultWaitReason);
  return cut_with_ellipsis(c.questions.front().question, kWaitReasonBytes);
}

bool is_summary(const TokenUsage& u) { return u.cost_usd != 0 || u.duration_ms != 0 || u.duration_api_ms != 0; }

void take_nonzero(std::int64_t& into, std::int64_t v) {
  if (v != 0) into = v;
}

// Per-message counts while streaming never replace a summary; a summary
// replaces everything before it.
void record_usage(TokenUsage& into, bool& have_summary, const TokenUsage& u) {
  if (is_summary(u)) {
    into = u;
    have_summary = true;
    return;
  }
  if (have_summary) return;
  take_nonzero(into.input_tokens, u.input_tokens);
  take_nonzero(into.output_tokens, u.output_tokens);
  take_nonzero(into.cache_read_tokens, u.cache_read_tokens);
  take_nonzero(into.cache_creation_tokens, u.cache_creation_tokens);
  if (u.num_turns != 0) into.num_turns = u.num_turns;
}

}  // namespace

// One chunk applied to a locked run's state.
struct Run::Apply {
  const Run& run;
  State& s;
  const ChunkStamp& at;
  log::Logger& log;
  ChunkEffects& fx;
  // Hand the last block to the buffer once the chunk is applied; false for a
  // chunk that only extends a streaming text or thinking block.
  bool hand_over = true;
  // A block this chunk changed that is not the last one.
  const ContentBlockData* earlier_changed = nullptr;

  void save(const ContentBlockData& b) {
    if (at.save_blocks) fx.rows.push_back(to_row(b, run.invocation_id().to_string()));
  }
  // The last block grew (`reshaped`: more than its text changed): it is
  // handed over with the buffer's next batch rather than by this chunk.
  void grew(bool reshaped = false) {
    s.last_block_unsaved = true;
    s.last_block_reshaped = s.last_block_reshaped || reshaped;
    hand_over = false;
    fx.grew = at.save_blocks;
  }
  // Hands the last block over whole.
  void save_last() {
    save(s.blocks.back());
    s.last_block_unsaved = false;
    s.last_block_stored = s.blocks.back().content.size();
    s.last_block_reshaped = false;
    s.last_block_in_pieces = false;
  }
  // Hands the last block over before a new one follows it, when it changed.
  void close_last() {
    if (s.last_block_unsaved && !s.blocks.empty()) save(s.blocks.back());
  }

  void close_streaming_thinking() {
    auto& blocks = s.blocks;
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      if (b->type != BlockType::Thinking || b->status != BlockStatus::Streaming) continue;
      b->status = BlockStatus::Success;
      b->done = true;
      log.info("Auto-closed streaming thinking block",
               {log::i64("blockIndex", static_cast<std::int64_t>(blocks.rend() - b - 1))});
      fx.closed_thinking = true;
      // The closing chunk hands the newest block over, as any chunk does.
      save_last();
      return;
    }
  }

  void text(const Chunk& c) {
    auto& blocks = s.blocks;
    if (!blocks.empty() && blocks.back().type == BlockType::Text) {
      blocks.back().content += c.content;
      grew();
      return;
    }
    close_last();
    ContentBlockData b;
    b.id = text_block_id(run.invocation_id(), at.unix_ms);
    b.type = BlockType::Text;
    b.content = c.content;
    b.timestamp = at.unix_ms;
    blocks.push_back(std::move(b));
  }

  void thinking(const Chunk& c) {
    auto& blocks = s.blocks;
    if (!blocks.empty() && blocks.back().type == BlockType::Thinking &&
        blocks.back().status == BlockStatus::Streaming) {
      auto& b = blocks.back();
      b.content += c.content;
      if (c.done) {
        b.status = BlockStatus::Success;
        b.done = true;
      }
      grew(/*reshaped=*/c.done);
      return;
    }
    if (c.content.empty() && c.done) return;
    close_last();
    ContentBlockData b;
    b.id = thinking_block_id(run.invocation_id(), at.unix_ms);
    b.type = BlockType::Thinking;
    b.content = c.content;
    b.timestamp = at.unix_ms;
    b.status = c.done ? BlockStatus::Success : BlockStatus::Streaming;
    b.done = c.done;
    blocks.push_back(std::move(b));
  }

  void tool_use(const Chunk& c) {
    close_last();
    ContentBlockData b;
    b.id = "tool-" + c.tool_id;
    b.type = BlockType::ToolUse;
    b.status = BlockStatus::Streaming;
    b.tool_name = c.tool_name;
    b.tool_id = c.tool_id;
    b.input = c.tool_input;
    b.timestamp = at.unix_ms;
    b.started_at = at.unix_ms;
    s.blocks.push_back(std::move(b));
  }

  void question(const Chunk& c) {
    close_last();
    auto& blocks = s.blocks;
    const auto& config = *run.config();
    const std::string block_id = "question-" + c.tool_id;
    ContentBlockData q;
    q.id = block_id;
    q.type = BlockType::Question;
    q.status = BlockStatus::WaitingUserInput;
    q.tool_name = c.tool_name;
    q.tool_id = c.tool_id;
    q.input = c.tool_input;
    q.questions = c.questions;
    q.invocation_id = run.invocation_id().to_string();
    q.agent_id = config.id.to_string();
    q.agent_name = config.name;
    q.timestamp = at.unix_ms;
    q.started_at = at.unix_ms;
    const auto questions = static_cast<std::int64_t>(c.questions.size());
    auto found = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.id == block_id; });
    if (found == blocks.end()) {
      log.info("添加新的 question block", {log::str("blockId", block_id), log::i64("questionsCount", questions),
                                           log::str("agentId", q.agent_id), log::str("agentName", q.agent_name)});
      blocks.push_back(std::move(q));
    } else {
      q.agent_id = found->agent_id;
      q.agent_name = found->agent_name;
      q.started_at = found->started_at;
      log.info("更新已存在的 question block", {log::str("blockId", block_id), log::i64("questionsCount", questions),
                                               log::str("agentName", q.agent_name)});
      *found = std::move(q);
      if (&*found != &blocks.back()) earlier_changed = &*found;
    }
    s.waiting_for_user_input = true;
    s.pending_question_id = c.tool_id;
    s.last_question_tool_id = c.tool_id;
    fx.wait_reason = wait_reason_of(c);
  }

  // True when the run is to stop: the tool refused to wait for the answer.
  bool tool_result(const Chunk& c) {
    auto& blocks = s.blocks;
    const bool answers_question = !s.last_question_tool_id.empty() && s.last_question_tool_id == c.tool_id;
    if (answers_question && c.is_error) {
      // The tool's stdin is closed: the run stops and the question waits
      // for the user.
      s.waiting_for_user_input = true;
      s.pending_question_id = c.tool_id;
      const auto is_question = [&](const ContentBlockData& b) {
        return b.type == BlockType::Question && b.tool_id == c.tool_id;
      };
      if (std::none_of(blocks.rbegin(), blocks.rend(), is_question)) return false;
      log.info("AskUserQuestion tool_result 收到（拒绝），设置 WaitingForUserInput=true，广播 question_ready 事件",
               {log::str("invocationID", run.invocation_id().to_string()), log::str("toolCallID", c.tool_id),
                log::str("content", c.content)});
      fx.question_ready = true;
      fx.question_block = *std::find_if(blocks.begin(), blocks.end(), is_question);
      return true;
    }
    auto t = std::find_if(blocks.rbegin(), blocks.rend(), [&](const auto& b) {
      return b.type == BlockType::ToolUse && b.tool_id == c.tool_id;
    });
    if (t == blocks.rend()) return false;
    t->output = c.content;
    t->is_error = c.is_error;
    t->status = BlockStatus::Success;
    t->completed_at = at.unix_ms;
    if (t != blocks.rbegin()) earlier_changed = &*t;
    return false;
  }

  // A chunk that changes no block (figures, a status): the writer already
  // has the last block, or has it as growing and takes what grew with its
  // next batch; copying the whole block again (a reply of megabytes, once
  // per usage figure) would store nothing new.
  void untouched() {
    if (s.last_block_unsaved) {
      grew();
    } else {
      hand_over = false;
    }
  }

  void hand_over_changes() {
    if (!hand_over || s.blocks.empty()) return;
    // An earlier block this chunk changed (a completed tool call, a question
    // rebuilt in place) is handed over too, so its row does not keep an old
    // state.
    if (earlier_changed != nullptr) save(*earlier_changed);
    save_last();
  }

  void count_tools(const Chunk& c) {
    if (c.kind == ChunkKind::ToolUse) {
      ++s.active_tool_count;
      log.info("工具调用开始", {log::str("toolName", c.tool_name), log::i64("activeToolCount", s.active_tool_count)});
      if (s.active_tool_count == 1 && !s.heartbeat_cancel) fx.heartbeat_tool = c.tool_name;
      return;
    }
    if (s.active_tool_count > 0) {
      --s.active_tool_count;
      log.info("工具调用完成", {log::str("toolName", c.tool_name), log::i64("activeToolCount", s.active_tool_count)});
    }
    if (s.active_tool_count == 0 && s.heartbeat_cancel) {
      s.heartbeat_cancel();
      s.heartbeat_cancel = nullptr;
      log.info("所有工具调用完成，停止心跳");
    }
  }
};

Run::Run(Identity identity, log::Logger& logger) : id_(std::move(identity)), log_(logger) {
  state_.last_active_at = id_.started_at;
}

ChunkEffects Run::apply(const Chunk& c, const ChunkStamp& at) {
  const ChunkKind kind = c.kind;
  ChunkEffects fx;
  const bool tool = kind == ChunkKind::ToolUse || kind == ChunkKind::ToolResult;
  bool stop_run = false;
  {
    auto s = lock();
    if (s->detached) return fx;
    if (s->question_refused && kind != ChunkKind::Usage) {
      fx.dropped = true;
      return fx;
    }
    fx.applied = true;
    s->last_active_at = at.mono;

    Apply a{*this, *s, at, log_, fx};
    if (kind != ChunkKind::Thinking) a.close_streaming_thinking();
    switch (kind) {
      case ChunkKind::Text:
        a.text(c);
        break;
      case ChunkKind::Thinking:
        a.thinking(c);
        break;
      case ChunkKind::ToolUse:
        a.tool_use(c);
        break;
      case ChunkKind::Question:
        a.question(c);
        break;
      case ChunkKind::ToolResult:
        if (a.tool_result(c)) s->question_refused = true;
        break;
      case ChunkKind::Usage:
        if (c.usage) record_usage(s->usage, s->usage_is_summary, *c.usage);
        stop_run = s->question_refused && s->usage_is_summary;
        a.untouched();
        break;
      case ChunkKind::Status:
      case ChunkKind::Error:
        a.untouched();
        break;
    }
    a.hand_over_changes();
    if (tool) a.count_tools(c);
    if (!stop_run) return fx;
  }
  // Cancelled with the lock released: the context's end runs callbacks of
  // the tool's session on this thread.
  log_.info("Canceling CLI process after releasing locks",
            {log::str("invocationID", invocation_id().to_string()),
             log::str("reason", "AskUserQuestion rejected, waiting for user input")});
  cancel();
  return fx;
}

void Run::attach_heartbeat(std::function<void()> stop) {
  auto s = lock();
  if (s->detached || s->active_tool_count == 0 || s->heartbeat_cancel) {
    stop();
    return;
  }
  s->heartbeat_cancel = std::move(stop);
}

bool Run::claim_answer(std::string_view tool_call_id, std::string_view answer, const ChunkStamp& at) {
  auto s = lock();
  // A refused question is answered by resuming the tool's session, never
  // by the tool that refused it.
  if (!waits_for_person(*s) || s->pending_question_id != tool_call_id) return false;
  s->waiting_for_user_input = false;
  s->pending_question_id.clear();
  // The tool has as long to go on from the answer as from any chunk.
  s->last_active_at = at.mono;
  if (s->ended) {
    // The ending keeps the blocks as it stored them; the run shows the
    // answer on its own copy.
    s->blocks = *s->ended;
    s->ended.reset();
  }
  for (auto it = s->blocks.rbegin(); it != s->blocks.rend(); ++it) {
    if (it->type != BlockType::Question || it->tool_id != tool_call_id) continue;
    it->status = BlockStatus::Success;
    it->output = std::string(answer);
    it->completed_at = at.unix_ms;
    break;
  }
  return true;
}

std::optional<std::pair<BlockStatus, std::string>> Run::question_outcome(std::string_view tool_call_id) {
  auto s = lock();
  const auto& blocks = s->shown();
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->type != BlockType::Question || it->tool_id != tool_call_id) continue;
    if (it->status == BlockStatus::WaitingUserInput) return std::nullopt;
    return std::pair{it->status.kind(), it->output};
  }
  return std::nullopt;
}

std::vector<model::InvocationContentBlock> Run::end_questions(std::string_view reason, std::int64_t unix_ms) {
  auto s = lock();
  s->waiting_for_user_input = false;
  s->pending_question_id.clear();
  if (s->ended) {
    s->blocks = *s->ended;
    s->ended.reset();
  }
  std::vector<model::InvocationContentBlock> rows;
  for (auto& b : s->blocks) {
    if (b.type != BlockType::Question || b.status != BlockStatus::WaitingUserInput) continue;
    b.status = BlockStatus::Cancelled;
    b.output = std::string(reason);
    b.completed_at = unix_ms;
    rows.push_back(to_row(b, invocation_id().to_string()));
  }
  return rows;
}

std::optional<model::InvocationContentBlock> Run::take_unsaved_last_block() {
  auto s = lock();
  const auto& blocks = s->shown();
  if (blocks.empty()) return std::nullopt;
  const auto& last = blocks.back();
  const std::string id = invocation_id().to_string();
  const std::size_t stored = s->last_block_stored;
  const bool unsaved = s->last_block_unsaved;
  // The run's end (or the sweep) hands the block over whole, as its ending
  // writes it.
  const bool ending = s->ended || s->detached;
  s->last_block_unsaved = false;
  s->last_block_stored = last.content.size();
  if (unsaved && !ending && !s->last_block_reshaped && last.content.size() > stored) {
    // Only what grew: a block streaming for minutes is not written again
    // every batch.
    s->last_block_in_pieces = true;
    return appended_row(last, id, stored);
  }
  // Once it stops growing, a block stored in pieces is written whole, so
  // its row holds its text again.
  if (!unsaved && (ending || !s->last_block_in_pieces)) return std::nullopt;
  s->last_block_reshaped = false;
  s->last_block_in_pieces = false;
  return to_row(last, id);
}

void Run::store_refused() {
  auto s = lock();
  s->last_block_unsaved = true;
  s->last_block_reshaped = true;
}

std::vector<ContentBlockData> Run::blocks() {
  auto s = lock();
  if (s->detached) return {};
  return s->shown();
}

std::shared_ptr<const std::vector<ContentBlockData>> Run::end_blocks(
    const std::function<std::vector<ContentBlockData>(std::vector<ContentBlockData>)>& keep) {
  auto s = lock();
  // A run that left the table (swept) shows no blocks any more, as
  // blocks() does: its ending is given a copy, and the blocks stay where
  // they are for the block writer's last batch.
  if (s->detached) return std::make_shared<const std::vector<ContentBlockData>>(keep(s->shown()));
  std::vector<ContentBlockData> taken = s->ended ? *s->ended : std::move(s->blocks);
  s->blocks.clear();
  s->ended = std::make_shared<const std::vector<ContentBlockData>>(keep(std::move(taken)));
  return s->ended;
}

std::string Run::text_so_far() {
  auto s = lock();
  return text_of(s->shown());
}

TokenUsage Run::usage() {
  auto s = lock();
  return s->usage;
}

bool Run::is_stale(Clock::MonoTime now, std::chrono::nanoseconds limit, std::chrono::nanoseconds* inactive,
                   bool* had_tools) {
  auto s = lock();
  const bool tools = s->active_tool_count > 0;
  *inactive = now - s->last_active_at;
  *had_tools = tools;
  // Its tool waits for the person, not the other way round.
  if (waits_for_person(*s)) return false;
  return *inactive > (tools ? 2 * limit : limit);
}

void Run::stop_heartbeat() {
  auto s = lock();
  if (s->heartbeat_cancel) {
    s->heartbeat_cancel();
    s->heartbeat_cancel = nullptr;
  }
}

void Run::kill_child(const std::shared_ptr<AgentProcess>& process, log::Logger& logger) {
  std::lock_guard lock(kill_mu_);
  if (!process) return;
  logger.info("killChild: terminating process", {log::i64("pid", process->pid())});
  if (auto s = process->kill(); !s) logger.warn("killChild: kill failed", {log::err(s.error())});
}

}  // namespace orbana::agent
