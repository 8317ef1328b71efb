/*
 * Turns knowledge requests into service calls and their results into replies. A method checks the
 * path id first, then binds the body, then calls the service; when a checking step yields nothing,
 * it has already answered and the method just returns. Bases leave through knowledge_reply or, in
 * the list, through the page loader, and both strip the token. The two query routes also hold an
 * outside slot across the service call.
 */
#include "api/knowledge_handler.h"

#include "api/api_common.h"
#include "base/context.h"

namespace orbana::api {
namespace {

// Answered for an :id that does not parse, on the four routes that take one.
constexpr std::string_view kInvalidKnowledgeId = "无效的知识库 ID";
constexpr std::int64_t kDefaultQueryLimit = 10;

// Each entry ties a field's name in validation errors to its JSON key and its member. Only name
// and type are required here.
const http::Binding<knowledge::CreateKnowledgeBaseRequest> kCreateKnowledgeBaseBinding{
    "CreateKnowledgeBaseRequest",
    {
        {"Name", "name", &knowledge::CreateKnowledgeBaseRequest::name, http::kRequired},
        {"DisplayName", "displayName", &knowledge::CreateKnowledgeBaseRequest::display_name},
        {"Description", "description", &knowledge::CreateKnowledgeBaseRequest::description},
        {"Type", "type", &knowledge::CreateKnowledgeBaseRequest::type, http::kRequired},
        {"Config", "config", &knowledge::CreateKnowledgeBaseRequest::config},
        {"QueryEndpoint", "queryEndpoint", &knowledge::CreateKnowledgeBaseRequest::query_endpoint},
    }};

// Name and type have no entry, so an update cannot change them. Nothing is required, so a body
// with a single field binds.
const http::Binding<knowledge::UpdateKnowledgeBaseRequest> kUpdateKnowledgeBaseBinding{
    "UpdateKnowledgeBaseRequest",
    {
        {"DisplayName", "displayName", &knowledge::UpdateKnowledgeBaseRequest::display_name},
        {"Description", "description", &knowledge::UpdateKnowledgeBaseRequest::description},
        {"Config", "config", &knowledge::UpdateKnowledgeBaseRequest::config},
        {"QueryEndpoint", "queryEndpoint", &knowledge::UpdateKnowledgeBaseRequest::query_endpoint},
        {"Status", "status", &knowledge::UpdateKnowledgeBaseRequest::status},
    }};

const http::Binding<knowledge::KnowledgeQueryRequest> kQueryBinding{
    "KnowledgeQueryRequest",
    {
        {"Query", "query", &knowledge::KnowledgeQueryRequest::query, http::kRequired},
        {"Limit", "limit", &knowledge::KnowledgeQueryRequest::limit},
    }};

// Shared by both query routes so that they treat the limit alike: 0 or -3 becomes 10, 25 stays 25,
// and no upper bound is set here. An empty result means bind_body has already answered.
std::optional<knowledge::KnowledgeQueryRequest> bind_query(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kQueryBinding);
  if (body && body->limit <= 0) body->limit = kDefaultQueryLimit;
  return body;
}

}  // namespace

namespace {

// The token is a credential: never answered.
void drop_token(model::KnowledgeBase& kb) {
  // A base may have no configuration at all, and then there is nothing to erase.
  if (kb.config) kb.config->erase(std::string(model::kKnowledgeBaseTokenKey));
}

}  // namespace

// Takes the base by value, so the token is erased from this copy and not from one the caller still
// holds.
Json knowledge_reply(model::KnowledgeBase kb) {
  drop_token(kb);
  return model::to_json(kb);
}

void KnowledgeHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/knowledge");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
  g.post("/:id/query", [this](http::RequestContext& c) { query(c); });
  // Does not clash with the route above: /knowledge/query has one segment after the group,
  // /knowledge/:id/query has two.
  g.post("/query", [this](http::RequestContext& c) { query_all(c); });
}

void KnowledgeHandler::list(http::RequestContext& ctx) {
  auto q = page_query(ctx, "size");
  if (!q) return;
  const auto& query = ctx.request().query;
  // Type and status go to the service as they came, with no check here.
  model::KnowledgeBaseListQuery filter{
      .type = query.get("type"),
      .status = query.get("status"),
      .search = q->search,
      .page = q->page,
      .size = q->page_size,
  };
  // A page at a time as the answer goes: each base carries a configuration
  // up to its bound.
  auto page = service_.list_ids(ctx.context(), filter);
  if (!page) return reply_service_error(ctx, page.error());
  // Only ids were listed above; the loader fetches the bases for one part of them at a time. It
  // captures the service's address and its own copy of the context value, so it does not depend on
  // this method's locals.
  reply_ok_paged<model::KnowledgeBase>(
      ctx, std::move(page->items),
      [svc = &service_, c = ctx.context()](std::span<const Uuid> part) -> Result<std::vector<model::KnowledgeBase>> {
        auto bases = svc->find_by_ids(c, part);
        if (!bases) return bases;
        // These bases do not pass through knowledge_reply, so the token has to be dropped here;
        // without this loop the list would give it out.
        for (auto& kb : *bases) drop_token(kb);
        return bases;
      },
      around_paged_list(page->total, *q));
}

void KnowledgeHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateKnowledgeBaseBinding);
  if (!body) return;
  auto created = service_.create(ctx.context(), *body);
  if (!created) return reply_write_error(ctx, created.error());
  reply_created(ctx, knowledge_reply(std::move(*created)));
}

void KnowledgeHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidKnowledgeId);
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "知识库不存在");
  reply_ok(ctx, knowledge_reply(std::move(*found)));
}

void KnowledgeHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidKnowledgeId);
  if (!id) return;
  // Bound after the id check, so a request with both a bad id and a bad body gets the id error.
  auto body = bind_body(ctx, kUpdateKnowledgeBaseBinding);
  if (!body) return;
  auto updated = service_.update(ctx.context(), *id, *body);
  if (!updated) return reply_write_error(ctx, updated.error());
  reply_ok(ctx, knowledge_reply(std::move(*updated)));
}

void KnowledgeHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidKnowledgeId);
  if (!id) return;
  // Success carries no value, so the reply has no body.
  if (auto st = service_.remove(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_no_content(ctx);
}

OutsideSlot KnowledgeHandler::query_slot(http::RequestContext& ctx) {
  return take_outside_slot(waits_, "knowledge", ctx, "too many knowledge queries in progress");
}

void KnowledgeHandler::query(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidKnowledgeId);
  if (!id) return;
  auto body = bind_query(ctx);
  if (!body) return;
  // Taken after the id and body checks, so a malformed request never uses up a slot. Keep it in a
  // local that outlives the service call: that call is the wait the slot stands for.
  auto slot = query_slot(ctx);
  if (!slot) return;
  auto result = service_.query(ctx.context(), *id, *body);
  if (!result) return reply_service_error(ctx, result.error());
  reply_ok(ctx, knowledge::to_json(*result));
}

void KnowledgeHandler::query_all(http::RequestContext& ctx) {
  auto body = bind_query(ctx);
  if (!body) return;
  // One slot covers the whole sweep, however many bases are asked.
  auto slot = query_slot(ctx);
  if (!slot) return;
  auto results = service_.query_all(ctx.context(), *body);
  if (!results) return reply_service_error(ctx, results.error());
  // Starts as an array because a default Json is null; with no results the reply then holds [].
  Json list = Json::array();
  for (const auto& r : *results) list.push_back(knowledge::to_json(r));
  Json out = Json::object();
  // Echoes the query text as bound, next to the results.
  out["query"] = body->query;
  out["results"] = std::move(list);
  reply_ok(ctx, out);
}

}  // namespace orbana::api
