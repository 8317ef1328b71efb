// The chunk path of the execution engine: a chunk changes its run (under
// that run's lock only), then the engine does what the change asks (block
// writes, a closing thinking chunk, the tool heartbeat, "question_ready", a
// human task) and the chunk leaves as an event and goes to the chunk
// listeners.

#include <algorithm>
#include <utility>

#include "service/agent/collaborators.h"
#include "service/agent/engine_impl.h"

namespace orbana::agent {

namespace {

// Every chunk passes here: the thread id's text is only made when the line
// is written.
void log_chunk(log::Logger& log, const Uuid& thread_id, const Chunk& c) {
  if (!log.enabled(log::Level::Debug)) return;
  log.debug("broadcastChunk called",
            {log::str("threadId", thread_id.to_string()), log::str("chunkType", to_text(c.kind)),
             log::str("toolName", c.tool_name)});
}

}  // namespace

void EngineImpl::add_chunk_listener(ChunkListener listener) { listeners_.add(std::move(listener)); }

void EngineImpl::add_notice_listener(NoticeListener listener) { listeners_.add_notice(std::move(listener)); }

void EngineImpl::broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                                 const std::string& agent_id, const std::string& agent_name) {
  if (RunPtr r = runs_.find(invocation_id)) {
    on_chunk(*r, chunk, agent_id, agent_name);
    return;
  }
  log_chunk(log_, thread_id, chunk);
  announce_chunk(thread_id, invocation_id, chunk, agent_id, agent_name);
}

bool EngineImpl::on_chunk(Run& run, const Chunk& c, const std::string& agent_id, const std::string& agent_name) {
  const Uuid& thread_id = run.thread_id();
  const Uuid& invocation_id = run.invocation_id();
  log_chunk(log_, thread_id, c);

  ChunkEffects fx = run.apply(c, ChunkStamp{clock_.mono_now(), now_ms(), buffer_.enabled()});
  if (fx.dropped) return false;
  for (auto& row : fx.rows) buffer_.add(std::move(row), invocation_id);
  if (fx.grew) buffer_.grows(run.weak_from_this(), invocation_id);
  if (fx.closed_thinking) {
    Chunk closing;
    closing.kind = ChunkKind::Thinking;
    closing.done = true;
    announce_chunk(thread_id, invocation_id, closing, agent_id, agent_name);
  }
  if (fx.heartbeat_tool) heartbeats_.start(run.shared_from_this(), *fx.heartbeat_tool);
  if (fx.question_ready) {
    // The tool's closing figures normally stop the run (Run::apply); a tool
    // that goes on working instead is stopped here.
    deps_.timer->schedule_after(kRefusedQuestionGrace, [weak = std::weak_ptr<Run>(run.shared_from_this())] {
      if (RunPtr r = weak.lock()) r->cancel();
    });
  }
  if (fx.question_ready && deps_.events != nullptr) {
    log_.info("broadcastQuestionReadyEvent called",
              {log::str("threadId", thread_id.to_string()), log::str("invocationId", invocation_id.to_string()),
               log::str("toolCallId", c.tool_id)});
    deps_.events->question_ready(QuestionReadyEvent{
        .thread_id = thread_id,
        .invocation_id = invocation_id,
        .tool_call_id = c.tool_id,
        .question = fx.question_block ? &*fx.question_block : nullptr,
        .timestamp_ms = now_ms(),
    });
  }
  if (fx.wait_reason && deps_.human_task_enabled && deps_.human_task_svc != nullptr) {
    ask_person(run.shared_from_this(), std::move(*fx.wait_reason));
  }
  announce_chunk(thread_id, invocation_id, c, agent_id, agent_name);
  return fx.applied && c.kind == ChunkKind::Text;
}

void EngineImpl::ask_person(const RunPtr& run, std::string wait_reason) {
  const Uuid& id = run->invocation_id();
  {
    // A task being tried again stands for every later question of the run,
    // as a stored one does.
    std::lock_guard lock(question_retries_mu_);
    if (question_retries_.count(id) != 0) return;
  }
  if (try_question_task(*run, wait_reason, /*first=*/true)) return;
  // The store refused: the question is put to the person later, tried
  // again off the stream as a run's ending is, so the stream goes on.
  {
    std::lock_guard lock(question_retries_mu_);
    if (!question_retries_.emplace(id, false).second) return;
  }
  const bool started = threads_.start([this, run, reason = std::move(wait_reason)] {
    retry_question_task(run, reason);
    std::lock_guard lock(question_retries_mu_);
    question_retries_.erase(run->invocation_id());
  });
  if (!started) {
    std::lock_guard lock(question_retries_mu_);
    question_retries_.erase(id);
    log_.warn("Question task not retried: the engine is shutting down", {log::str("invocationID", id.to_string())});
  }
}

bool EngineImpl::try_question_task(const Run& run, std::string_view wait_reason, bool first) {
  const auto& config = *run.config();
  auto task = deps_.human_task_svc->create_task_from_waiting(ScopedContext(background(), kQuestionTaskTryLimit),
                                                             run.thread_id(), run.invocation_id(), config.id,
                                                             config.name, wait_reason);
  if (!task) {
    if (first) log_.error("创建待办任务失败", {log::err(task.error())});
    return false;
  }
  log_.info("待办任务已创建",
            {log::str("invocationID", run.invocation_id().to_string()), log::str("agentName", config.name)});
  return true;
}

void EngineImpl::retry_question_task(const RunPtr& run, const std::string& wait_reason) {
  const std::string inv_id = run->invocation_id().to_string();
  const auto until = clock_.mono_now() + deps_.ending_retry_bound;
  std::chrono::nanoseconds pause = kQuestionTaskFirstPause;
  for (std::int64_t attempt = 2;; ++attempt) {
    const auto now = clock_.mono_now();
    if (now >= until) {
      log_.error("Question task not stored, the person is not asked", {log::str("invocationID", inv_id)});
      return;
    }
    const auto wait = std::min(pause, std::chrono::nanoseconds(until - now));
    log_.warn("Question task not stored yet, retrying",
              {log::str("invocationID", inv_id), log::i64("attempt", attempt), log::dur("retryIn", wait)});
    if (!sleep_for(stop_.first, wait, clock_)) return;
    {
      // Answered in the run meanwhile: there is nothing left to ask.
      auto s = run->lock();
      if (!s->detached && !s->waiting_for_user_input) return;
    }
    if (answered_while_retried(run->invocation_id())) {
      log_.info("Question task not stored: a message answered the question", {log::str("invocationID", inv_id)});
      return;
    }
    if (try_question_task(*run, wait_reason, /*first=*/false)) {
      log_.info("Question task stored after retries", {log::str("invocationID", inv_id), log::i64("attempts", attempt)});
      // The answer may have come while the task was written, and found no
      // task to close.
      if (answered_while_retried(run->invocation_id())) {
        close_human_tasks(deps_.human_task_svc, run->invocation_id(), log_);
      }
      return;
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kQuestionTaskLongestPause);
  }
}

void EngineImpl::question_answered(const Uuid& invocation_id) {
  std::lock_guard lock(question_retries_mu_);
  if (auto it = question_retries_.find(invocation_id); it != question_retries_.end()) it->second = true;
}

bool EngineImpl::answered_while_retried(const Uuid& invocation_id) {
  std::lock_guard lock(question_retries_mu_);
  const auto it = question_retries_.find(invocation_id);
  return it != question_retries_.end() && it->second;
}

void EngineImpl::announce_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& c,
                                const std::string& agent_id, const std::string& agent_name) {
  if (deps_.events == nullptr) {
    log_.warn("broadcastChunk: wsHub is nil!");
    return;
  }
  if (c.kind == ChunkKind::Usage && c.usage) {
    deps_.events->usage_update(UsageEvent{thread_id, invocation_id, *c.usage, now_ms()});
  } else {
    deps_.events->output_chunk(ChunkEvent{thread_id, invocation_id, c, agent_id, agent_name, now_ms()});
  }
  listeners_.notify(thread_id, invocation_id, c, agent_id, agent_name);
}

}  // namespace orbana::agent
