#pragma once
// The /team-packages routes: preview an uploaded team package, import it
// with the user's choices, and download one team as a package.
//
// The client uploads the same archive for the preview and for the import;
// nothing is kept between the two. Failures of the service are 500 with its
// text; items that fail inside an import are in the 200 reply's details.
// The handler keeps no mutable state; requests run in parallel.

#include <cstdint>

#include "http/router.h"
#include "service/teampackage/import_gate.h"
#include "service/teampackage/service.h"

namespace orbana::api {

class TeamPackageHandler {
 public:
  // `max_form_size` is the server's body cap: the budget of an upload form.
  // Every import passes `imports`, which the team and asset routes share.
  TeamPackageHandler(const teampackage::Service& service, std::uint64_t max_form_size, teampackage::ImportGate& imports)
      : service_(service), max_form_size_(max_form_size), imports_(imports) {}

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
  std::uint64_t max_form_size_;
  teampackage::ImportGate& imports_;
};

}  // namespace orbana::api
