#pragma once
// The /team-packages routes: preview an uploaded team package, import it
// with the user's choices, and download one team as a package.
//
// The client uploads the same archive for the preview and for the import;
// nothing is kept between the two. An archive the package reader refuses
// is 400 with its text, other failures of the service 500; items that fail
// inside an import are in the 200 reply's details.
// The handler keeps no mutable state; requests run in parallel.

#include <cstdint>

#include "api/package_transfer.h"
#include "http/router.h"
#include "service/teampackage/service.h"

namespace orbana::api {

class TeamPackageHandler {
 public:
  TeamPackageHandler(const teampackage::Service& service, PackageRoutes routes) : service_(service), routes_(routes) {}

  TeamPackageHandler(const TeamPackageHandler&) = delete;
  TeamPackageHandler& operator=(const TeamPackageHandler&) = delete;

  // Opens /team-packages on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void import_preview(http::RequestContext& ctx);
  void import_confirm(http::RequestContext& ctx);
  void export_team(http::RequestContext& ctx);

 private:
  const teampackage::Service& service_;
  PackageRoutes routes_;
};

}  // namespace orbana::api
