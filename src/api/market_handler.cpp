#include "api/market_handler.h"

#include "api/api_common.h"
#include "base/context.h"
#include "http/binding.h"
#include "http/url.h"

namespace orbana::api {
namespace {

const http::Binding<market::AddMarketRequest> kAddBinding{
    "AddMarketRequest",
    {
        {"Name", "name", &market::AddMarketRequest::name, http::kRequired},
        {"URL", "url", &market::AddMarketRequest::url, http::kRequired},
        {"Branch", "branch", &market::AddMarketRequest::branch},
    }};

const http::Binding<market::UpdateMarketRequest> kUpdateMarketBinding{
    "UpdateMarketRequest",
    {
        {"Name", "name", &market::UpdateMarketRequest::name},
        {"URL", "url", &market::UpdateMarketRequest::url},
        {"Branch", "branch", &market::UpdateMarketRequest::branch},
        {"CheckInterval", "checkInterval", &market::UpdateMarketRequest::check_interval},
        {"Enabled", "enabled", &market::UpdateMarketRequest::enabled},
        {"AutoUpdate", "autoUpdate", &market::UpdateMarketRequest::auto_update},
    }};

constexpr std::string_view kDefaultMarketName = "Orbana官方市场";
constexpr std::string_view kDefaultBranch = "main";

}  // namespace

void MarketHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/markets");
  g.get("", [this](http::RequestContext& c) { list_markets(c); });
  g.get("/default", [this](http::RequestContext& c) { get_default_market_config(c); });
  g.post("", [this](http::RequestContext& c) { add_market(c); });
  g.post("/default", [this](http::RequestContext& c) { add_default_market(c); });
  g.put("/:id", [this](http::RequestContext& c) { update_market(c); });
  g.del("/:id", [this](http::RequestContext& c) { delete_market(c); });
  g.post("/:id/refresh", [this](http::RequestContext& c) { refresh_market(c); });
  g.get("/packages", [this](http::RequestContext& c) { get_team_packages(c); });
  g.post("/packages/refresh", [this](http::RequestContext& c) { refresh_packages(c); });
}

namespace {

// A market as answered: credentials in its address read "***".
Json market_json(const model::Market& m) {
  Json j = model::to_json(m);
  j["url"] = http::redact_userinfo(m.url);
  return j;
}

}  // namespace

OutsideSlot MarketHandler::clone_slot(http::RequestContext& ctx) {
  return take_outside_slot(waits_, "market", ctx, "too many market refreshes in progress");
}

void MarketHandler::fail(http::RequestContext& ctx, std::string_view what, const Error& err) {
  logger_->error(what, {log::err(err)});
  reply_service_error(ctx, err);
}

void MarketHandler::list_markets(http::RequestContext& ctx) {
  auto markets = service_.list_markets(ctx.context());
  if (!markets) return fail(ctx, "list markets failed", markets.error());
  Json data = Json::array();
  for (const auto& m : *markets) data.push_back(market_json(m));
  const auto total = static_cast<std::int64_t>(data.size());
  reply_ok(ctx, Json{{"data", std::move(data)}, {"total", total}});
}

void MarketHandler::get_default_market_config(http::RequestContext& ctx) {
  const auto& m = cfg_.market;
  reply_ok(ctx, Json{{"name", m.name}, {"url", http::redact_userinfo(m.url)}, {"branch", m.branch}});
}

void MarketHandler::add_market(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kAddBinding);
  if (!req) return;
  auto stored = service_.add_market(ctx.context(), *req);
  if (!stored) return fail(ctx, "add market failed", stored.error());
  reply_ok(ctx, market_json(*stored));
}

void MarketHandler::add_default_market(http::RequestContext& ctx) {
  const auto& m = cfg_.market;
  if (m.url.empty()) return reply_error(ctx, 400, "默认市场URL未配置");
  const market::AddMarketRequest req{
      .name = m.name.empty() ? std::string(kDefaultMarketName) : m.name,
      .url = m.url,
      .branch = m.branch.empty() ? std::string(kDefaultBranch) : m.branch,
  };
  auto stored = service_.add_market(ctx.context(), req);
  if (!stored) return fail(ctx, "add default market failed", stored.error());
  reply_ok(ctx, market_json(*stored));
}

void MarketHandler::update_market(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidMarketId);
  if (!id) return;
  auto req = bind_body(ctx, kUpdateMarketBinding);
  if (!req) return;
  auto stored = service_.update_market(ctx.context(), *id, *req);
  if (!stored) return fail(ctx, "update market failed", stored.error());
  reply_ok(ctx, market_json(*stored));
}

void MarketHandler::delete_market(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidMarketId);
  if (!id) return;
  if (auto st = service_.delete_market(ctx.context(), *id); !st) return fail(ctx, "delete market failed", st.error());
  reply_ok(ctx, Json{{"message", "market deleted"}});
}

void MarketHandler::refresh_market(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id", kInvalidMarketId);
  if (!id) return;
  auto slot = clone_slot(ctx);
  if (!slot) return;
  auto mp = service_.refresh_market(ctx.context(), *id);
  if (!mp) return fail(ctx, "refresh market failed", mp.error());
  reply_ok(ctx, Json{{"message", "market refreshed"}, {"plugins", static_cast<std::int64_t>(mp->plugins.size())}});
}

void MarketHandler::get_team_packages(http::RequestContext& ctx) {
  // Only the exact text forces a rebuild.
  const bool force = ctx.request().query.get("forceRefresh") == "true";
  OutsideSlot slot;
  if (force || !service_.fresh_team_packages()) {
    slot = clone_slot(ctx);
    if (!slot) return;
  }
  auto list = service_.get_team_packages(ctx.context(), force);
  if (!list) return fail(ctx, "get team packages failed", list.error());
  Json data = Json::array();
  if (*list) data = to_json_array(**list);
  const auto total = static_cast<std::int64_t>(data.size());
  reply_ok(ctx, Json{{"data", std::move(data)}, {"total", total}});
}

void MarketHandler::refresh_packages(http::RequestContext& ctx) {
  auto slot = clone_slot(ctx);
  if (!slot) return;
  if (auto st = service_.refresh_packages(ctx.context()); !st) return fail(ctx, "refresh packages failed", st.error());
  reply_ok(ctx, Json{{"message", "packages refreshed"}});
}

}  // namespace orbana::api
