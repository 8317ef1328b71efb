#pragma once
// The /asset-packages routes: download a chosen set of catalogue assets as
// a package, preview an uploaded one, and import it with per-asset choices.
//
// The client uploads the same archive for the preview and for the import;
// nothing is kept between the two. Failures of the service are 500 with its
// text; assets that fail inside an import are in the 200 reply's details.
// The handler keeps no mutable state; requests run in parallel.

#include <cstdint>

#include "http/router.h"
#include "service/teampackage/import_gate.h"
#include "service/assetpackage/service.h"

namespace orbana::api {

class AssetPackageHandler {
 public:
  // `max_form_size` is the server's body cap: the budget of an upload form.
  // Every import passes `imports`, which the team and asset routes share.
  AssetPackageHandler(const assetpackage::Service& service, std::uint64_t max_form_size, teampackage::ImportGate& imports)
      : service_(service), max_form_size_(max_form_size), imports_(imports) {}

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
  std::uint64_t max_form_size_;
  teampackage::ImportGate& imports_;
};

}  // namespace orbana::api
