// The chunk path of the execution engine: a chunk changes its run (under
// that run's lock only), then the engine does what the change asks (block
// writes, a closing thinking chunk, the tool heartbeat, "question_ready", a
// human task) and the chunk leaves as an event and goes to the chunk
// listeners.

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

void EngineImpl::broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                                 const std::string& agent_id, const std::string& agent_name) {
  if (RunPtr r = runs_.find(invocation_id)) {
    on_chunk(*r, chunk, agent_id, agent_name);
    return;
  }
  log_chunk(log_, thread_id, chunk);
  announce_chunk(thread_id, invocation_id, chunk, agent_id, agent_name);
}

void EngineImpl::on_chunk(Run& run, const Chunk& c, const std::string& agent_id, const std::string& agent_name) {
  const Uuid& thread_id = run.thread_id();
  const Uuid& invocation_id = run.invocation_id();
  log_chunk(log_, thread_id, c);

  ChunkEffects fx = run.apply(c, ChunkStamp{clock_.mono_now(), now_ms(), buffer_.enabled()});
  if (fx.dropped) return;
  for (auto& row : fx.rows) buffer_.add(std::move(row), invocation_id);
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
    const auto& config = *run.config();
    auto task = deps_.human_task_svc->create_task_from_waiting(background(), thread_id, invocation_id, config.id,
                                                               config.name, *fx.wait_reason);
    if (!task) {
      log_.error("创建待办任务失败", {log::err(task.error())});
    } else {
      log_.info("待办任务已创建",
                {log::str("invocationID", invocation_id.to_string()), log::str("agentName", config.name)});
    }
  }
  announce_chunk(thread_id, invocation_id, c, agent_id, agent_name);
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
