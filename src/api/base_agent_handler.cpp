/*
 * Translates the base agent routes into calls on the service and its results into JSON. Handlers
 * taking an id parse it before anything else, and records leave through public_json, which blanks
 * the token. Writes of a record report failures with reply_write_error, which can answer 400 for a
 * refused value, while the other service calls mostly use reply_service_error. Changing the
 * default flag answers with the list read afresh, so a page can redraw from one reply.
 */
#include "api/base_agent_handler.h"

#include "api/api_common.h"
#include "api/outside_slot.h"
#include "base/context.h"

namespace orbana::api {
namespace {

const http::Binding<agent::CreateBaseAgentRequest> kCreateBaseAgentBinding{
    "CreateBaseAgentRequest",
    {
        {"Name", "name", &agent::CreateBaseAgentRequest::name, http::kRequired},
        {"Type", "type", &agent::CreateBaseAgentRequest::type, http::kRequired},
        {"APIURL", "apiUrl", &agent::CreateBaseAgentRequest::api_url},
        {"APIToken", "apiToken", &agent::CreateBaseAgentRequest::api_token},
        {"DefaultModel", "defaultModel", &agent::CreateBaseAgentRequest::default_model},
        {"CLIPath", "cliPath", &agent::CreateBaseAgentRequest::cli_path},
        {"GitBashPath", "gitBashPath", &agent::CreateBaseAgentRequest::git_bash_path},
        {"MaxTokens", "maxTokens", &agent::CreateBaseAgentRequest::max_tokens},
        {"TimeoutMinutes", "timeoutMinutes", &agent::CreateBaseAgentRequest::timeout_minutes},
    }};

// The service hands out token-free copies; emptying again here keeps that
// promise even if a record ever arrives with one.
Json public_json(model::BaseAgent a) {
  // The parameter is this function's own object, so the caller's record is not blanked. As the
  // token is empty by the time to_json runs, the tokenSet flag in replies cannot be worked out
  // from it there.
  a.api_token.clear();
  return model::to_json(a);
}

// Keeps the order of the input, one entry per agent; list() relies on this when it adds to entries
// by index.
Json public_list(const std::vector<model::BaseAgent>& agents) {
  Json out = Json::array();
  for (const auto& a : agents) out.push_back(public_json(a));
  return out;
}

}  // namespace

void BaseAgentHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/base-agents");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  // This fixed segment has to win over "/:id" for GET; read as an id, "types" would be answered
  // 400 "invalid id".
  g.get("/types", [this](http::RequestContext& c) { get_types(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
  g.post("/:id/test", [this](http::RequestContext& c) { test(c); });
  g.put("/:id/default", [this](http::RequestContext& c) { set_default(c); });
  g.del("/:id/default", [this](http::RequestContext& c) { clear_default(c); });
}

void BaseAgentHandler::list(http::RequestContext& ctx) {
  auto agents = service_.list(ctx.context());
  if (!agents) return reply_service_error(ctx, agents.error());
  Json out = public_list(*agents);
  // Whether the server finds the agent's CLI at all: on a fresh machine the
  // page says what to install before a run fails on it.
  for (std::size_t i = 0; i < agents->size(); ++i) {
    // Entry i of the JSON belongs to agent i because public_list keeps the order. The flag is
    // worked out for each request and is not part of the stored record.
    out[i]["cliFound"] = service_.cli_found((*agents)[i]);
  }
  reply_ok(ctx, out);
}

void BaseAgentHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateBaseAgentBinding);
  if (!body) return;
  auto created = service_.create(ctx.context(), *body);
  if (!created) return reply_write_error(ctx, created.error());
  reply_created(ctx, public_json(std::move(*created)));
}

void BaseAgentHandler::get_types(http::RequestContext& ctx) {
  Json out = Json::array();
  for (const auto& t : service_.get_types()) out.push_back(agent::to_json(t));
  reply_ok(ctx, out);
}

void BaseAgentHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, agent::kErrBaseAgentNotFound);
  reply_ok(ctx, public_json(std::move(*found)));
}

void BaseAgentHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // Update is parsed by its own reader instead of a binding because it must tell an absent field
  // from an empty one: "gitBashPath":"" clears the stored path, while leaving the key out keeps
  // it.
  auto doc = http::detail::parse_body(ctx.request().body, "UpdateBaseAgentRequest");
  if (!doc) return reply_error(ctx, 400, doc.error().message());
  auto req = agent::parse_update_base_agent_request(*doc);
  if (!req) return reply_error(ctx, 400, req.error().message());
  auto updated = service_.update(ctx.context(), *id, *req);
  if (!updated) return reply_write_error(ctx, updated.error());
  reply_ok(ctx, public_json(std::move(*updated)));
}

void BaseAgentHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = service_.remove(ctx.context(), *id); !st) {
    // Roles still run on it: the person must move them first.
    if (is_conflict(st.error())) return reply_error(ctx, 409, st.error().message());
    return reply_service_error(ctx, st.error());
  }
  reply_no_content(ctx);
}

void BaseAgentHandler::test(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  Json out = Json::object();
  // Taken before the service is called, so a refused request never starts a CLI. The slot is a
  // local, so it is held for the whole probe.
  auto slot = waits_.take("base-agent-test");
  if (!slot) {
    out["success"] = false;
    out["message"] = std::string(outside_refusal_text(slot, "too many connection tests in progress"));
    return ctx.response().set_json(503, out);
  }
  // A failed probe and an unknown id both answer 400 with success and message, not the "error" key
  // of the other routes.
  if (auto st = service_.test_connection(ctx.context(), *id); !st) {
    out["success"] = false;
    out["message"] = st.error().message();
    return ctx.response().set_json(400, out);
  }
  out["success"] = true;
  out["message"] = "Connection successful";
  reply_ok(ctx, out);
}

void BaseAgentHandler::set_default(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = service_.set_default(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_list_or(ctx, "设置成功");
}

void BaseAgentHandler::clear_default(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = service_.clear_default(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_list_or(ctx, "取消成功");
}

void BaseAgentHandler::reply_list_or(http::RequestContext& ctx, std::string_view fallback) {
  auto agents = service_.list(ctx.context());
  // The flag has already changed by now, so a list that cannot be read must not turn the answer
  // into a failure; the caller gets 200 with the fallback text.
  if (!agents) {
    Json out = Json::object();
    out["message"] = std::string(fallback);
    return reply_ok(ctx, out);
  }
  reply_ok(ctx, public_list(*agents));
}

}  // namespace orbana::api
