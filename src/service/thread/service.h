#pragma once
// The conversation threads of a project. A thread is bound to its team (a
// workflow template) when it is made; only update changes that afterwards.

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "events/routing_changes.h"
#include "model/thread.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::thread {

class Service {
 public:
  // A thread's new team is told to `routing` (may be null; must outlive the
  // service), for the pages that say where a message goes.
  Service(const repo::ThreadRepository& repo, const repo::ProjectRepository& project_repo,
          const repo::WorkflowTemplateRepository& workflow_repo, events::RoutingChanges* routing = nullptr)
      : repo_(repo), project_repo_(project_repo), workflow_repo_(workflow_repo), routing_(routing) {}

  // The team, first rule that applies, without falling back to a later one:
  // the override ("指定的工作流团队不存在" when it has no template), else the
  // project's binding ("项目绑定的工作流不存在，请重新配置"), else the default
  // template ("请先在项目设置中绑定工作流，或设置系统默认工作流"); those three
  // are Invalid. A missing project or thread is NotFound, in this class's
  // operations alone.
  Result<model::Thread> create(const ContextPtr& ctx, const Uuid& project_id, std::string_view name,
                               const std::optional<Uuid>& workflow_template_id) const;
  // Any text, stored as given: callers file threads under statuses of
  // their own.
  Status update_status(const ContextPtr& ctx, const Uuid& id, std::string_view status) const;
  // An empty agent clears the current agent.
  Status set_phase(const ContextPtr& ctx, const Uuid& id, std::string_view phase, std::string_view agent) const;
  // Rebinds the thread to the given template (checked: Invalid when it does
  // not exist), or unbinds it.
  Result<model::Thread> update(const ContextPtr& ctx, const Uuid& id,
                               const std::optional<Uuid>& workflow_template_id) const;
  Result<model::Thread> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Newest first.
  Result<std::vector<model::Thread>> get_by_project_id(const ContextPtr& ctx, const Uuid& project_id) const;

 private:
  const repo::ThreadRepository& repo_;
  const repo::ProjectRepository& project_repo_;
  const repo::WorkflowTemplateRepository& workflow_repo_;
  events::RoutingChanges* const routing_;
};

}  // namespace orbana::thread
