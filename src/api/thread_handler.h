#pragma once
// The /threads routes: a project's conversation threads, their status,
// phase and team.

#include "http/router.h"
#include "service/thread/removal.h"
#include "service/thread/service.h"

namespace orbana::api {

// The name of a thread created without one.
inline constexpr std::string_view kDefaultThreadName = "新任务";

class ThreadHandler {
 public:
  // A thread delete goes through `removal`, which ends its runs first.
  ThreadHandler(const thread::Service& service, const thread::Removal& removal)
      : service_(service), removal_(removal) {}

  ThreadHandler(const ThreadHandler&) = delete;
  ThreadHandler& operator=(const ThreadHandler&) = delete;

  // Opens /threads on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void update_status(http::RequestContext& ctx);
  void set_phase(http::RequestContext& ctx);
  void list_by_project(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);

 private:
  const thread::Service& service_;
  const thread::Removal& removal_;
};

}  // namespace orbana::api
