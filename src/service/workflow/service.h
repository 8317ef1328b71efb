#pragma once
// Workflow templates: the teams of agent roles, the transitions between
// them and the other teams they may hand work to. Exactly one template is
// the default; templates that come with the installation cannot be deleted.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "events/routing_changes.h"
#include "model/workflow_template.h"
#include "repo/workflow_template_repository.h"

namespace orbana::workflow {

// A list left out of the request is stored as the JSON null, an empty one
// as [].
struct CreateWorkflowTemplateRequest {
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> agent_ids{};
  std::optional<std::vector<model::Transition>> transitions{};
  std::optional<std::vector<std::string>> checkpoints{};
  std::string estimated_time{};
  std::string based_on{};  // accepted, not used
};

// Empty texts and absent (or null) lists change nothing; an empty list
// empties the stored one.
struct UpdateWorkflowTemplateRequest {
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> agent_ids{};
  std::optional<std::vector<model::Transition>> transitions{};
  std::optional<std::vector<std::string>> checkpoints{};
  std::string estimated_time{};
  std::optional<std::vector<std::string>> routable_teams{};
};

class Service {
 public:
  // Every stored change is told to `routing` (may be null; must outlive the
  // service), for the pages that say where a message goes.
  explicit Service(const repo::WorkflowTemplateRepository& repo, events::RoutingChanges* routing = nullptr)
      : repo_(repo), routing_(routing) {}

  Result<model::WorkflowTemplate> create(const ContextPtr& ctx, const CreateWorkflowTemplateRequest& req) const;
  Result<model::WorkflowTemplate> update(const ContextPtr& ctx, const Uuid& id,
                                         const UpdateWorkflowTemplateRequest& req) const;
  // Refused (Conflict) for the default template ("该工作流是系统默认工作流，请
  // 先设置其他工作流为默认"), for one bound to projects ("该工作流已被 N 个项目
  // 绑定，无法删除") and for one that threads name as their team ("该工作流正被
  // N 个线程使用，无法删除"); refused for a system template ("cannot delete
  // system template or template not found").
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // The template, read again after the switch.
  Result<model::WorkflowTemplate> set_default(const ContextPtr& ctx, const Uuid& id) const;
  // The listed agent role ids that parse as ids, in order.
  Result<std::vector<Uuid>> get_agent_ids(const ContextPtr& ctx, const Uuid& id) const;
  Result<model::WorkflowTemplate> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Newest first.
  Result<std::vector<model::WorkflowTemplate>> list(const ContextPtr& ctx) const;
  // list's ids in its order, and the templates of some of them in the
  // order asked: the list read a page at a time.
  Result<std::vector<Uuid>> list_ids(const ContextPtr& ctx) const { return repo_.list_ids(ctx); }
  Result<std::vector<model::WorkflowTemplate>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const {
    return repo_.find_by_ids(ctx, ids);
  }

 private:
  // The refusal of a template that projects or threads still name.
  Status refuse_if_used(const ContextPtr& ctx, const model::WorkflowTemplate& t) const;
  void changed() const {
    if (routing_ != nullptr) routing_->changed();
  }

  const repo::WorkflowTemplateRepository& repo_;
  events::RoutingChanges* const routing_;
};

}  // namespace orbana::workflow
