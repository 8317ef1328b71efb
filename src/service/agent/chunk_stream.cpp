// The chunk path of the execution engine: content blocks, real-time events,
// questions, the tool heartbeat and the chunk listeners.

#include <algorithm>
#include <exception>
#include <utility>

#include "service/agent/execution_service.h"
#include "service/agent/session_log.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kDefaultWaitReason = "Agent 等待您的输入";
constexpr std::size_t kWaitReasonBytes = 100;

Json usage_json_all_keys(const TokenUsage& u) {
  Json j = Json::object();
  j["inputTokens"] = u.input_tokens;
  j["outputTokens"] = u.output_tokens;
  j["cacheReadTokens"] = u.cache_read_tokens;
  j["cacheCreationTokens"] = u.cache_creation_tokens;
  j["costUsd"] = u.cost_usd;
  j["durationMs"] = u.duration_ms;
  j["durationApiMs"] = u.duration_api_ms;
  j["numTurns"] = u.num_turns;
  return j;
}

Json questions_json(const std::vector<QuestionItem>& qs) {
  if (qs.empty()) return Json();
  Json arr = Json::array();
  for (const auto& q : qs) arr.push_back(to_json(q));
  return arr;
}

Json chunk_payload(const Uuid& invocation_id, const Chunk& c, const std::string& agent_id,
                   const std::string& agent_name) {
  Json p = Json::object();
  p["invocationId"] = invocation_id.to_string();
  p["chunk"] = c.content;
  p["chunkType"] = c.type;
  p["agentId"] = agent_id;
  p["agentName"] = agent_name;
  if (c.type == kChunkThinking && c.done) p["done"] = true;
  const bool call = c.type == kChunkToolUse || c.type == kChunkQuestion;
  if (call) p["toolName"] = c.tool_name;
  if (call || c.type == kChunkToolResult) p["toolId"] = c.tool_id;
  if (call && c.tool_input) p["toolInput"] = *c.tool_input;
  if (c.type == kChunkToolResult) {
    p["toolOutput"] = c.content;
    p["isError"] = c.is_error;
  }
  if (c.type == kChunkQuestion) p["questions"] = questions_json(c.questions);
  return p;
}

}  // namespace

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
  listener_lanes_.submit(invocation_id.to_string(), [listeners = std::move(listeners), thread_id, invocation_id,
                                                     chunk, agent_id, agent_name] {
    for (const auto& l : listeners) {
      try {
        (*l)(thread_id, invocation_id, chunk, agent_id, agent_name);
      } catch (const std::exception& e) {
        log_error("chunk listener panic recovered", {log::str("panic", e.what())});
      } catch (...) {
        log_error("chunk listener panic recovered", {log::str("panic", "unknown exception")});
      }
    }
  });
}

void ExecutionService::broadcast_status(const Uuid& thread_id, const Uuid& invocation_id, std::string_view status,
                                        std::string_view role, std::string_view agent_name, std::string_view agent_id,
                                        std::string_view input) {
  log_info("broadcastStatus called", {log::str("threadId", thread_id.to_string()),
                                      log::str("invocationId", invocation_id.to_string()), log::str("status", status)});
  if (deps_.hub == nullptr) return;
  Json p = Json::object();
  p["invocationId"] = invocation_id.to_string();
  p["status"] = status;
  p["role"] = role;
  p["agentName"] = agent_name;
  p["agentId"] = agent_id;
  if (status == "started" && !input.empty()) p["input"] = input;
  if (status == "failed" && !input.empty()) p["errorDetails"] = input;
  send(thread_id, "agent_status", std::move(p));
}

void ExecutionService::hand_block(const RunningAgent& r, const ContentBlockData& block) {
  if (!buffer_.enabled()) return;
  buffer_.add(to_row(block, r.invocation_id.to_string()), r.invocation_id);
}

void ExecutionService::start_heartbeat(const std::shared_ptr<RunningAgent>& r, const Uuid& invocation_id,
                                       const std::string& tool_name) {
  log_info("工具心跳启动", {log::str("invocationID", invocation_id.to_string()), log::str("initialToolName", tool_name)});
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
  *handle = deps_.timer->schedule_every(kToolHeartbeatInterval, [this, invocation_id, handle, handle_mu] {
    std::unique_lock lock(mu_);
    auto it = running_agents_.find(invocation_id);
    if (it == running_agents_.end()) {
      lock.unlock();
      std::lock_guard l(*handle_mu);
      handle->cancel_async();
      return;
    }
    auto& entry = *it->second;
    entry.last_active_at = clock_.mono_now();
    int tools = 0;
    {
      std::lock_guard hb(entry.heartbeat_mu);
      tools = entry.active_tool_count;
    }
    log_info("工具心跳更新", {log::str("invocationID", invocation_id.to_string()), log::i64("activeToolCount", tools)});
  });
  // Called with the run's locks held: it must not wait for a tick, which
  // takes the table lock itself.
  r->heartbeat_cancel = [handle, handle_mu, invocation_id] {
    std::lock_guard l(*handle_mu);
    handle->cancel_async();
    log_info("工具心跳停止", {log::str("invocationID", invocation_id.to_string())});
  };
}

void ExecutionService::broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& c,
                                       const std::string& agent_id, const std::string& agent_name) {
  log_debug("broadcastChunk called",
            {log::str("threadId", thread_id.to_string()), log::str("chunkType", c.type), log::str("toolName", c.tool_name)});

  // Work that must not happen under the table lock (database writes, event
  // sends) but belongs before this chunk's own event.
  std::optional<Json> question_ready;
  struct TaskToCreate {
    Uuid thread_id, invocation_id, config_id;
    std::string agent_name, reason;
  };
  std::optional<TaskToCreate> human_task;

  {
    std::unique_lock lock(mu_);
    auto it = running_agents_.find(invocation_id);
    if (it != running_agents_.end()) {
      std::shared_ptr<RunningAgent> r = it->second;
      r->last_active_at = clock_.mono_now();
      if (c.type == kChunkText && !c.content.empty()) {
        std::lock_guard out(r->output_mu);
        r->accumulated_output += c.content;
      }
      std::unique_lock blocks_lock(r->content_blocks_mu);
      const std::int64_t ms = now_ms();
      auto* blocks = &r->accumulated_content_blocks;

      // A chunk of another kind ends a streaming thinking section.
      if (c.type != kChunkThinking) {
        for (auto b = blocks->rbegin(); b != blocks->rend(); ++b) {
          if (b->type == block_type::kThinking && b->status == block_status::kStreaming) {
            b->status = std::string(block_status::kSuccess);
            b->done = true;
            log_info("Auto-closed streaming thinking block",
                     {log::i64("blockIndex", static_cast<std::int64_t>(blocks->rend() - b - 1))});
            blocks_lock.unlock();
            lock.unlock();
            Chunk closing;
            closing.type = std::string(kChunkThinking);
            closing.done = true;
            broadcast_chunk(thread_id, invocation_id, closing, agent_id, agent_name);
            lock.lock();
            it = running_agents_.find(invocation_id);
            if (it == running_agents_.end()) return;  // the run ended meanwhile: this chunk is dropped
            r = it->second;
            blocks_lock = std::unique_lock(r->content_blocks_mu);
            blocks = &r->accumulated_content_blocks;
            break;
          }
        }
      }

      bool hand_over = true;
      bool cancel_run = false;
      const ContentBlockData* earlier_changed = nullptr;  // a block this chunk changed that is not the last
      if (c.type == kChunkText) {
        if (!blocks->empty() && blocks->back().type == block_type::kText) {
          blocks->back().content += c.content;
          r->last_block_unsaved = true;
          hand_over = false;
        } else {
          if (r->last_block_unsaved && !blocks->empty()) hand_block(*r, blocks->back());
          ContentBlockData b;
          b.id = text_block_id(invocation_id, ms);
          b.type = std::string(block_type::kText);
          b.content = c.content;
          b.timestamp = ms;
          blocks->push_back(std::move(b));
        }
      } else if (c.type == kChunkThinking) {
        if (!blocks->empty() && blocks->back().type == block_type::kThinking &&
            blocks->back().status == block_status::kStreaming) {
          auto& b = blocks->back();
          b.content += c.content;
          if (c.done) {
            b.status = std::string(block_status::kSuccess);
            b.done = true;
          }
          r->last_block_unsaved = true;
          hand_over = false;
        } else if (!c.content.empty() || !c.done) {
          if (r->last_block_unsaved && !blocks->empty()) hand_block(*r, blocks->back());
          ContentBlockData b;
          b.id = thinking_block_id(invocation_id, ms);
          b.type = std::string(block_type::kThinking);
          b.content = c.content;
          b.timestamp = ms;
          b.status = std::string(c.done ? block_status::kSuccess : block_status::kStreaming);
          b.done = c.done;
          blocks->push_back(std::move(b));
        }
      } else if (c.type == kChunkToolUse) {
        if (r->last_block_unsaved && !blocks->empty()) hand_block(*r, blocks->back());
        ContentBlockData b;
        b.id = "tool-" + c.tool_id;
        b.type = std::string(block_type::kToolUse);
        b.status = std::string(block_status::kStreaming);
        b.tool_name = c.tool_name;
        b.tool_id = c.tool_id;
        b.input = c.tool_input;
        b.timestamp = ms;
        b.started_at = ms;
        blocks->push_back(std::move(b));
      } else if (c.type == kChunkQuestion) {
        if (r->last_block_unsaved && !blocks->empty()) hand_block(*r, blocks->back());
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
        q.agent_id = r->agent_config->id.to_string();
        q.agent_name = r->agent_config->name;
        q.timestamp = ms;
        q.started_at = ms;
        auto found = std::find_if(blocks->begin(), blocks->end(), [&](const auto& b) { return b.id == block_id; });
        if (found == blocks->end()) {
          log_info("添加新的 question block",
                   {log::str("blockId", block_id), log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())),
                    log::str("agentId", q.agent_id), log::str("agentName", q.agent_name)});
          blocks->push_back(std::move(q));
        } else {
          q.agent_id = found->agent_id;
          q.agent_name = found->agent_name;
          q.started_at = found->started_at;
          log_info("更新已存在的 question block",
                   {log::str("blockId", block_id), log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())),
                    log::str("agentName", q.agent_name)});
          *found = std::move(q);
          if (&*found != &blocks->back()) earlier_changed = &*found;
        }
        r->waiting_for_user_input = true;
        r->pending_question_id = c.tool_id;
        r->last_question_tool_id = c.tool_id;
        if (deps_.human_task_enabled && deps_.human_task_svc != nullptr) {
          std::string reason(kDefaultWaitReason);
          if (!c.questions.empty() && !c.questions.front().question.empty()) {
            reason = cut_with_ellipsis(c.questions.front().question, kWaitReasonBytes);
          }
          human_task = TaskToCreate{r->thread_id, invocation_id, r->agent_config->id, r->agent_config->name,
                                    std::move(reason)};
        }
      } else if (c.type == kChunkToolResult) {
        const bool answers_question = !r->last_question_tool_id.empty() && r->last_question_tool_id == c.tool_id;
        if (answers_question && c.is_error) {
          r->waiting_for_user_input = true;
          r->pending_question_id = c.tool_id;
          auto q = std::find_if(blocks->rbegin(), blocks->rend(), [&](const auto& b) {
            return b.type == block_type::kQuestion && b.tool_id == c.tool_id;
          });
          if (q != blocks->rend()) {
            log_info("AskUserQuestion tool_result 收到（拒绝），设置 WaitingForUserInput=true，广播 question_ready 事件",
                     {log::str("invocationID", invocation_id.to_string()), log::str("toolCallID", c.tool_id),
                      log::str("content", c.content)});
            if (deps_.hub != nullptr) {
              log_info("broadcastQuestionReadyEvent called",
                       {log::str("threadId", r->thread_id.to_string()),
                        log::str("invocationId", invocation_id.to_string()), log::str("toolCallId", c.tool_id)});
              Json p = Json::object();
              p["invocationId"] = invocation_id.to_string();
              p["toolCallId"] = c.tool_id;
              p["status"] = "question_ready";
              p["message"] = "AskUserQuestion was rejected due to stdin closed, waiting for user input";
              auto first = std::find_if(blocks->begin(), blocks->end(), [&](const auto& b) {
                return b.type == block_type::kQuestion && b.tool_id == c.tool_id;
              });
              if (first != blocks->end()) {
                p["questions"] = questions_json(first->questions);
                p["toolName"] = first->tool_name;
              }
              question_ready = std::move(p);
            }
            cancel_run = true;
          }
        } else {
          auto t = std::find_if(blocks->rbegin(), blocks->rend(), [&](const auto& b) {
            return b.type == block_type::kToolUse && b.tool_id == c.tool_id;
          });
          if (t != blocks->rend()) {
            t->output = c.content;
            t->is_error = c.is_error;
            t->status = std::string(block_status::kSuccess);
            t->completed_at = ms;
            if (t != blocks->rbegin()) earlier_changed = &*t;
          }
        }
      }

      if (hand_over && !blocks->empty()) {
        // An earlier block this chunk changed (a completed tool call, a
        // question rebuilt in place) is handed over too, so its row does not
        // keep an old state.
        if (earlier_changed != nullptr) hand_block(*r, *earlier_changed);
        hand_block(*r, blocks->back());
        r->last_block_unsaved = false;
      }
      blocks_lock.unlock();
      if (cancel_run && r->cancel_func) {
        log_info("Canceling CLI process after releasing locks",
                 {log::str("invocationID", invocation_id.to_string()),
                  log::str("reason", "AskUserQuestion rejected, waiting for user input")});
        r->cancel_func();
      }

      {
        std::lock_guard hb(r->heartbeat_mu);
        if (c.type == kChunkToolUse) {
          ++r->active_tool_count;
          log_info("工具调用开始", {log::str("toolName", c.tool_name), log::i64("activeToolCount", r->active_tool_count)});
          if (r->active_tool_count == 1 && !r->heartbeat_cancel) start_heartbeat(r, invocation_id, c.tool_name);
        } else if (c.type == kChunkToolResult) {
          if (r->active_tool_count > 0) {
            --r->active_tool_count;
            log_info("工具调用完成", {log::str("toolName", c.tool_name), log::i64("activeToolCount", r->active_tool_count)});
          }
          if (r->active_tool_count == 0 && r->heartbeat_cancel) {
            r->heartbeat_cancel();
            r->heartbeat_cancel = nullptr;
            log_info("所有工具调用完成，停止心跳");
          }
        }
      }
    }
  }

  if (question_ready) send(thread_id, "question_ready", std::move(*question_ready));
  if (human_task) {
    auto task = deps_.human_task_svc->create_task_from_waiting(background(), human_task->thread_id,
                                                               human_task->invocation_id, human_task->config_id,
                                                               human_task->agent_name, human_task->reason);
    if (!task) {
      log_error("创建待办任务失败", {log::err(task.error())});
    } else {
      log_info("待办任务已创建", {log::str("invocationID", invocation_id.to_string()),
                                  log::str("agentName", human_task->agent_name)});
    }
  }

  if (deps_.hub == nullptr) {
    log_warn("broadcastChunk: wsHub is nil!");
    return;
  }
  if (c.type == kChunkUsage && c.usage) {
    send(thread_id, "usage_update",
         Json{{"invocationId", invocation_id.to_string()}, {"usage", usage_json_all_keys(*c.usage)}});
  } else {
    send(thread_id, "agent_output_chunk", chunk_payload(invocation_id, c, agent_id, agent_name));
  }
  notify_chunk_listeners(thread_id, invocation_id, c, agent_id, agent_name);
}

}  // namespace orbana::agent
