#pragma once
// The /team-package-sync routes: which installed market packages have
// updates, the installed versions, previews of one or several market
// packages against the local catalogue, and installing one or several.
//
// A body that does not bind is 400; everything the service refuses after
// that ("marketId is required", an unknown market or package, a failed
// clone) is 500 with its text and one error-level log entry. The batch
// routes answer 200 once the body binds, each failure inside its item.
// The routes that clone (the update check, which refreshes every enabled
// market, the previews and the syncs) hold their request, and so an HTTP
// worker, for the whole clone and import; a client that goes away ends
// them. Each takes a slot of the server's OutsideSlots (outside_slot.h)
// under "package-sync" first: past its limits one more is answered 503
// {"error":"too many package syncs in progress"} at once, and nothing is
// cloned for it. A batch lists at most kMaxBatchPackages packages (400
// past that) and takes one slot for each item it runs at once, as many as
// are free up to the service's own bound: its items count against the
// kind's places as single requests do.

#include <cstddef>
#include <memory>
#include <vector>

#include "api/outside_slot.h"
#include "http/router.h"
#include "log/logger.h"
#include "service/teampackagesync/service.h"

namespace orbana::api {

inline constexpr std::size_t kMaxBatchPackages = 20;

class TeamPackageSyncHandler {
 public:
  // `waits` must outlive the handler.
  TeamPackageSyncHandler(const teampackagesync::SyncService& service, std::shared_ptr<log::Logger> logger,
                         OutsideSlots& waits)
      : service_(service), logger_(std::move(logger)), waits_(waits) {}

  TeamPackageSyncHandler(const TeamPackageSyncHandler&) = delete;
  TeamPackageSyncHandler& operator=(const TeamPackageSyncHandler&) = delete;

  // Opens /team-package-sync on the /api/v1 group. The handler must outlive
  // the router.
  void register_routes(http::RouteGroup& api);

  void check_updates(http::RequestContext& ctx);
  void get_local_versions(http::RequestContext& ctx);
  void preview_package(http::RequestContext& ctx);
  void preview_packages_batch(http::RequestContext& ctx);
  void sync_package(http::RequestContext& ctx);
  void sync_packages_batch(http::RequestContext& ctx);

 private:
  // A clone slot, or null with the request answered 503.
  OutsideSlot clone_slot(http::RequestContext& ctx);
  // Between one and `want` clone slots, as many as are free; none with the
  // request answered 503.
  std::vector<OutsideSlot> batch_slots(http::RequestContext& ctx, std::size_t want);

  const teampackagesync::SyncService& service_;
  std::shared_ptr<log::Logger> logger_;
  OutsideSlots& waits_;
};

}  // namespace orbana::api
