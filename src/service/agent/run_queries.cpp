/*
 * Answers questions about runs from two sources: the live run table, and the repositories for what
 * is stored. The table hands back copied run pointers, so each list is walked after the table's
 * lock is released, and a run may end while it is being read. Block reads prefer what the live run
 * holds and turn to stored rows only when that is empty. A null repository narrows the answer; a
 * failed read is returned as an error by run_blocks, but the recovery lists come back with less in
 * them.
 */
#include "service/agent/run_queries.h"

#include <chrono>
#include <utility>

#include "base/time.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "service/agent/content_block.h"
#include "service/agent/waiting_endings.h"

namespace orbana::agent {

Json to_json(const RunningAgentState& s) {
  Json j = Json::object();
  j["invocationId"] = s.invocation_id;
  j["agentId"] = s.agent_id;
  j["agentName"] = s.agent_name;
  j["accumulatedOutput"] = s.accumulated_output;
  j["status"] = model::to_text(s.status);
  if (s.ending_waits) j["endingWaits"] = true;
  return j;
}

Json to_json(const RunningAgentInfo& i) {
  Json j = Json::object();
  j["invocationId"] = i.invocation_id.to_string();
  j["agentName"] = i.agent_name;
  j["projectName"] = i.project_name;
  j["threadTitle"] = i.thread_title;
  j["startedAt"] = format_rfc3339_nano(i.started_at);
  j["runningDurationSeconds"] = i.running_duration_seconds;
  return j;
}

std::vector<RunningAgentState> RunQueries::running_agents(const Uuid& thread_id) const {
  std::vector<RunningAgentState> out;
  for (const auto& r : runs_.of_thread(thread_id)) {
    RunningAgentState s;
    s.invocation_id = r->invocation_id().to_string();
    s.agent_id = r->config()->id.to_string();
    s.agent_name = r->config()->name;
    s.accumulated_output = r->text_so_far();
    // The status keeps its default, Running, even when the ending waits, so this flag alone tells
    // the two cases apart.
    s.ending_waits = deps_.waiting != nullptr && deps_.waiting->waits(r->invocation_id());
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Json> RunQueries::get_running_agents_for_thread(const Uuid& thread_id) {
  const auto states = running_agents(thread_id);
  // The optional holds a value either way: a JSON null here, an array below.
  if (states.empty()) return Json();
  Json arr = Json::array();
  for (const auto& s : states) arr.push_back(to_json(s));
  return arr;
}

Result<RunBlocks> RunQueries::run_blocks(const ContextPtr& ctx, const Uuid& invocation_id, std::size_t limit) const {
  if (deps_.invocation_repo == nullptr) return fail(ErrorKind::NotFound, "invocation not found");
  // The row itself is not used. The lookup is a gate: an unknown id gives an error instead of an
  // empty block list, and this holds for a live run too.
  if (auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id); !inv) return tl::unexpected(inv.error());
  RunBlocks out;
  // The run's lock lasts only for this statement, so the blocks are copied under it and the
  // database read below runs without it.
  if (RunPtr r = runs_.find(invocation_id)) out.blocks = r->lock()->shown();
  if (out.blocks.empty() && deps_.content_block_repo != nullptr) {
    auto rows = deps_.content_block_repo->find_by_invocation(ctx, invocation_id);
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& row : *rows) out.blocks.push_back(from_row(row));
  }
  // Counted before the trim, so the caller can tell that blocks were left out. With 250 blocks and
  // a limit of 100, total is 250 and the first 150 are erased.
  out.total = out.blocks.size();
  if (out.blocks.size() > limit) {
    // The size check above keeps end() - limit inside the vector. A limit of 0 erases every block
    // but leaves total as it was.
    out.blocks.erase(out.blocks.begin(), out.blocks.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return out;
}

std::vector<events::InvocationRecoveryData> RunQueries::get_running_invocations_with_content_blocks(
    const ContextPtr& ctx, const Uuid& thread_id) {
  std::vector<events::InvocationRecoveryData> out;
  for (const auto& r : runs_.of_thread(thread_id)) {
    std::vector<ContentBlockData> blocks = r->lock()->shown();
    if (blocks.empty() && deps_.content_block_repo != nullptr) {
      // A failed read is passed over, and the run is still listed with an empty block array, so
      // one bad read does not hide the other runs.
      if (auto rows = deps_.content_block_repo->find_by_invocation(ctx, r->invocation_id())) {
        for (const auto& row : *rows) blocks.push_back(from_row(row));
      }
    }
    events::InvocationRecoveryData d;
    d.invocation_id = r->invocation_id().to_string();
    d.agent_id = r->config()->id.to_string();
    d.agent_name = r->config()->name;
    d.status = std::string(model::to_text(model::InvocationStatus::Running));
    d.content_blocks = blocks_to_json(blocks);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<events::InvocationRecoveryData> RunQueries::get_recently_completed_invocations(const ContextPtr& ctx,
                                                                                      const Uuid& thread_id,
                                                                                      int minutes) {
  std::vector<events::InvocationRecoveryData> out;
  // A missing repository and a failed query both give an empty list; only the log tells them apart
  // from a thread with nothing recent.
  if (deps_.invocation_repo == nullptr) {
    log_.info("GetRecentlyCompletedInvocations: invocationRepo is nil");
    return out;
  }
  auto invs = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, minutes);
  if (!invs) {
    log_.error("GetRecentlyCompletedInvocations: failed to query", {log::err(invs.error())});
    return out;
  }
  log_.info("GetRecentlyCompletedInvocations: found invocations",
            {log::str("threadID", thread_id.to_string()), log::i64("count", static_cast<std::int64_t>(invs->size()))});
  for (const auto& inv : *invs) {
    events::InvocationRecoveryData d;
    d.invocation_id = inv.id.to_string();
    d.agent_id = inv.agent_config_id.to_string();
    // The name the run had, as its live events and its reply carry it: a
    // browser that reconnects (after a restart, say) relabels the runs it
    // shows with this. Rows stored without a name fall back to the role.
    d.agent_name = inv.agent_name.empty() ? inv.role : inv.agent_name;
    d.status = std::string(model::to_text(inv.status));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<RunningAgentInfo>> RunQueries::get_all_running_agents(const ContextPtr&) const {
  std::vector<RunningAgentInfo> out;
  // One monotonic reading serves the whole list, so the durations share one end point and a change
  // of the wall clock does not bend them. The wall time is used only for the start shown.
  const auto now = clock_.mono_now();
  for (const auto& r : runs_.all()) {
    RunningAgentInfo i;
    i.invocation_id = r->invocation_id();
    i.agent_name = r->config()->name;
    // The cached context whatever its age.
    if (ThreadContextPtr tc = contexts_.cached(r->thread_id())) {
      // A cached context may have no project, so the title can be filled while the project name
      // stays empty.
      if (tc->project) i.project_name = tc->project->name;
      i.thread_title = tc->thread.name;
    }
    i.started_at = r->started_at_wall();
    // The cast drops the fraction: 59.9 seconds gives 59, and a run under one second old gives 0.
    i.running_duration_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r->started_at()).count();
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace orbana::agent
