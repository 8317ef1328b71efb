#pragma once
// The /asset-packages routes: download a chosen set of catalogue assets as
// a package, preview an uploaded one, and import it with per-asset choices.
//
// The client uploads the same archive for the preview and for the import;
// nothing is kept between the two. An archive the package reader refuses
// is 400 with its text, other failures of the service 500; assets that
// fail inside an import are in the 200 reply's details.
// The handler keeps no mutable state; requests run in parallel.

#include <cstdint>

#include "api/package_transfer.h"
#include "http/router.h"
#include "service/assetpackage/service.h"

namespace orbana::api {

class AssetPackageHandler {
 public:
  AssetPackageHandler(const assetpackage::Service& service, PackageRoutes routes) : service_(service), routes_(routes) {}

  AssetPackageHandler(const AssetPackageHandler&) = delete;
  AssetPackageHandler& operator=(const AssetPackageHandler&) = delete;

  // Opens /asset-packages on the /api/v1 group. The handler must outlive
  // the router.
  void register_routes(http::RouteGroup& api);

  void import_preview(http::RequestContext& ctx);
  void import_confirm(http::RequestContext& ctx);
  void export_assets(http::RequestContext& ctx);

 private:
  const assetpackage::Service& service_;
  PackageRoutes routes_;
};

}  // namespace orbana::api
