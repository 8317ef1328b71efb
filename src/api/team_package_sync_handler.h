#pragma once
// The /team-package-sync routes: which installed market packages have
// updates, the installed versions, previews of one or several market
// packages against the local catalogue, and installing one or several.
//
// A body that does not bind is 400; everything the service refuses after
// that ("marketId is required", an unknown market or package, a failed
// clone) is 500 with its text and one error-level log entry. The batch
// routes answer 200 once the body binds, each failure inside its item.
// Sync routes hold their request for the whole clone and import; a client
// that goes away ends them. The handler keeps no mutable state.

#include <memory>

#include "http/router.h"
#include "log/logger.h"
#include "service/teampackagesync/service.h"

namespace orbana::api {

class TeamPackageSyncHandler {
 public:
  TeamPackageSyncHandler(const teampackagesync::SyncService& service, std::shared_ptr<log::Logger> logger)
      : service_(service), logger_(std::move(logger)) {}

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
  const teampackagesync::SyncService& service_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace orbana::api
