#include "api/invocation_handler.h"

#include <algorithm>
#include <string>

#include "api/api_common.h"
#include "base/console.h"
#include "base/context.h"
#include "service/agent/content_block.h"
#include "service/agent/run_queries.h"
#include "service/agent/text.h"

namespace orbana::api {
namespace {

// The body of a direct start; not the engine's request of the same name.
struct SpawnRequest {
  std::string config_id;
  std::string role;
  std::string input;
};
const http::Binding<SpawnRequest> kSpawnBinding{"SpawnRequest",
                                                {
                                                    {"ConfigID", "configId", &SpawnRequest::config_id},
                                                    {"Role", "role", &SpawnRequest::role, http::kRequired},
                                                    {"Input", "input", &SpawnRequest::input, http::kRequired},
                                                }};

// The most of each run's long texts (input, full prompt, output) that a
// thread's list carries. The list is read whenever a thread opens and one
// run's output may be tens of megabytes; a longer text keeps its head and
// its end (where a failed run says why) around the engine's cut marker.
// The run's own read carries its texts whole.
constexpr std::size_t kListedTextBytes = 64 * 1024;

// The most runs one page of a thread's list holds.
constexpr std::int64_t kMostListedRuns = 200;

// The most of a run's blocks one read gives: its newest, where a run that
// stopped short shows how it stopped.
constexpr std::int64_t kMostBlocks = 200;

void bound_block_texts(agent::ContentBlockData& b) {
  for (std::string* text : {&b.content, &b.output}) {
    if (text->size() > kListedTextBytes) *text = agent::truncate_head_tail(*text, kListedTextBytes);
  }
}

}  // namespace

void InvocationHandler::register_routes(http::RouteGroup& api) {
  api.get("/threads/:id/invocations", [this](http::RequestContext& c) { list_by_thread(c); });
  api.post("/threads/:id/invocations", [this](http::RequestContext& c) { spawn(c); });
  auto g = api.group("/invocations");
  g.get("/running", [this](http::RequestContext& c) { list_running(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.get("/:id/blocks", [this](http::RequestContext& c) { blocks(c); });
  g.post("/:id/cancel", [this](http::RequestContext& c) { cancel(c); });
}

void InvocationHandler::list_by_thread(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!thread_id) return;
  agent::ThreadRunsPage page{.text_bytes = kListedTextBytes};
  // Without `limit` the list is whole; a page is the answer's array all the
  // same, and one shorter than its limit is the last.
  if (auto limit = http::query_int(ctx.request(), "limit", 0); limit && *limit > 0) {
    page.limit = static_cast<std::size_t>(std::min(*limit, kMostListedRuns));
  }
  if (const std::string before = ctx.request().query.get("before"); !before.empty()) {
    auto id = Uuid::parse(before);
    if (!id) return reply_error(ctx, 400, "invalid before");
    page.before = *id;
  }
  auto invocations = engine_.get_invocations_by_thread(ctx.context(), *thread_id, page);
  if (!invocations) return reply_service_error(ctx, invocations.error());
  reply_ok(ctx, to_json_array(*invocations));
}

void InvocationHandler::spawn(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!thread_id) return;
  auto body = bind_body(ctx, kSpawnBinding);
  if (!body) return;

  // Without the owning project the run works in the server's own folder.
  std::string project_path;
  if (project_repo_ != nullptr) {
    if (auto project = project_repo_->get_by_thread_id(ctx.context(), *thread_id)) project_path = project->local_path;
  }
  print_line("[DEBUG] Spawn request: threadID=" + thread_id->to_string() + ", role=" + body->role +
             ", configID=" + body->config_id + ", input=" + body->input + ", projectPath=" + project_path + "\n");

  agent::SpawnRequest req;
  req.thread_id = *thread_id;
  req.role = std::move(body->role);
  req.input = std::move(body->input);
  req.project_path = std::move(project_path);
  if (!body->config_id.empty()) {
    auto config_id = Uuid::parse(body->config_id);
    if (!config_id) {
      print_line("[DEBUG] Failed to parse configID: " + config_id.error().message() + "\n");
      return reply_error(ctx, 400, "invalid config_id");
    }
    req.config_id = *config_id;
  }
  auto inv = engine_.spawn_agent(ctx.context(), std::move(req));
  if (!inv) {
    print_line("[DEBUG] SpawnAgent failed: " + inv.error().message() + "\n");
    return reply_service_error(ctx, inv.error());
  }
  reply_created(ctx, model::to_json(*inv));
}

void InvocationHandler::list_running(http::RequestContext& ctx) {
  auto running = engine_.run_queries().get_all_running_agents(ctx.context());
  if (!running) return reply_service_error(ctx, running.error());
  // An empty array, never null, when nothing runs.
  reply_ok(ctx, Json{{"instances", to_json_array(*running)}});
}

void InvocationHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto inv = engine_.get_invocation_status(ctx.context(), *id);
  if (!inv) return reply_error(ctx, 404, "invocation not found");
  reply_ok(ctx, model::to_json(*inv));
}

void InvocationHandler::blocks(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto limit = http::query_int(ctx.request(), "limit", kMostBlocks);
  const std::int64_t most = limit && *limit > 0 ? std::min(*limit, kMostBlocks) : kMostBlocks;
  auto run = engine_.run_queries().run_blocks(ctx.context(), *id, static_cast<std::size_t>(most));
  if (!run) {
    if (is_not_found(run.error())) return reply_error(ctx, 404, "invocation not found");
    return reply_service_error(ctx, run.error());
  }
  for (auto& b : run->blocks) bound_block_texts(b);
  reply_ok(ctx, Json{{"blocks", agent::blocks_to_json(run->blocks)},
                     {"total", run->total},
                     {"hasMore", run->total > run->blocks.size()}});
}

void InvocationHandler::cancel(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto next = engine_.cancel_and_tell_next(ctx.context(), *id);
  // A run that has nothing left to stop (its ending waits for the store).
  if (!next && next.error().kind() == ErrorKind::Conflict) return reply_error(ctx, 409, next.error().message());
  if (!next) return reply_store_or_service_error(ctx, next.error());
  // The person learns which waiting message the thread turns to now.
  reply_ok(ctx, Json{{"next", *next ? model::to_json(**next) : Json()}});
}

}  // namespace orbana::api
