#pragma once
// The /markets routes: list, add, change, delete and refresh markets, add
// the market the configuration names as its default, and list the team
// packages the enabled markets offer with their installed state.
//
// A service failure, its refusals included ("market not found", a bad
// check interval, a failed clone), is 500 with its text and one error-level
// log entry naming the operation. The refresh routes and a package listing
// that is forced or finds no fresh list hold their request, and so an HTTP
// worker, for as long as git clones (up to its time limit against a host
// that does not answer); a client that goes away ends the clone. So that
// clones cannot take every worker, each takes a slot of the server's
// OutsideSlots (outside_slot.h) under "market" first: past its limits one
// more is answered 503 {"error":"too many market refreshes in progress"} at
// once, and nothing is cloned for it.

#include <memory>

#include "api/outside_slot.h"
#include "config/config.h"
#include "http/router.h"
#include "log/logger.h"
#include "service/market/service.h"

namespace orbana::api {

class MarketHandler {
 public:
  // Only the `market` section of `cfg` is read, as it stands at each call.
  // `waits` must outlive the handler.
  MarketHandler(const market::Service& service, const config::Config& cfg, std::shared_ptr<log::Logger> logger,
                OutsideSlots& waits)
      : service_(service), cfg_(cfg), logger_(std::move(logger)), waits_(waits) {}

  MarketHandler(const MarketHandler&) = delete;
  MarketHandler& operator=(const MarketHandler&) = delete;

  // Opens /markets on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list_markets(http::RequestContext& ctx);
  void get_default_market_config(http::RequestContext& ctx);
  void add_market(http::RequestContext& ctx);
  void add_default_market(http::RequestContext& ctx);
  void update_market(http::RequestContext& ctx);
  void delete_market(http::RequestContext& ctx);
  void refresh_market(http::RequestContext& ctx);
  void get_team_packages(http::RequestContext& ctx);
  void refresh_packages(http::RequestContext& ctx);

 private:
  // 500 with the error's text, logged as `what`.
  void fail(http::RequestContext& ctx, std::string_view what, const Error& err);
  // A clone slot, or null with the request answered 503.
  OutsideSlot clone_slot(http::RequestContext& ctx);

  const market::Service& service_;
  const config::Config& cfg_;
  std::shared_ptr<log::Logger> logger_;
  OutsideSlots& waits_;
};

}  // namespace orbana::api
