/*
 * Serves three routes over the agent config service: syncing a project's config, previewing one
 * agent role's config and generating it. Each handler checks the path id first, then the body on
 * the POST routes, calls the service once and turns its result into JSON. The helpers
 * generation_body and agent_id answer the 400 themselves and return nullopt, so a caller must then
 * return without replying again.
 */
#include "api/config_gen_handler.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_common.h"
#include "base/time.h"
#include "service/agent/config_service.h"

namespace orbana::api {

namespace {

constexpr std::string_view kMissingProjectId = "缺少项目 ID";
constexpr std::string_view kMissingAgentId = "缺少 Agent ID";
constexpr std::string_view kBadAgentId = "无效的 Agent ID 格式";
// Names the types that agent::is_cli_type is expected to accept, so a change to that check needs a
// change to this text.
constexpr std::string_view kBadBaseAgentType = "baseAgentType 必须是 claude_code、open_code 或 open_code_acp";

// The body of both POST routes.
struct GenerationRequest {
  std::string base_agent_type;
  // Optional in both bindings; a body without it leaves the flag false.
  bool clean_existing = false;
};
// Has the same fields as kGenerateConfigBinding and differs only in the record name, so a field
// added to GenerationRequest has to be added to both.
const http::Binding<GenerationRequest> kSyncConfigBinding{
    "SyncConfigRequest",
    {
        {"BaseAgentType", "baseAgentType", &GenerationRequest::base_agent_type, http::kRequired},
        {"CleanExisting", "cleanExisting", &GenerationRequest::clean_existing},
    }};
const http::Binding<GenerationRequest> kGenerateConfigBinding{
    "GenerateAgentConfigRequest",
    {
        {"BaseAgentType", "baseAgentType", &GenerationRequest::base_agent_type, http::kRequired},
        {"CleanExisting", "cleanExisting", &GenerationRequest::clean_existing},
    }};

// The bound body with an accepted type; otherwise the 400 is answered.
std::optional<GenerationRequest> generation_body(http::RequestContext& ctx,
                                                 const http::Binding<GenerationRequest>& binding) {
  // Binds directly so that the binder's message can be given this route's own prefix.
  auto body = binding.bind(ctx.request().body);
  if (!body) {
    reply_error(ctx, 400, "请求参数错误: " + body.error().message());
    return std::nullopt;
  }
  // The required check only ensures that a type was given; an unknown one such as "foo" binds and
  // is refused here, before the service is called.
  if (!agent::is_cli_type(body->base_agent_type)) {
    reply_error(ctx, 400, kBadBaseAgentType);
    return std::nullopt;
  }
  return std::move(*body);
}

// The path's agent id, or the route's 400.
std::optional<Uuid> agent_id(http::RequestContext& ctx) {
  // An empty id and a malformed one get different texts: "" is reported as missing, "x" as a bad
  // format.
  const std::string text = ctx.request().param("id");
  if (text.empty()) {
    reply_error(ctx, 400, kMissingAgentId);
    return std::nullopt;
  }
  auto id = Uuid::parse(text);
  if (!id) {
    reply_error(ctx, 400, kBadAgentId);
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// The lambdas capture this, so the handler must outlive the routes it registers.
void ConfigGenHandler::register_routes(http::RouteGroup& api) {
  auto projects = api.group("/projects");
  projects.post("/:id/config/sync", [this](http::RequestContext& c) { sync_config(c); });
  auto agents = api.group("/agents");
  agents.get("/:id/config/preview", [this](http::RequestContext& c) { preview_agent_config(c); });
  agents.post("/:id/config/generate", [this](http::RequestContext& c) { generate_agent_config(c); });
}

void ConfigGenHandler::sync_config(http::RequestContext& ctx) {
  // Unlike an agent id, a project id is not parsed: any text that is not empty goes to the service
  // as it stands.
  const std::string project_id = ctx.request().param("id");
  if (project_id.empty()) return reply_error(ctx, 400, kMissingProjectId);
  auto body = generation_body(ctx, kSyncConfigBinding);
  if (!body) return;
  auto r = service_.generate_config(ctx.context(), {.project_id = project_id,
                                                    .base_agent_type = body->base_agent_type,
                                                    .clean_existing = body->clean_existing});
  if (!r) return reply_service_error(ctx, r.error());
  Json details = Json::array();
  Json failed = Json::array();
  Json refused = Json::array();
  // error and refused are tested separately, so a skill with both set appears in both lists, and
  // one that is only refused does not change the message. details keeps an entry for each result,
  // in the service's order.
  for (const auto& d : r->results) {
    details.push_back(configgen::to_json(d));
    if (d.error) failed.push_back(d.skill_name);
    if (d.refused) refused.push_back(d.skill_name);
  }
  // Failed copies still answer 200, so a client has to read failedSkills or the message. With
  // three results of which one has an error, the message ends in "1 个技能复制失败". It must be built
  // before failed is moved into the reply, as it needs the list's size.
  Json reply;
  // A skill that did not reach the project is no success to announce.
  reply["message"] = failed.empty() ? std::string("配置同步成功")
                                    : "配置同步未完成: " + std::to_string(failed.size()) + " 个技能复制失败";
  reply["projectId"] = r->project_id;
  reply["targetDir"] = r->target_dir;
  // Taken from the service's result and not counted from details.
  reply["skillsCount"] = r->skills_count;
  reply["agentRoles"] = r->agent_roles;
  reply["details"] = std::move(details);
  reply["failedSkills"] = std::move(failed);
  reply["refusedSkills"] = std::move(refused);
  reply_ok(ctx, reply);
}

void ConfigGenHandler::preview_agent_config(http::RequestContext& ctx) {
  auto id = agent_id(ctx);
  if (!id) return;
  // Takes no body, so no base agent type is chosen or checked for a preview.
  auto r = service_.preview_agent_config(ctx.context(), *id);
  if (!r) return reply_service_error(ctx, r.error());
  reply_ok(ctx, configgen::to_json(*r));
}

void ConfigGenHandler::generate_agent_config(http::RequestContext& ctx) {
  auto id = agent_id(ctx);
  if (!id) return;
  // Bound after the id check, so a request with both a bad id and a bad body is told about the id.
  auto body = generation_body(ctx, kGenerateConfigBinding);
  if (!body) return;
  auto r = service_.generate_agent_config(ctx.context(), {.agent_role_id = *id,
                                                          .base_agent_type = body->base_agent_type,
                                                          .clean_existing = body->clean_existing});
  if (!r) return reply_service_error(ctx, r.error());
  // Has no list of failed items as the sync reply does: a service error has already been answered
  // above, and what remains is reported as a success with its counts.
  Json reply;
  reply["message"] = "Agent配置生成成功";
  reply["agentId"] = r->agent_id;
  reply["configPath"] = r->config_path;
  reply["skillsCount"] = r->skills_count;
  reply["subagentsCount"] = r->subagents_count;
  reply["commandsCount"] = r->commands_count;
  reply["rulesCount"] = r->rules_count;
  reply["settingsCount"] = r->settings_count;
  // Sent as RFC 3339 text, since JSON has no time type.
  reply["generatedAt"] = format_rfc3339_nano(r->generated_at);
  reply_ok(ctx, reply);
}

}  // namespace orbana::api
