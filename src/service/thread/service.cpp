/*
 * Creates threads and changes their status, phase and team. create settles on an existing template
 * before it writes anything. The later changes read the stored thread, set their fields and write
 * it back, so a missing thread ends them with the error of the read. Only update signals a routing
 * change.
 */
#include "service/thread/service.h"

#include <string>
#include <utility>

#include "model/enums.h"

namespace orbana::thread {

namespace {
constexpr std::string_view kOverrideMissing = "指定的工作流团队不存在";
}  // namespace

Result<model::Thread> Service::create(const ContextPtr& ctx, const Uuid& project_id, std::string_view name,
                                      const std::optional<Uuid>& workflow_template_id) const {
  // Read first, so a missing project is reported even when the override is bad too.
  auto project = project_repo_.find_by_id(ctx, project_id);
  if (!project) return tl::unexpected(project.error());

  Uuid team;
  // Any given id counts as an override, the nil one included: it is looked up, not taken as
  // "none".
  if (workflow_template_id) {
    if (!workflow_repo_.find_by_id(ctx, *workflow_template_id)) {
      return fail(ErrorKind::Invalid, std::string(kOverrideMissing));
    }
    team = *workflow_template_id;
  } else if (project->workflow_template_id) {
    // The template may have been removed since the project was bound to it, so the stored id is
    // looked up again.
    if (!workflow_repo_.find_by_id(ctx, *project->workflow_template_id)) {
      return fail(ErrorKind::Invalid, "项目绑定的工作流不存在，请重新配置");
    }
    team = *project->workflow_template_id;
  } else {
    auto def = workflow_repo_.get_default(ctx);
    if (!def) return fail(ErrorKind::Invalid, "请先在项目设置中绑定工作流，或设置系统默认工作流");
    team = def->id;
  }

  model::Thread t;
  t.id = Uuid::random();
  t.project_id = project_id;
  t.name = std::string(name);
  t.status = std::string(model::thread_status::kIdle);
  t.current_phase = std::string(model::phase::kRequirement);
  t.depth = 0;
  // The chosen id is stored in the thread itself, so a later change of the project's binding or of
  // the default does not move it.
  t.workflow_template_id = team;
  if (auto r = repo_.create(ctx, t); !r) return tl::unexpected(r.error());
  return t;
}

Status Service::update_status(const ContextPtr& ctx, const Uuid& id, std::string_view status) const {
  auto t = repo_.find_by_id(ctx, id);
  if (!t) return tl::unexpected(t.error());
  t->status = std::string(status);
  return repo_.update(ctx, *t);
}

Status Service::set_phase(const ContextPtr& ctx, const Uuid& id, std::string_view phase,
                          std::string_view agent) const {
  auto t = repo_.find_by_id(ctx, id);
  if (!t) return tl::unexpected(t.error());
  t->current_phase = std::string(phase);
  // Written together with the phase: a caller that changes only the phase must pass the current
  // agent again, or it is lost.
  t->current_agent = std::string(agent);
  return repo_.update(ctx, *t);
}

Result<model::Thread> Service::update(const ContextPtr& ctx, const Uuid& id,
                                      const std::optional<Uuid>& workflow_template_id) const {
  auto t = repo_.find_by_id(ctx, id);
  if (!t) return tl::unexpected(t.error());
  // Checked before the thread is touched, so a refused team leaves the old binding. No id skips
  // the check and unbinds.
  if (workflow_template_id && !workflow_repo_.find_by_id(ctx, *workflow_template_id)) {
    return fail(ErrorKind::Invalid, std::string(kOverrideMissing));
  }
  t->workflow_template_id = workflow_template_id;
  if (auto r = repo_.update(ctx, *t); !r) return tl::unexpected(r.error());
  // Signalled only after the write succeeded, and also when the team is the same as before.
  if (routing_ != nullptr) routing_->changed();
  return std::move(*t);
}

Result<model::Thread> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return repo_.find_by_id(ctx, id);
}

Result<std::vector<model::Thread>> Service::get_by_project_id(const ContextPtr& ctx, const Uuid& project_id) const {
  return repo_.find_by_project_id(ctx, project_id);
}

}  // namespace orbana::thread
