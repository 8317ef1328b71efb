/*
 * Gathers a thread, its project, its workflow template and the template's agents into one snapshot
 * and keeps the latest per thread in a map. A young enough entry is answered from the map;
 * otherwise the repositories are read in turn, each step needing what the one before found. The
 * map changes only after every read has succeeded, so a failed load leaves the earlier entry in
 * place.
 */
#include "service/agent/thread_context.h"

#include <mutex>
#include <utility>

#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/config_service.h"

namespace orbana::agent {

ThreadContextCache::ThreadContextCache(Deps deps, Clock& clock, log::Logger& logger)
    : deps_(deps), clock_(clock), log_(logger) {}

Result<ThreadContextPtr> ThreadContextCache::get(const ContextPtr& ctx, const Uuid& thread_id) {
  if (ThreadContextPtr tc = cached(thread_id); tc && clock_.mono_now() - tc->loaded_at < kThreadContextTtl) return tc;
  return load(ctx, thread_id, "failed to find thread");
}

ThreadContextPtr ThreadContextCache::cached(const Uuid& thread_id) const {
  // Copying the pointer under the shared lock keeps the snapshot alive for the caller even if a
  // load replaces the entry right after.
  std::shared_lock lock(mu_);
  const auto it = contexts_.find(thread_id);
  return it == contexts_.end() ? nullptr : it->second;
}

Result<ThreadContextPtr> ThreadContextCache::load(const ContextPtr& ctx, const Uuid& thread_id,
                                                  std::string_view thread_error) {
  auto tc = std::make_shared<ThreadContext>();
  // Stamped before the reads, so age counts from the oldest data: a load that takes 2 s leaves 298
  // s of the 300.
  tc->loaded_at = clock_.mono_now();

  auto thread = deps_.thread_repo->find_by_id(ctx, thread_id);
  if (!thread) return fail_wrap(thread_error, thread.error());
  tc->thread = std::move(*thread);

  // What is not there is left out (a thread without a project, a team or
  // agent since deleted); a store that cannot say fails the load, so no
  // run starts in the wrong folder or with another agent.
  if (deps_.project_repo != nullptr) {
    auto p = deps_.project_repo->get_by_thread_id(ctx, thread_id);
    if (p) {
      tc->project = std::move(*p);
    } else if (!is_not_found(p.error())) {
      return tl::unexpected(p.error());
    }
  }

  // Must follow the project read, because the project's template wins over the thread's own.
  const std::optional<Uuid> template_id = tc->template_id();
  if (template_id && deps_.workflow_repo != nullptr) {
    auto tmpl = deps_.workflow_repo->find_by_id(ctx, *template_id);
    if (tmpl) {
      // Both lists are parsed before the template is moved away below; one that does not parse
      // stays empty and does not fail the load.
      if (auto ids = model::parse_id_list(tmpl->agent_ids)) tc->workflow_agent_ids = std::move(*ids);
      if (auto transitions = model::parse_transitions(tmpl->transitions)) tc->transitions = std::move(*transitions);
      tc->workflow_template = std::move(*tmpl);
    } else if (!is_not_found(tmpl.error())) {
      return tl::unexpected(tmpl.error());
    }
  }

  for (const auto& text : tc->workflow_agent_ids) {
    auto id = Uuid::parse(text);
    if (!id) continue;
    auto c = deps_.config_svc->get_by_id(ctx, *id);
    if (!c && !is_not_found(c.error())) return tl::unexpected(c.error());
    // A lookup may succeed with a null config, which is skipped like an id that does not parse, so
    // this list can be shorter than workflow_agent_ids.
    if (c && *c) tc->allowed_agents.push_back(std::move(*c));
  }

  ThreadContextPtr done = std::move(tc);
  {
    std::unique_lock lock(mu_);
    contexts_[thread_id] = done;
  }
  log_.info("loadThreadContext: loaded",
            {log::str("threadID", thread_id.to_string()),
             log::i64("agentCount", static_cast<std::int64_t>(done->allowed_agents.size())),
             log::i64("transitionCount", static_cast<std::int64_t>(done->transitions.size()))});
  return done;
}

}  // namespace orbana::agent
