/*
 * Serves human tasks over HTTP: listing by status, counts, single reads, completion and
 * cancelling. A handler with an id in its path reads it through path_uuid and stops if there is
 * none, then calls the service with the request's context and turns a failure into an error reply.
 * Changes by task id report failures through reply_change_error, while completion by invocation
 * uses reply_service_error.
 */
#include "api/human_task_handler.h"

#include "api/api_common.h"
#include "base/context.h"
#include "model/enums.h"

namespace orbana::api {
namespace {

using model::HumanTaskStatus;

// The status sent back is the one the route aims for, not one read from the service after the
// change.
Json status_reply(HumanTaskStatus status) {
  Json out = Json::object();
  out["status"] = model::to_text(status);
  return out;
}

// A task that is no longer pending is the caller's mistake; every other
// failure is the server's.
void reply_change_error(http::RequestContext& ctx, const Error& err) {
  reply_error(ctx, humantask::is_not_pending(err) ? 400 : 500, err.message());
}

}  // namespace

void HumanTaskHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/human-tasks");
  g.get("", [this](http::RequestContext& c) { list(c); });
  // This path also fits the shape of "/:id", so the fixed name has to win over the parameter for
  // the counts to be reachable.
  g.get("/stats", [this](http::RequestContext& c) { get_stats(c); });
  g.put("/invocation/:invocationId/complete", [this](http::RequestContext& c) { complete_by_invocation(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id/complete", [this](http::RequestContext& c) { complete(c); });
  g.put("/:id/cancel", [this](http::RequestContext& c) { cancel(c); });
}

void HumanTaskHandler::list(http::RequestContext& ctx) {
  const auto given = ctx.request().query.first("status");
  // No status in the query means pending. One that is given but cannot be parsed is refused below
  // and does not fall back to pending.
  const auto status = given ? model::parse_human_task_status(*given) : HumanTaskStatus::Pending;
  if (!status) return reply_error(ctx, 400, "invalid status value");
  auto tasks = svc_.list(ctx.context(), *status);
  if (!tasks) return reply_service_error(ctx, tasks.error());
  Json out = Json::array();
  for (const auto& t : *tasks) out.push_back(model::to_json(t));
  reply_ok(ctx, out);
}

void HumanTaskHandler::get_stats(http::RequestContext& ctx) {
  auto stats = svc_.get_stats(ctx.context());
  if (!stats) return reply_service_error(ctx, stats.error());
  Json out = Json::object();
  // The statuses become the keys as the service returns them; none is added here, so a status
  // missing from the result is missing from the answer.
  for (const auto& [status, count] : *stats) out[status] = count;
  reply_ok(ctx, out);
}

void HumanTaskHandler::complete_by_invocation(http::RequestContext& ctx) {
  auto invocation_id = path_uuid(ctx, "invocationId", kInvalidInvocationId);
  // Writes no reply of its own, which relies on path_uuid having answered through ctx. The other
  // handlers with an id do the same.
  if (!invocation_id) return;
  // The path names an invocation, not a task, so finding the task that belongs to it is left to
  // the service.
  if (auto st = svc_.complete_task_from_reply(ctx.context(), *invocation_id); !st) {
    return reply_service_error(ctx, st.error());
  }
  reply_ok(ctx, status_reply(HumanTaskStatus::Completed));
}

void HumanTaskHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto task = svc_.get(ctx.context(), *id);
  if (!task) return reply_error(ctx, 404, "task not found");
  reply_ok(ctx, model::to_json(*task));
}

void HumanTaskHandler::complete(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = svc_.complete(ctx.context(), *id); !st) return reply_change_error(ctx, st.error());
  reply_ok(ctx, status_reply(HumanTaskStatus::Completed));
}

void HumanTaskHandler::cancel(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // As in complete, a task that is no longer pending gives 400 and another failure gives 500.
  if (auto st = svc_.cancel_task(ctx.context(), *id); !st) return reply_change_error(ctx, st.error());
  reply_ok(ctx, status_reply(HumanTaskStatus::Cancelled));
}

}  // namespace orbana::api
