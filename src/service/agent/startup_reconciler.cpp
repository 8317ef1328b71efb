#include "service/agent/startup_reconciler.h"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <iterator>

#include "base/json.h"
#include "model/enums.h"
#include "service/agent/content_block.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

bool is_process_alive(std::string_view process_id) {
  std::int64_t pid = 0;
  const auto* end = process_id.data() + process_id.size();
  const auto [p, ec] = std::from_chars(process_id.data(), end, pid);
  if (ec != std::errc() || p != end || pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::vector<KeptReply> StartupReconciler::reconcile(const ContextPtr& ctx) {
  log_.info("StartupReconciler: starting reconciliation");
  std::vector<KeptReply> kept;
  if (child_ledger_ != nullptr) {
    // Before the records: no tool of a run marked below is left editing its
    // project folder.
    const auto sweep = child_ledger_->kill_leftovers();
    if (sweep.groups > 0) {
      log_.info("StartupReconciler: killed leftover agent processes",
                {log::i64("groups", static_cast<std::int64_t>(sweep.groups)),
                 log::i64("processes", static_cast<std::int64_t>(sweep.processes))});
    }
  }
  if (kept_.spill != nullptr && kept_.writer != nullptr) {
    const auto completed = [&kept](const StoredEnding& e) {
      if (e.inv.status == model::InvocationStatus::Completed && e.reply) {
        kept.push_back({e.inv.thread_id, e.inv.agent_config_id, e.inv.output});
      }
    };
    if (const int stored = kept_.spill->apply(*kept_.writer, ctx, log_, completed); stored > 0) {
      log_.info("StartupReconciler: stored the run endings kept at the last stop", {log::i64("count", stored)});
    }
  }
  auto running = invocation_repo_.find_by_status(ctx, model::InvocationStatus::Running);
  if (!running) {
    log_.error("StartupReconciler: failed to find running invocations", {log::err(running.error())});
    return kept;
  }
  auto pending = invocation_repo_.find_by_status(ctx, model::InvocationStatus::Pending);
  if (!pending) {
    log_.error("StartupReconciler: failed to find pending invocations", {log::err(pending.error())});
  } else {
    if (!pending->empty()) {
      log_.info("StartupReconciler: found pending invocations",
                {log::i64("count", static_cast<std::int64_t>(pending->size()))});
    }
    running->insert(running->end(), std::make_move_iterator(pending->begin()),
                    std::make_move_iterator(pending->end()));
  }
  if (running->empty()) {
    log_.info("StartupReconciler: no running invocations found");
    return kept;
  }
  log_.info("StartupReconciler: found running invocations",
            {log::i64("count", static_cast<std::int64_t>(running->size()))});
  std::int64_t interrupted = 0;
  for (auto& inv : *running) {
    const std::string id = inv.id.to_string();
    const std::string pid = inv.process_id.value_or("");
    if (!pid.empty()) {
      if (is_process_alive(pid)) {
        log_.info("StartupReconciler: invocation process still alive",
                  {log::str("invocationID", id), log::str("processID", pid)});
        continue;
      }
      log_.info("StartupReconciler: marking orphan invocation as interrupted",
                {log::str("invocationID", id), log::str("processID", pid)});
      inv.output = std::string(kOrphanOutput);
    } else {
      log_.info("StartupReconciler: marking invocation without process_id as interrupted", {log::str("invocationID", id)});
      inv.output = std::string(kNoProcessOutput);
    }
    inv.status = model::InvocationStatus::Interrupted;
    inv.completed_at = clock_.now();
    if (auto s = invocation_repo_.update(ctx, inv); !s) {
      log_.error("StartupReconciler: failed to update invocation status",
                 {log::err(s.error()), log::str("invocationID", id)});
      continue;
    }
    ++interrupted;
    keep_streamed_reply(ctx, inv);
  }
  log_.info("StartupReconciler: reconciliation complete",
            {log::i64("totalRunning", static_cast<std::int64_t>(running->size())), log::i64("interrupted", interrupted)});
  return kept;
}

void StartupReconciler::keep_streamed_reply(const ContextPtr& ctx, const model::AgentInvocation& inv) {
  if (replies_.messages == nullptr) return;
  const std::string id = inv.id.to_string();
  auto rows = content_block_repo_.find_by_invocation(ctx, inv.id);
  if (!rows) {
    log_.error("StartupReconciler: failed to read streamed blocks", {log::err(rows.error()), log::str("invocationID", id)});
    return;
  }
  std::vector<ContentBlockData> blocks;
  std::string text;
  for (const auto& row : *rows) {
    blocks.push_back(from_row(row));
    if (blocks.back().type == BlockType::Text) text += blocks.back().content;
  }
  if (text.empty()) return;
  std::string name = inv.role;
  if (replies_.configs != nullptr) {
    if (auto config = replies_.configs->find_by_id(ctx, inv.agent_config_id)) name = config->name;
  }
  model::Message m;
  m.thread_id = inv.thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = inv.agent_config_id.to_string();
  m.content = std::move(text);
  m.message_type = std::string(model::message_type::kText);
  m.metadata = dump_json(Json{{"agentName", name}, {"agentRole", inv.role}});
  m.content_blocks = dump_json(blocks_to_json(blocks));
  if (auto s = replies_.messages->create(ctx, m); !s) {
    log_.error("StartupReconciler: failed to keep the streamed reply", {log::err(s.error()), log::str("invocationID", id)});
    return;
  }
  log_.info("StartupReconciler: kept the streamed reply", {log::str("invocationID", id)});
}

}  // namespace orbana::agent
