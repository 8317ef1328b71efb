#pragma once
// The /agents routes: agent role configurations (list, read, create,
// replace, delete one or many, which workflow templates use one, copy with
// bindings, one base agent on many roles, configuration folders for many
// roles), the light list a page's addressee preview reads, trying a role on its own in a debug thread, and the answer to a
// running agent's question.

#include "base/outside_slots.h"
#include "events/routing_changes.h"
#include "http/router.h"
#include "service/agent/config_service.h"
#include "service/agent/debug_thread_manager.h"
#include "service/agent/engine.h"

namespace orbana::api {

class AgentHandler {
 public:
  struct Deps {
    agent::ConfigService& config_svc;
    agent::Engine& engine;
    agent::DebugThreadManager& debug_threads;
    // Writes the configuration folders of a batch generation.
    agent::ConfigGenerator& config_generator;
    // The server's place for slow local work: a batch generation holds one
    // slot under "config-batch" (503 "too many batch generations in
    // progress" past its limits). Every list of ids keeps to kMaxListItems.
    OutsideSlots& slow;
    // The revision of what decides where a message goes; null: the
    // revision route answers 404.
    const events::RoutingChanges* routing = nullptr;
  };

  explicit AgentHandler(Deps deps) : d_(deps) {}

  AgentHandler(const AgentHandler&) = delete;
  AgentHandler& operator=(const AgentHandler&) = delete;

  // Opens /agents on the /api/v1 group. The handler must outlive the router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  // What a page needs to say where a typed message goes, and no more: each
  // role's id, name, default flag and mention patterns, and the removed
  // roles' names and patterns. A role's prompt can be large; a thread page
  // reads this on every open.
  void addressing(http::RequestContext& ctx);
  // {"revision"}: what a page compares with the revision it read the
  // addressing at (events/routing_changes.h), when it comes back to the tab
  // and before it sends; answered from memory.
  void addressing_revision(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get_by_role(http::RequestContext& ctx);
  void create_debug_thread(http::RequestContext& ctx);
  void continue_debug(http::RequestContext& ctx);
  void submit_question_answer(http::RequestContext& ctx);
  void batch_generate_config(http::RequestContext& ctx);
  void batch_update_base_agent(http::RequestContext& ctx);
  void batch_delete(http::RequestContext& ctx);
  void check_references(http::RequestContext& ctx);
  void copy(http::RequestContext& ctx);
  void debug(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);

 private:
  // A role goes only after its runs have ended, as a person's cancel ends
  // them.
  agent::ConfigService::EndRuns end_role_runs(http::RequestContext& ctx);
  // 200 with the roles `ids` name, read and sent a page at a time.
  void reply_roles(http::RequestContext& ctx, Result<std::vector<Uuid>> ids);

  Deps d_;
};

}  // namespace orbana::api
