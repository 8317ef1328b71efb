#pragma once
// The invocation routes: a thread's agent invocations, starting one
// directly with an explicit role or configuration, reading and cancelling
// one, and every agent running in this process (what the installer's
// launcher polls).

#include "http/router.h"
#include "repo/project_repository.h"
#include "service/agent/engine.h"

namespace orbana::api {

class InvocationHandler {
 public:
  // `project_repo` may be null: a started run then works in the server's
  // own folder.
  InvocationHandler(agent::Engine& engine, const repo::ProjectRepository* project_repo)
      : engine_(engine), project_repo_(project_repo) {}

  InvocationHandler(const InvocationHandler&) = delete;
  InvocationHandler& operator=(const InvocationHandler&) = delete;

  // Adds /threads/:id/invocations and /invocations on the /api/v1 group.
  // The handler must outlive the router.
  void register_routes(http::RouteGroup& api);

  // GET /threads/:id/invocations: the thread's runs, newest first, as an
  // array; each run's input, full prompt and output at most 64 KiB, cut at
  // their middle in the store (get() answers them whole). Paged by `limit`
  // (at most 200; absent, not a number or not positive: every run) and
  // `before` (the id of the oldest run the caller holds; not an id: 400
  // "invalid before").
  void list_by_thread(http::RequestContext& ctx);
  void spawn(http::RequestContext& ctx);
  void list_running(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  // GET /invocations/:id/blocks: the run's newest blocks (`limit`, at most
  // and by default 200), in order, each text at most 64 KiB as in the
  // list: {"blocks", "total", "hasMore"}. An unknown run: 404 "invocation
  // not found".
  void blocks(http::RequestContext& ctx);
  void cancel(http::RequestContext& ctx);

 private:
  agent::Engine& engine_;
  const repo::ProjectRepository* project_repo_;
};

}  // namespace orbana::api
