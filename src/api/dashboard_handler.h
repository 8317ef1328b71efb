#pragma once
// The /dashboard routes of the web client's start page: totals, today's
// busiest agents and teams, every team with its agents and their assets,
// and the threads with an agent running, read through the dashboard
// repository. A failed query leaves its part of the answer at zero or
// empty, with one exception: the teams are read and sent a page at a time
// (as GET /agents is), and a page of teams that cannot be read once their
// ids were ends the answer as a paged list ends, never as a list that
// looks whole.

#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "repo/dashboard_repository.h"

namespace orbana::api {

class DashboardHandler {
 public:
  explicit DashboardHandler(repo::DashboardRepository repo) : repo_(std::move(repo)) {}

  DashboardHandler(const DashboardHandler&) = delete;
  DashboardHandler& operator=(const DashboardHandler&) = delete;

  // Opens /dashboard on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void get_stats(http::RequestContext& ctx);
  void get_workflows_with_assets(http::RequestContext& ctx);
  void get_active_threads(http::RequestContext& ctx);

 private:
  repo::DashboardRepository repo_;
};

// A team's stored agent list, read tolerantly: a JSON array of texts as it
// is; otherwise, between the brackets, every double-quoted run that is not
// empty (no escapes recognised, bytes kept as they are). Empty, "[]",
// "null" and text that is not bracketed give no ids.
std::vector<std::string> parse_json_array(std::string_view text);

}  // namespace orbana::api
