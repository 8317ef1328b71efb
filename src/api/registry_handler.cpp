/*
 * Turns HTTP requests on /registries into calls on the registry service and its answers into JSON.
 * A request passes in turn through the path id, the body or page query and, for syncs, a slot; the
 * first of these that yields nothing ends the handler, its helper having already answered. Replies
 * that describe a registry are built by registry_reply, while sync replies carry sync results
 * instead. The route callbacks capture this, so they share one handler and its service.
 */
#include "api/registry_handler.h"

#include "api/api_common.h"
#include "base/context.h"

namespace orbana::api {
namespace {

constexpr std::string_view kInvalidRegistryId = "无效的注册表 ID";

// Each entry pairs the name used in error texts with the JSON key and the target field. A body
// without url is therefore a 400 that mentions 'URL'.
const http::Binding<skill::CreateRegistryRequest> kCreateRegistryBinding{
    "CreateRegistryRequest",
    {
        {"Name", "name", &skill::CreateRegistryRequest::name, http::kRequired},
        {"DisplayName", "displayName", &skill::CreateRegistryRequest::display_name},
        {"Type", "type", &skill::CreateRegistryRequest::type, http::kRequired},
        {"URL", "url", &skill::CreateRegistryRequest::url, http::kRequired},
        {"AuthConfig", "authConfig", &skill::CreateRegistryRequest::auth_config},
        {"SyncInterval", "syncInterval", &skill::CreateRegistryRequest::sync_interval},
    }};

// Nothing is required here, so {} binds. Name and type have no entry, so this route cannot change
// them.
const http::Binding<skill::UpdateRegistryRequest> kUpdateRegistryBinding{
    "UpdateRegistryRequest",
    {
        {"DisplayName", "displayName", &skill::UpdateRegistryRequest::display_name},
        {"URL", "url", &skill::UpdateRegistryRequest::url},
        {"AuthConfig", "authConfig", &skill::UpdateRegistryRequest::auth_config},
        {"SyncInterval", "syncInterval", &skill::UpdateRegistryRequest::sync_interval},
        {"Status", "status", &skill::UpdateRegistryRequest::status},
    }};

}  // namespace

Json registry_reply(const model::SkillRegistry& r) {
  // The erase works on a fresh JSON value, so r keeps its authConfig. A new reply that shows a
  // registry must be built here too, or the token would reach the client.
  Json out = model::to_json(r);
  out.erase("authConfig");
  return out;
}

void RegistryHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/registries");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
  g.post("/:id/sync", [this](http::RequestContext& c) { sync(c); });
  g.post("/sync", [this](http::RequestContext& c) { sync_all(c); });
}

void RegistryHandler::list(http::RequestContext& ctx) {
  auto q = page_query(ctx, "size");
  if (!q) return;
  const auto& query = ctx.request().query;
  repo::RegistryListQuery filter{
      .type = query.get("type"),
      .status = query.get("status"),
      .search = q->search,
      .page = q->page,
      .size = q->page_size,
  };
  auto page = service_.list(ctx.context(), filter);
  if (!page) return reply_service_error(ctx, page.error());
  // Starting from an array makes an empty page [] rather than null.
  Json data = Json::array();
  for (const auto& r : page->items) data.push_back(registry_reply(r));
  reply_ok(ctx, paged_reply(std::move(data), page->total, *q));
}

void RegistryHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateRegistryBinding);
  if (!body) return;
  auto created = service_.create(ctx.context(), *body);
  if (!created) return reply_write_error(ctx, created.error());
  reply_created(ctx, registry_reply(*created));
}

void RegistryHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidRegistryId);
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "注册表不存在");
  reply_ok(ctx, registry_reply(*found));
}

void RegistryHandler::update(http::RequestContext& ctx) {
  // The id is checked before the body, so a PUT to /registries/x with broken JSON gets the id
  // error.
  auto id = path_uuid(ctx, "id", kInvalidRegistryId);
  if (!id) return;
  auto body = bind_body(ctx, kUpdateRegistryBinding);
  if (!body) return;
  auto updated = service_.update(ctx.context(), *id, *body);
  if (!updated) return reply_write_error(ctx, updated.error());
  reply_ok(ctx, registry_reply(*updated));
}

void RegistryHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidRegistryId);
  if (!id) return;
  // An id without a registry also ends in 204, so repeating a DELETE gives the same answer.
  if (auto st = service_.remove(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_no_content(ctx);
}

OutsideSlot RegistryHandler::sync_slot(http::RequestContext& ctx) {
  return take_outside_slot(waits_, "registry-sync", ctx, "too many registry syncs in progress");
}

void RegistryHandler::sync(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidRegistryId);
  if (!id) return;
  // Taken after the id check, so a malformed id costs no slot. The local holds it until the
  // handler returns, which covers the whole wait on the host.
  auto slot = sync_slot(ctx);
  if (!slot) return;
  auto outcome = service_.sync(ctx.context(), *id);
  // An error may come with a partial result or with none: a gitlab registry answers 500 with a
  // result object, an unknown id 500 with result null.
  if (outcome.error) {
    Json out = Json::object();
    out["error"] = outcome.error->message();
    out["result"] = outcome.result ? skill::to_json(*outcome.result) : Json();
    return ctx.response().set_json(outcome.from_peer ? 502 : 500, out);
  }
  reply_ok(ctx, outcome.result ? skill::to_json(*outcome.result) : Json());
}

void RegistryHandler::sync_all(http::RequestContext& ctx) {
  // One slot covers the whole run, however many registries it visits.
  auto slot = sync_slot(ctx);
  if (!slot) return;
  auto results = service_.sync_all(ctx.context());
  if (!results) return reply_service_error(ctx, results.error());
  Json list = Json::array();
  for (const auto& r : *results) list.push_back(skill::to_json(r));
  Json out = Json::object();
  out["message"] = "同步完成";
  out["results"] = std::move(list);
  reply_ok(ctx, out);
}

}  // namespace orbana::api
