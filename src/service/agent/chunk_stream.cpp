// The chunk path of the execution engine: a chunk updates its run's content
// blocks, question state and tool count under that run's lock, then leaves
// as an event and goes to the chunk listeners.

#include <algorithm>
#include <exception>
#include <utility>

#include "service/agent/execution_service.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kDefaultWaitReason = "Agent 等待您的输入";
constexpr std::size_t kWaitReasonBytes = 100;

}  // namespace

struct ExecutionService::ChunkEffects {
  // A rejected question: announce question_ready (with the question block,
  // when the run has one) and stop the tool.
  bool question_ready = false;
  std::optional<ContentBlockData> question_block;
  bool cancel_run = false;
  // A new question: open a human task with this reason.
  std::optional<std::string> human_task_reason;
};

void ExecutionService::add_chunk_listener(ChunkListener listener) {
  std::unique_lock lock(listeners_mu_);
  chunk_listeners_.push_back(std::make_shared<const ChunkListener>(std::move(listener)));
}

void ExecutionService::notify_chunk_listeners(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                                              const std::string& agent_id, const std::string& agent_name) {
  std::vector<std::shared_ptr<const ChunkListener>> listeners;
  {
    std::shared_lock lock(listeners_mu_);
    if (chunk_listeners_.empty()) return;
    listeners = chunk_listeners_;
  }
  // One lane per run: a listener sees a run's chunks in stream order, and a
  // slow listener holds back only that run's deliveries, never the stream.
  listener_lanes_.submit(invocation_id.to_string(), [&logger = log_, listeners = std::move(listeners), thread_id,
                                                     invocation_id, chunk, agent_id, agent_name] {
    for (const auto& l : listeners) {
      try {
        (*l)(thread_id, invocation_id, chunk, agent_id, agent_name);
      } catch (const std::exception& e) {
        logger.error("chunk listener panic recovered", {log::str("panic", e.what())});
      } catch (...) {
        logger.error("chunk listener panic recovered", {log::str("panic", "unknown exception")});
      }
    }
  });
}

void ExecutionService::hand_block(const Run& run, const ContentBlockData& block) {
  if (!buffer_.enabled()) return;
  buffer_.add(to_row(block, run.invocation_id().to_string()), run.invocation_id());
}

void ExecutionService::start_heartbeat(Run::State& state, const RunPtr& run, const std::string& tool_name) {
  const Uuid invocation_id = run->invocation_id();
  log_.info("工具心跳启动", {log::str("invocationID", invocation_id.to_string()), log::str("initialToolName", tool_name)});
  auto handle = std::make_shared<TimerHandle>();
  auto handle_mu = std::make_shared<std::mutex>();
  std::lock_guard hm(*handle_mu);
  {
    // Kept until shut-down, which stops every heartbeat still ticking.
    std::lock_guard l(heartbeats_mu_);
    // Handles only this list still holds belong to heartbeats that stopped.
    std::erase_if(heartbeats_, [](const auto& h) { return h.use_count() == 1; });
    heartbeats_.push_back(handle);
  }
  *handle = deps_.timer->schedule_every(
      kToolHeartbeatInterval, [this, weak = std::weak_ptr<Run>(run), invocation_id, handle, handle_mu] {
        int tools = -1;  // -1: the run has left the table
        if (RunPtr r = weak.lock()) {
          auto s = r->lock();
          if (!s->detached) {
            s->last_active_at = clock_.mono_now();
            tools = s->active_tool_count;
          }
        }
        if (tools < 0) {
          std::lock_guard l(*handle_mu);
          handle->cancel_async();
          return;
        }
        log_.info("工具心跳更新",
                  {log::str("invocationID", invocation_id.to_string()), log::i64("activeToolCount", tools)});
      });
  // Called with the run's lock held: it must not wait for a tick, which
  // takes that lock itself.
  state.heartbeat_cancel = [logger = deps_.logger, handle, handle_mu, invocation_id] {
    std::lock_guard l(*handle_mu);
    handle->cancel_async();
    logger->info("工具心跳停止", {log::str("invocationID", invocation_id.to_string())});
  };
}

void ExecutionService::broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                                       const std::string& agent_id, const std::string& agent_name) {
  const ChunkKind kind = chunk_kind_of(chunk.type);
  if (RunPtr r = runs_.find(invocation_id)) {
    on_chunk(*r, chunk, kind, agent_id, agent_name);
    return;
  }
  log_.debug("broadcastChunk called", {log::str("threadId", thread_id.to_string()), log::str("chunkType", chunk.type),
                                       log::str("toolName", chunk.tool_name)});
  announce_chunk(thread_id, invocation_id, chunk, kind, agent_id, agent_name);
}

void ExecutionService::on_chunk(Run& run, const Chunk& c, ChunkKind kind, const std::string& agent_id,
                                const std::string& agent_name) {
  const Uuid& thread_id = run.thread_id();
  const Uuid& invocation_id = run.invocation_id();
  log_.debug("broadcastChunk called",
             {log::str("threadId", thread_id.to_string()), log::str("chunkType", c.type), log::str("toolName", c.tool_name)});

  // A chunk of another kind ends a streaming thinking section: the section
  // closes with a chunk of its own first.
  if (kind != ChunkKind::Thinking) {
    bool closed = false;
    {
      auto s = run.lock();
      if (!s->detached) {
        for (auto b = s->blocks.rbegin(); b != s->blocks.rend(); ++b) {
          if (b->type != block_type::kThinking || b->status != block_status::kStreaming) continue;
          b->status = std::string(block_status::kSuccess);
          b->done = true;
          log_.info("Auto-closed streaming thinking block",
                    {log::i64("blockIndex", static_cast<std::int64_t>(s->blocks.rend() - b - 1))});
          closed = true;
          break;
        }
      }
    }
    if (closed) {
      Chunk closing;
      closing.type = std::string(kChunkThinking);
      closing.done = true;
      on_chunk(run, closing, ChunkKind::Thinking, agent_id, agent_name);
      if (run.lock()->detached) return;  // the run ended meanwhile: this chunk is dropped
    }
  }

  ChunkEffects fx;
  apply_chunk(run, c, kind, fx);
  if (fx.cancel_run) {
    log_.info("Canceling CLI process after releasing locks",
              {log::str("invocationID", invocation_id.to_string()),
               log::str("reason", "AskUserQuestion rejected, waiting for user input")});
    run.cancel();
  }
  track_tools(run.shared_from_this(), c, kind);

  if (fx.question_ready && deps_.events != nullptr) {
    deps_.events->question_ready(QuestionReadyEvent{
        .thread_id = thread_id,
        .invocation_id = invocation_id,
        .tool_call_id = c.tool_id,
        .question = fx.question_block ? &*fx.question_block : nullptr,
        .timestamp_ms = now_ms(),
    });
  }
  if (fx.human_task_reason) {
    const auto& config = *run.config();
    auto task = deps_.human_task_svc->create_task_from_waiting(background(), thread_id, invocation_id, config.id,
                                                               config.name, *fx.human_task_reason);
    if (!task) {
      log_.error("创建待办任务失败", {log::err(task.error())});
    } else {
      log_.info("待办任务已创建",
                {log::str("invocationID", invocation_id.to_string()), log::str("agentName", config.name)});
    }
  }
  announce_chunk(thread_id, invocation_id, c, kind, agent_id, agent_name);
}

void ExecutionService::announce_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& c,
                                      ChunkKind kind, const std::string& agent_id, const std::string& agent_name) {
  if (deps_.events == nullptr) {
    log_.warn("broadcastChunk: wsHub is nil!");
    return;
  }
  if (kind == ChunkKind::Usage && c.usage) {
    deps_.events->usage_update(UsageEvent{thread_id, invocation_id, *c.usage, now_ms()});
  } else {
    deps_.events->output_chunk(ChunkEvent{thread_id, invocation_id, kind, c, agent_id, agent_name, now_ms()});
  }
  notify_chunk_listeners(thread_id, invocation_id, c, agent_id, agent_name);
}

void ExecutionService::apply_chunk(Run& run, const Chunk& c, ChunkKind kind, ChunkEffects& fx) {
  const Uuid& invocation_id = run.invocation_id();
  auto s = run.lock();
  if (s->detached) return;
  s->last_active_at = clock_.mono_now();
  if (kind == ChunkKind::Text && !c.content.empty()) s->accumulated_output += c.content;

  const std::int64_t ms = now_ms();
  auto& blocks = s->blocks;
  // Hands the last block over before a new one follows it, when it changed.
  const auto close_last = [&] {
    if (s->last_block_unsaved && !blocks.empty()) hand_block(run, blocks.back());
  };

  bool hand_over = true;
  const ContentBlockData* earlier_changed = nullptr;  // a block this chunk changed that is not the last
  switch (kind) {
    case ChunkKind::Text:
      if (!blocks.empty() && blocks.back().type == block_type::kText) {
        blocks.back().content += c.content;
        s->last_block_unsaved = true;
        hand_over = false;
      } else {
        close_last();
        ContentBlockData b;
        b.id = text_block_id(invocation_id, ms);
        b.type = std::string(block_type::kText);
        b.content = c.content;
        b.timestamp = ms;
        blocks.push_back(std::move(b));
      }
      break;
    case ChunkKind::Thinking:
      if (!blocks.empty() && blocks.back().type == block_type::kThinking &&
          blocks.back().status == block_status::kStreaming) {
        auto& b = blocks.back();
        b.content += c.content;
        if (c.done) {
          b.status = std::string(block_status::kSuccess);
          b.done = true;
        }
        s->last_block_unsaved = true;
        hand_over = false;
      } else if (!c.content.empty() || !c.done) {
        close_last();
        ContentBlockData b;
        b.id = thinking_block_id(invocation_id, ms);
        b.type = std::string(block_type::kThinking);
        b.content = c.content;
        b.timestamp = ms;
        b.status = std::string(c.done ? block_status::kSuccess : block_status::kStreaming);
        b.done = c.done;
        blocks.push_back(std::move(b));
      }
      break;
    case ChunkKind::ToolUse: {
      close_last();
      ContentBlockData b;
      b.id = "tool-" + c.tool_id;
      b.type = std::string(block_type::kToolUse);
      b.status = std::string(block_status::kStreaming);
      b.tool_name = c.tool_name;
      b.tool_id = c.tool_id;
      b.input = c.tool_input;
      b.timestamp = ms;
      b.started_at = ms;
      blocks.push_back(std::move(b));
      break;
    }
    case ChunkKind::Question: {
      close_last();
      const auto& config = *run.config();
      const std::string block_id = "question-" + c.tool_id;
      ContentBlockData q;
      q.id = block_id;
      q.type = std::string(block_type::kQuestion);
      q.status = std::string(block_status::kWaitingUserInput);
      q.tool_name = c.tool_name;
      q.tool_id = c.tool_id;
      q.input = c.tool_input;
      q.questions = c.questions;
      q.invocation_id = invocation_id.to_string();
      q.agent_id = config.id.to_string();
      q.agent_name = config.name;
      q.timestamp = ms;
      q.started_at = ms;
      auto found = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.id == block_id; });
      if (found == blocks.end()) {
        log_.info("添加新的 question block",
                  {log::str("blockId", block_id), log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())),
                   log::str("agentId", q.agent_id), log::str("agentName", q.agent_name)});
        blocks.push_back(std::move(q));
      } else {
        q.agent_id = found->agent_id;
        q.agent_name = found->agent_name;
        q.started_at = found->started_at;
        log_.info("更新已存在的 question block",
                  {log::str("blockId", block_id), log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())),
                   log::str("agentName", q.agent_name)});
        *found = std::move(q);
        if (&*found != &blocks.back()) earlier_changed = &*found;
      }
      s->waiting_for_user_input = true;
      s->pending_question_id = c.tool_id;
      s->last_question_tool_id = c.tool_id;
      if (deps_.human_task_enabled && deps_.human_task_svc != nullptr) {
        std::string reason(kDefaultWaitReason);
        if (!c.questions.empty() && !c.questions.front().question.empty()) {
          reason = cut_with_ellipsis(c.questions.front().question, kWaitReasonBytes);
        }
        fx.human_task_reason = std::move(reason);
      }
      break;
    }
    case ChunkKind::ToolResult: {
      const bool answers_question = !s->last_question_tool_id.empty() && s->last_question_tool_id == c.tool_id;
      const auto is_question = [&](const ContentBlockData& b) {
        return b.type == block_type::kQuestion && b.tool_id == c.tool_id;
      };
      if (answers_question && c.is_error) {
        // The tool refused to wait for the answer (its stdin is closed): the
        // run stops and the question waits for the user.
        s->waiting_for_user_input = true;
        s->pending_question_id = c.tool_id;
        if (std::any_of(blocks.rbegin(), blocks.rend(), is_question)) {
          log_.info("AskUserQuestion tool_result 收到（拒绝），设置 WaitingForUserInput=true，广播 question_ready 事件",
                    {log::str("invocationID", invocation_id.to_string()), log::str("toolCallID", c.tool_id),
                     log::str("content", c.content)});
          if (deps_.events != nullptr) {
            log_.info("broadcastQuestionReadyEvent called",
                      {log::str("threadId", run.thread_id().to_string()),
                       log::str("invocationId", invocation_id.to_string()), log::str("toolCallId", c.tool_id)});
            fx.question_ready = true;
            if (auto first = std::find_if(blocks.begin(), blocks.end(), is_question); first != blocks.end()) {
              fx.question_block = *first;
            }
          }
          fx.cancel_run = true;
        }
      } else {
        auto t = std::find_if(blocks.rbegin(), blocks.rend(), [&](const auto& b) {
          return b.type == block_type::kToolUse && b.tool_id == c.tool_id;
        });
        if (t != blocks.rend()) {
          t->output = c.content;
          t->is_error = c.is_error;
          t->status = std::string(block_status::kSuccess);
          t->completed_at = ms;
          if (t != blocks.rbegin()) earlier_changed = &*t;
        }
      }
      break;
    }
    case ChunkKind::Usage:
    case ChunkKind::Status:
    case ChunkKind::Error:
    case ChunkKind::Other:
      break;
  }

  if (hand_over && !blocks.empty()) {
    // An earlier block this chunk changed (a completed tool call, a question
    // rebuilt in place) is handed over too, so its row does not keep an old
    // state.
    if (earlier_changed != nullptr) hand_block(run, *earlier_changed);
    hand_block(run, blocks.back());
    s->last_block_unsaved = false;
  }
}

void ExecutionService::track_tools(const RunPtr& run, const Chunk& c, ChunkKind kind) {
  if (kind != ChunkKind::ToolUse && kind != ChunkKind::ToolResult) return;
  auto s = run->lock();
  if (s->detached) return;
  if (kind == ChunkKind::ToolUse) {
    ++s->active_tool_count;
    log_.info("工具调用开始", {log::str("toolName", c.tool_name), log::i64("activeToolCount", s->active_tool_count)});
    if (s->active_tool_count == 1 && !s->heartbeat_cancel) start_heartbeat(*s, run, c.tool_name);
    return;
  }
  if (s->active_tool_count > 0) {
    --s->active_tool_count;
    log_.info("工具调用完成", {log::str("toolName", c.tool_name), log::i64("activeToolCount", s->active_tool_count)});
  }
  if (s->active_tool_count == 0 && s->heartbeat_cancel) {
    s->heartbeat_cancel();
    s->heartbeat_cancel = nullptr;
    log_.info("所有工具调用完成，停止心跳");
  }
}

}  // namespace orbana::agent
