#include "api/merge_handler.h"

#include "api/api_common.h"
#include "base/context.h"

namespace orbana::api {
namespace {

void reply_echo(http::RequestContext& ctx, std::string_view status) {
  auto id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!id) return;
  Json out = Json::object();
  out["status"] = std::string(status);
  out["threadId"] = id->to_string();
  reply_ok(ctx, out);
}

}  // namespace

void MergeHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/threads");
  g.get("/:id/merge/check", [this](http::RequestContext& c) { check(c); });
  g.post("/:id/merge/approve", [this](http::RequestContext& c) { approve(c); });
  g.get("/:id/merge/handover", [this](http::RequestContext& c) { handover(c); });
}

void MergeHandler::check(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!id) return;
  auto result = gatekeeper_.check_merge(ctx.context(), *id);
  if (!result) return reply_service_error(ctx, result.error());
  reply_ok(ctx, merge::to_json(*result));
}

void MergeHandler::approve(http::RequestContext& ctx) { reply_echo(ctx, "approved"); }

void MergeHandler::handover(http::RequestContext& ctx) { reply_echo(ctx, "handover"); }

}  // namespace orbana::api
