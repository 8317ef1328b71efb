#include "service/agent/startup_reconciler.h"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "base/json.h"
#include "model/enums.h"
#include "service/agent/ending_decision.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

bool is_process_alive(std::string_view process_id) {
  std::int64_t pid = 0;
  const auto* end = process_id.data() + process_id.size();
  const auto [p, ec] = std::from_chars(process_id.data(), end, pid);
  if (ec != std::errc() || p != end || pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void StartupReconciler::kill_leftover_processes() {
  if (deps_.child_ledger == nullptr) return;
  // Before the records: no tool of a run marked later is left editing its
  // project folder.
  const auto sweep = deps_.child_ledger->kill_leftovers();
  if (sweep.groups > 0) {
    log_.info("StartupReconciler: killed leftover agent processes",
              {log::i64("groups", static_cast<std::int64_t>(sweep.groups)),
               log::i64("processes", static_cast<std::int64_t>(sweep.processes))});
  }
}

std::vector<KeptReply> StartupReconciler::reconcile(const ContextPtr& ctx) {
  kill_leftover_processes();
  return repair({.retry = [&ctx](const std::function<Status(const ContextPtr&)>& once, const Uuid&,
                                 std::string_view) { return once(ctx).has_value(); }});
}

std::vector<KeptReply> StartupReconciler::repair(const Hooks& hooks) {
  log_.info("StartupReconciler: starting reconciliation");
  std::vector<KeptReply> kept;
  if (deps_.spill != nullptr) {
    int stored = 0;
    const auto completed = [&kept, &stored](const StoredEnding& e) {
      ++stored;
      if (e.inv.status == model::InvocationStatus::Completed && e.reply) {
        kept.push_back({e.inv.thread_id, e.inv.agent_config_id, e.inv.output});
      }
    };
    const bool applied = hooks.retry(
        [&](const ContextPtr& ctx) -> Status {
          auto n = deps_.spill->apply(*deps_.writer, *deps_.invocations, ctx, log_, completed);
          if (!n) return tl::unexpected(n.error());
          return {};
        },
        Uuid::nil(), "StartupReconciler: failed to store the run endings kept at the last stop");
    if (stored > 0) {
      log_.info("StartupReconciler: stored the run endings kept at the last stop", {log::i64("count", stored)});
    }
    // A run whose kept ending is still refused must not be marked
    // interrupted over it: the rest waits for the next start.
    if (!applied) return kept;
  }
  std::vector<model::AgentInvocation> left;
  const bool listed = hooks.retry(
      [&](const ContextPtr& ctx) -> Status {
        auto running = deps_.invocations->find_by_status(ctx, model::InvocationStatus::Running);
        if (!running) return tl::unexpected(running.error());
        auto pending = deps_.invocations->find_by_status(ctx, model::InvocationStatus::Pending);
        if (!pending) return tl::unexpected(pending.error());
        if (!pending->empty()) {
          log_.info("StartupReconciler: found pending invocations",
                    {log::i64("count", static_cast<std::int64_t>(pending->size()))});
        }
        running->insert(running->end(), std::make_move_iterator(pending->begin()),
                        std::make_move_iterator(pending->end()));
        left = std::move(*running);
        return {};
      },
      Uuid::nil(), "StartupReconciler: failed to find running invocations");
  if (!listed) return kept;
  if (hooks.own) std::erase_if(left, [&](const model::AgentInvocation& inv) { return hooks.own(inv.id); });
  if (left.empty()) {
    log_.info("StartupReconciler: no running invocations found");
    return kept;
  }
  log_.info("StartupReconciler: found running invocations",
            {log::i64("count", static_cast<std::int64_t>(left.size()))});
  std::int64_t interrupted = 0;
  for (auto& inv : left) {
    const std::string id = inv.id.to_string();
    const std::string pid = inv.process_id.value_or("");
    if (!pid.empty() && is_process_alive(pid)) {
      log_.info("StartupReconciler: invocation process still alive",
                {log::str("invocationID", id), log::str("processID", pid)});
      continue;
    }
    if (!interrupt(hooks, inv)) break;
    ++interrupted;
  }
  log_.info("StartupReconciler: reconciliation complete",
            {log::i64("totalRunning", static_cast<std::int64_t>(left.size())), log::i64("interrupted", interrupted)});
  return kept;
}

bool StartupReconciler::interrupt(const Hooks& hooks, model::AgentInvocation& inv) {
  const std::string id = inv.id.to_string();
  const std::string pid = inv.process_id.value_or("");
  EndingFacts facts{.end = RunEnd::CutOff};
  if (!pid.empty()) {
    log_.info("StartupReconciler: marking orphan invocation as interrupted",
              {log::str("invocationID", id), log::str("processID", pid)});
    facts.error = std::string(kOrphanOutput);
  } else {
    log_.info("StartupReconciler: marking invocation without process_id as interrupted", {log::str("invocationID", id)});
    facts.error = std::string(kNoProcessOutput);
  }
  std::optional<StoredEnding> ending;
  std::vector<ContentBlockData> blocks;
  bool written = false;
  const bool done = hooks.retry(
      [&](const ContextPtr& ctx) -> Status {
        auto rows = deps_.blocks->find_by_invocation(ctx, inv.id);
        if (!rows) return tl::unexpected(rows.error());
        EndingFacts f = facts;
        for (const auto& row : *rows) f.blocks.push_back(from_row(row));
        EndingDecision d = decide_ending(std::move(f));
        ending.emplace(StoredEnding{inv, std::nullopt, {}});
        ending->inv.status = d.status;
        ending->inv.output = std::move(d.output).take(d.blocks);
        ending->inv.completed_at = clock_.now();
        if (d.reply) ending->reply = kept_reply(ctx, inv, d.reply->text(d.blocks), d.blocks);
        auto w = deps_.writer->store_ending(ctx, ending->inv, EndingDecision::kActive,
                                            ending->reply ? &*ending->reply : nullptr, {});
        if (!w) return tl::unexpected(w.error());
        written = *w;
        blocks = std::move(d.blocks);
        return {};
      },
      inv.id, "StartupReconciler: failed to update invocation status");
  if (!done) return false;
  if (!written) {
    log_.info("StartupReconciler: invocation ended meanwhile", {log::str("invocationID", id)});
    return true;
  }
  if (ending->reply) log_.info("StartupReconciler: kept the streamed reply", {log::str("invocationID", id)});
  if (hooks.repaired) hooks.repaired(*ending, blocks);
  return true;
}

model::Message StartupReconciler::kept_reply(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                             std::string text, const std::vector<ContentBlockData>& blocks) const {
  std::string name = inv.role;
  if (deps_.configs != nullptr) {
    if (auto config = deps_.configs->find_by_id(ctx, inv.agent_config_id)) name = config->name;
  }
  model::Message m;
  m.thread_id = inv.thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = inv.agent_config_id.to_string();
  m.content = std::move(text);
  m.message_type = std::string(model::message_type::kText);
  m.metadata = dump_json(Json{{"agentName", name}, {"agentRole", inv.role}});
  m.content_blocks = blocks_json_text(blocks);
  return m;
}

}  // namespace orbana::agent
