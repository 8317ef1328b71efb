/*
 * Turns HTTP calls under /threads into calls on the thread service and the removal service, and
 * their results into JSON or error replies. The handlers share one order: read the id from the
 * path, read the body where there is one, call the service, reply. When path_uuid or bind_body
 * comes back empty the error reply has already been sent, so the handler must return at once.
 * Nothing is kept between requests but the two service references.
 */
#include "api/thread_handler.h"

#include "api/api_common.h"
#include "base/context.h"

namespace orbana::api {
namespace {

struct CreateThreadRequest {
  std::string name;
  std::optional<Uuid> workflow_template_id;
};
// In each row the second string is the JSON key and the first is the name shown in validation
// messages, as in "UpdateStatusRequest.Status". No row here is required, so {} binds with an empty
// name and no template id.
const http::Binding<CreateThreadRequest> kCreateThreadBinding{
    "CreateThreadRequest",
    {
        {"Name", "name", &CreateThreadRequest::name},
        {"WorkflowTemplateID", "workflowTemplateId", &CreateThreadRequest::workflow_template_id},
    }};

struct UpdateStatusRequest {
  std::string status;
};
const http::Binding<UpdateStatusRequest> kStatusBinding{
    "UpdateStatusRequest", {{"Status", "status", &UpdateStatusRequest::status, http::kRequired}}};

struct SetPhaseRequest {
  std::string phase;
  std::string agent;
};
const http::Binding<SetPhaseRequest> kPhaseBinding{"SetPhaseRequest",
                                                   {
                                                       {"Phase", "phase", &SetPhaseRequest::phase, http::kRequired},
                                                       {"Agent", "agent", &SetPhaseRequest::agent},
                                                   }};

struct UpdateThreadRequest {
  // Empty when the key is missing, and the service then unbinds the thread's team: {} is a change,
  // not a no-op.
  std::optional<Uuid> workflow_template_id;
};
const http::Binding<UpdateThreadRequest> kUpdateThreadBinding{
    "UpdateThreadRequest",
    {{"WorkflowTemplateID", "workflowTemplateId", &UpdateThreadRequest::workflow_template_id}}};

// A create body that does not bind still creates the thread: what can be
// read of the template id is kept, the name falls back to the default.
CreateThreadRequest read_create_body(std::string_view body) {
  if (auto req = kCreateThreadBinding.bind(body)) return std::move(*req);
  CreateThreadRequest req;
  // For {"name":5,"workflowTemplateId":"<valid uuid>"} the bind above fails as a whole; this pass
  // keeps the id and leaves the name empty for create to fill. A good name is dropped as well when
  // the id is the bad part. Text that is not a JSON object leaves both fields empty.
  if (auto doc = parse_json(body); doc && doc->is_object()) {
    if (auto it = doc->find("workflowTemplateId"); it != doc->end() && it->is_string()) {
      if (auto id = Uuid::parse(it->get_ref<const std::string&>())) req.workflow_template_id = *id;
    }
  }
  return req;
}

// The thread service's NotFound is always the thread's own absence.
void reply_thread_error(http::RequestContext& ctx, const Error& err) {
  // Not for create, where NotFound means the project.
  if (is_not_found(err)) return reply_error(ctx, 404, "thread not found");
  reply_service_error(ctx, err);
}

}  // namespace

void ThreadHandler::register_routes(http::RouteGroup& api) {
  // Two-segment routes under an id take PUT, those under /project take GET and POST, so no request
  // fits both patterns.
  auto g = api.group("/threads");
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
  g.put("/:id/status", [this](http::RequestContext& c) { update_status(c); });
  g.put("/:id/phase", [this](http::RequestContext& c) { set_phase(c); });
  g.get("/project/:projectId", [this](http::RequestContext& c) { list_by_project(c); });
  g.post("/project/:projectId", [this](http::RequestContext& c) { create(c); });
}

void ThreadHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "thread not found");
  reply_ok(ctx, model::to_json(*found));
}

void ThreadHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kUpdateThreadBinding);
  if (!body) return;
  auto updated = service_.update(ctx.context(), *id, body->workflow_template_id);
  if (!updated) return reply_thread_error(ctx, updated.error());
  reply_ok(ctx, model::to_json(*updated));
}

void ThreadHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // Removing an unknown id succeeds, so a repeated delete is answered 204 again.
  if (auto st = removal_.remove_thread(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_no_content(ctx);
}

void ThreadHandler::update_status(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kStatusBinding);
  if (!body) return;
  if (auto st = service_.update_status(ctx.context(), *id, body->status); !st) {
    // Must come before reply_thread_error, which tells apart only a missing thread.
    if (is_invalid(st.error())) return reply_error(ctx, 400, st.error().message());
    return reply_thread_error(ctx, st.error());
  }
  reply_ok_empty(ctx);
}

void ThreadHandler::set_phase(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kPhaseBinding);
  if (!body) return;
  if (auto st = service_.set_phase(ctx.context(), *id, body->phase, body->agent); !st) {
    return reply_thread_error(ctx, st.error());
  }
  reply_ok_empty(ctx);
}

void ThreadHandler::list_by_project(http::RequestContext& ctx) {
  auto project_id = path_uuid(ctx, "projectId", kInvalidProjectId);
  if (!project_id) return;
  auto threads = service_.get_by_project_id(ctx.context(), *project_id);
  if (!threads) return reply_service_error(ctx, threads.error());
  // Starting from an array makes a project without threads answer [] instead of null.
  Json out = Json::array();
  for (const auto& t : *threads) out.push_back(model::to_json(t));
  reply_ok(ctx, out);
}

void ThreadHandler::create(http::RequestContext& ctx) {
  auto project_id = path_uuid(ctx, "projectId", kInvalidProjectId);
  if (!project_id) return;
  CreateThreadRequest req = read_create_body(ctx.request().body);
  // A missing name, an empty one and a body that did not bind all arrive here as an empty string.
  if (req.name.empty()) req.name = kDefaultThreadName;
  auto created = service_.create(ctx.context(), *project_id, req.name, req.workflow_template_id);
  if (!created) {
    // An unknown template id comes back as another kind of error, so it ends as a 500 and is not
    // mistaken for a missing project.
    if (is_not_found(created.error())) return reply_error(ctx, 404, "project not found");
    return reply_service_error(ctx, created.error());
  }
  reply_created(ctx, model::to_json(*created));
}

}  // namespace orbana::api
