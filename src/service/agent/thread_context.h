#pragma once
// What a thread's runs, dispatch and routing need to know of its place: the
// thread, its project and its agent team, read together and cached per
// thread.
//
//   ThreadContextCache contexts(deps);
//   auto tc = contexts.get(ctx, thread_id);  // cached when younger than 300 s
//
// Entries are replaced, never changed: a ThreadContextPtr handed out stays
// as it was read. The cache's lock is held only to find or replace an entry,
// never across a database call.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/project.h"
#include "model/thread.h"
#include "model/workflow_template.h"
#include "service/agent/run.h"

namespace orbana::repo {
class ProjectRepository;
class ThreadRepository;
class WorkflowTemplateRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class ConfigService;

struct ThreadContext {
  model::Thread thread;
  std::optional<model::Project> project;
  std::optional<model::WorkflowTemplate> workflow_template;
  std::vector<std::string> workflow_agent_ids;
  std::vector<model::Transition> transitions;
  // The team's agent roles that exist, in the template's order.
  std::vector<ConfigPtr> allowed_agents;
  Clock::MonoTime loaded_at{};

  // The template the team comes from: the project's wins over the one the
  // thread names itself.
  std::optional<Uuid> template_id() const {
    return project && project->workflow_template_id ? project->workflow_template_id : thread.workflow_template_id;
  }
};
using ThreadContextPtr = std::shared_ptr<const ThreadContext>;

inline constexpr std::chrono::seconds kThreadContextTtl{300};

class ThreadContextCache {
 public:
  struct Deps {
    const repo::ThreadRepository* thread_repo = nullptr;            // required
    const repo::ProjectRepository* project_repo = nullptr;          // null: no projects
    const repo::WorkflowTemplateRepository* workflow_repo = nullptr;  // null: no agent teams
    ConfigService* config_svc = nullptr;                            // required
  };
  // The pointers, `clock` and `logger` must outlive the cache.
  ThreadContextCache(Deps deps, Clock& clock, log::Logger& logger);

  // The cached context of the thread when younger than kThreadContextTtl,
  // else a fresh load.
  Result<ThreadContextPtr> get(const ContextPtr& ctx, const Uuid& thread_id);
  // Reads the thread's context afresh and caches it. `thread_error`
  // prefixes the error of a failed thread read.
  Result<ThreadContextPtr> load(const ContextPtr& ctx, const Uuid& thread_id, std::string_view thread_error);
  // The cached context whatever its age; null when none is cached.
  ThreadContextPtr cached(const Uuid& thread_id) const;

 private:
  const Deps deps_;
  Clock& clock_;
  log::Logger& log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, ThreadContextPtr> contexts_;
};

}  // namespace orbana::agent
