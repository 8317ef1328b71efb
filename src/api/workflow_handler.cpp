/*
 * Maps the /workflows routes onto the workflow template service. Request bodies are read through
 * the two bindings, which need the JsonField specialisation for transitions; it stands first
 * because a template must be specialised before the use that would instantiate it. The handlers
 * read the id, then the body, call the service and reply, returning at once when path_uuid or
 * bind_body has already answered. Deleting is the one case where the status is chosen from the
 * wording of the service's error.
 */
#include "api/workflow_handler.h"

#include "api/api_common.h"
#include "base/context.h"

namespace orbana::http {

// A transition inside a template body: read like any record, its own
// missing keys keeping their zero values.
template <>
struct JsonField<model::Transition> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, model::Transition& out, std::string_view path) {
    // Anything but an object, such as a string in the transitions list, is refused with an error
    // that carries its path in the body and the name from type_name.
    if (!v.is_object()) return tl::unexpected(detail::type_error(v, path, type_name()));
    // A function-local static is built once, on the first transition read, and C++ makes that
    // first construction safe between threads.
    static const Binding<model::Transition> kTransition{
        "Transition",
        {
            {"FromAgentID", "fromAgentId", &model::Transition::from_agent_id},
            {"ToAgentID", "toAgentId", &model::Transition::to_agent_id},
            {"Type", "type", &model::Transition::type},
            {"TriggerHint", "triggerHint", &model::Transition::trigger_hint},
            {"WaitFor", "waitFor", &model::Transition::wait_for},
        }};
    // read_object needs somewhere to put these, but they end with this call; only the Status goes
    // back to the caller.
    std::vector<std::string> unchecked;
    return kTransition.read_object(v, out, std::string(path), unchecked);
  }
  // Even a transition with all its keys missing counts as a given value.
  static bool is_zero(const model::Transition&) { return false; }
  static std::string type_name() { return "model.Transition"; }
};

}  // namespace orbana::http

namespace orbana::api {
namespace {

using workflow::CreateWorkflowTemplateRequest;
using workflow::UpdateWorkflowTemplateRequest;

// Only the name is required. A missing one is refused in bind_body, before the service is called.
const http::Binding<CreateWorkflowTemplateRequest> kCreateWorkflowTemplateBinding{
    "CreateWorkflowTemplateRequest",
    {
        {"Name", "name", &CreateWorkflowTemplateRequest::name, http::kRequired},
        {"Description", "description", &CreateWorkflowTemplateRequest::description},
        {"AgentIDs", "agentIds", &CreateWorkflowTemplateRequest::agent_ids},
        {"Transitions", "transitions", &CreateWorkflowTemplateRequest::transitions},
        {"Checkpoints", "checkpoints", &CreateWorkflowTemplateRequest::checkpoints},
        {"EstimatedTime", "estimatedTime", &CreateWorkflowTemplateRequest::estimated_time},
        {"BasedOn", "basedOn", &CreateWorkflowTemplateRequest::based_on},
    }};

// No field is required, so a body may name just the fields it sends, and {} binds too. Compared
// with create, routableTeams can be set here and basedOn cannot.
const http::Binding<UpdateWorkflowTemplateRequest> kUpdateWorkflowTemplateBinding{
    "UpdateWorkflowTemplateRequest",
    {
        {"Name", "name", &UpdateWorkflowTemplateRequest::name},
        {"Description", "description", &UpdateWorkflowTemplateRequest::description},
        {"AgentIDs", "agentIds", &UpdateWorkflowTemplateRequest::agent_ids},
        {"Transitions", "transitions", &UpdateWorkflowTemplateRequest::transitions},
        {"Checkpoints", "checkpoints", &UpdateWorkflowTemplateRequest::checkpoints},
        {"EstimatedTime", "estimatedTime", &UpdateWorkflowTemplateRequest::estimated_time},
        {"RoutableTeams", "routableTeams", &UpdateWorkflowTemplateRequest::routable_teams},
    }};

// The two refusals a user can act on (the default template, one bound to
// projects) are bad requests, a template that threads use is a conflict;
// everything else is the server's failure.
bool is_refused_delete(std::string_view text) {
  // Looks for fixed phrases in the service's message, so the two must change together: if a
  // refusal were reworded, the same delete would be answered 409 or 500 in place of 400.
  return text.find("已被") != std::string_view::npos || text.find("默认工作流") != std::string_view::npos;
}

}  // namespace

void WorkflowHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/workflows");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.put("/:id/default", [this](http::RequestContext& c) { set_default(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
}

void WorkflowHandler::list(http::RequestContext& ctx) {
  auto ids = service_.list_ids(ctx.context());
  if (!ids) return reply_service_error(ctx, ids.error());
  // Works in two steps: the ids of all templates are listed first, then the callback loads the
  // templates for just the ids of the page it is given. The callback holds its own copy of the
  // context and a pointer to the service, so it does not depend on this function's locals.
  reply_ok_paged<model::WorkflowTemplate>(ctx, std::move(*ids),
                                          [svc = &service_, c = ctx.context()](std::span<const Uuid> page) {
                                            return svc->find_by_ids(c, page);
                                          });
}

void WorkflowHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateWorkflowTemplateBinding);
  if (!body) return;
  auto created = service_.create(ctx.context(), *body);
  if (!created) return reply_service_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

// A lookup that fails is answered 404 without looking at the kind of error.
void WorkflowHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "workflow template not found");
  reply_ok(ctx, model::to_json(*found));
}

void WorkflowHandler::update(http::RequestContext& ctx) {
  // The id comes first, so a request with both a bad id and a bad body is answered for the id.
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kUpdateWorkflowTemplateBinding);
  if (!body) return;
  auto updated = service_.update(ctx.context(), *id, *body);
  if (!updated) return reply_service_error(ctx, updated.error());
  reply_ok(ctx, model::to_json(*updated));
}

void WorkflowHandler::set_default(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto chosen = service_.set_default(ctx.context(), *id);
  if (!chosen) return reply_service_error(ctx, chosen.error());
  // Replies with the template as the service returns it, so the client needs no second request.
  reply_ok(ctx, model::to_json(*chosen));
}

void WorkflowHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = service_.remove(ctx.context(), *id); !st) {
    // A reference into the error held by st, which lives until the end of this if statement and so
    // through the reply.
    const std::string& text = st.error().message();
    // The phrases are tested before the error's kind: a conflict whose text contains one of them
    // is answered 400, other conflicts 409 and the rest 500. The message goes to the client
    // unchanged in all three cases.
    return reply_error(ctx, is_refused_delete(text) ? 400 : is_conflict(st.error()) ? 409 : 500, text);
  }
  reply_no_content(ctx);
}

}  // namespace orbana::api
