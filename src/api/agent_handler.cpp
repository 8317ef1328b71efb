/*
 * Answers the /agents routes by checking the request, handing the work to the config service, the
 * engine or the debug thread manager, and turning the outcome into a JSON reply. The helpers that
 * check a path id, a body or a list's length write the error answer themselves, so a handler that
 * gets nothing back from them just returns. Lists of roles start from ids alone, and a callback
 * reads the rows page by page. Deletion hands the config service another callback, which ends a
 * role's runs through the engine.
 */
#include "api/agent_handler.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "api/api_common.h"
#include "api/outside_slot.h"
#include "base/context.h"

namespace orbana::repo {

// How the roles' addresses are answered: found by the paged reply's call.
Json to_json(const RoleAddress& a) {
  // A role without patterns gives an empty array and not null, so a reader can loop over the field
  // without testing it first.
  return Json{{"id", a.id.to_string()},
              {"name", a.name},
              {"isDefault", a.is_default},
              {"mentionPatterns", a.mention_patterns ? Json(*a.mention_patterns) : Json::array()}};
}

}  // namespace orbana::repo

namespace orbana::api {
namespace {

// Gives removed roles the same pattern shape as the live ones get: absent patterns become [], and
// one pattern "@dev" becomes ["@dev"].
Json patterns_json(const std::optional<std::vector<std::string>>& p) { return p ? Json(*p) : Json::array(); }

// Serves both create and update, so a rule changed here changes both routes. The first text of a
// row is the name a validation error shows, as in 'CreateAgentRequest.Name', and the second is the
// JSON key. An empty string fails the required check just as a missing key does.
const http::Binding<agent::CreateAgentRequest> kCreateAgentBinding{
    "CreateAgentRequest",
    {
        {"Name", "name", &agent::CreateAgentRequest::name, http::kRequired},
        {"Role", "role", &agent::CreateAgentRequest::role},
        {"BaseAgentID", "baseAgentId", &agent::CreateAgentRequest::base_agent_id},
        {"Description", "description", &agent::CreateAgentRequest::description},
        {"SystemPrompt", "systemPrompt", &agent::CreateAgentRequest::system_prompt, http::kRequired},
        {"MaxTokens", "maxTokens", &agent::CreateAgentRequest::max_tokens},
        {"Temperature", "temperature", &agent::CreateAgentRequest::temperature},
        {"IsDefault", "isDefault", &agent::CreateAgentRequest::is_default},
        {"RequiresHuman", "requiresHuman", &agent::CreateAgentRequest::requires_human},
        {"MentionPatterns", "mentionPatterns", &agent::CreateAgentRequest::mention_patterns},
    }};

struct BatchDeleteRequest {
  std::vector<std::string> ids;
};
// Required refuses a missing or null list but lets an empty one through, which is why batch_delete
// tests for emptiness itself.
const http::Binding<BatchDeleteRequest> kBatchDeleteBinding{
    "BatchDeleteRequest", {{"IDs", "ids", &BatchDeleteRequest::ids, http::kRequired}}};

struct DebugRequest {
  std::string input;
  std::string project_path;
  // Empty means that debug() makes a new thread for the run.
  std::string thread_id;
};
const http::Binding<DebugRequest> kDebugBinding{"DebugRequest",
                                                {
                                                    {"Input", "input", &DebugRequest::input, http::kRequired},
                                                    {"ProjectPath", "projectPath", &DebugRequest::project_path},
                                                    {"ThreadID", "threadId", &DebugRequest::thread_id},
                                                }};

struct CreateDebugThreadRequest {
  std::string project_path;
};
const http::Binding<CreateDebugThreadRequest> kCreateDebugThreadBinding{
    "CreateDebugThreadRequest", {{"ProjectPath", "projectPath", &CreateDebugThreadRequest::project_path}}};

struct ContinueDebugRequest {
  std::string message;
};
const http::Binding<ContinueDebugRequest> kContinueDebugBinding{
    "ContinueDebugRequest", {{"Message", "message", &ContinueDebugRequest::message, http::kRequired}}};

struct QuestionAnswerRequest {
  std::string tool_call_id;
  std::string answer;
  // The run that asked: a tool call id is unique only inside its run.
  // Optional, for callers that name the question by its tool call id alone.
  std::string invocation_id;
};
const http::Binding<QuestionAnswerRequest> kQuestionAnswerBinding{
    "QuestionAnswerRequest",
    {
        {"ToolCallID", "toolCallId", &QuestionAnswerRequest::tool_call_id, http::kRequired},
        {"Answer", "answer", &QuestionAnswerRequest::answer, http::kRequired},
        {"InvocationID", "invocationId", &QuestionAnswerRequest::invocation_id},
    }};

struct BatchGenerateConfigRequest {
  std::vector<std::string> agent_ids;
  // Empty picks the first entry of agent::kCliTypes.
  std::string cli_type;
};
const http::Binding<BatchGenerateConfigRequest> kBatchGenerateBinding{
    "BatchGenerateConfigRequest",
    {
        {"AgentIDs", "agentIds", &BatchGenerateConfigRequest::agent_ids, http::kRequired},
        {"CLIType", "cliType", &BatchGenerateConfigRequest::cli_type},
    }};

struct BatchUpdateBaseAgentRequest {
  std::vector<std::string> agent_ids;
  std::string base_agent_id;
};
// Since baseAgentId is required and an empty text fails that check, this route can't be called
// without naming a base agent.
const http::Binding<BatchUpdateBaseAgentRequest> kBatchUpdateBaseAgentBinding{
    "BatchUpdateBaseAgentRequest",
    {
        {"AgentIDs", "agentIds", &BatchUpdateBaseAgentRequest::agent_ids, http::kRequired},
        {"BaseAgentID", "baseAgentId", &BatchUpdateBaseAgentRequest::base_agent_id, http::kRequired},
    }};

constexpr std::string_view kConfigNotFound = "config not found";
constexpr std::string_view kDebugThreadNotFound = "debug thread not found";
constexpr std::string_view kFailedToCheckReferences = "failed to check references";

// The ids in order; the first that is no UUID answers 400 and gives nullopt.
std::optional<std::vector<Uuid>> agent_ids(http::RequestContext& ctx, const std::vector<std::string>& texts) {
  // Keeps one id per text at the same position, duplicates included. An empty list gives an empty
  // vector and not nullopt, so callers can take nullopt to mean that the error is already
  // answered.
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    auto id = Uuid::parse(text);
    if (!id) {
      reply_error(ctx, 400, "无效的Agent ID: " + text);
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  return ids;
}

// Starts from an array so that no templates gives [] and not null; check_references puts null in
// its place where it wants that.
Json template_names(const std::vector<model::WorkflowTemplate>& templates) {
  Json names = Json::array();
  for (const auto& t : templates) names.push_back(t.name);
  return names;
}

// A debug run that could not start: the caller's fault where it gave no
// folder to work in, the server's otherwise.
void reply_debug_error(http::RequestContext& ctx, const Error& err) {
  // Told by the error's code and not by its text, so the message can be reworded freely. A busy
  // agent, for example, carries another code and goes on to the service error reply.
  if (err.has_code(agent::kNoWorkFolder)) return reply_error(ctx, 400, err.message());
  reply_service_error(ctx, err);
}

Json names_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

}  // namespace

void AgentHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/agents");
  g.get("", [this](http::RequestContext& c) { list(c); });
  g.post("", [this](http::RequestContext& c) { create(c); });
  // A GET of this path also fits /:id, which would answer 400 because "addressing" is no UUID. The
  // fixed paths therefore have to win over the id, and a new one needs the same care.
  g.get("/addressing", [this](http::RequestContext& c) { addressing(c); });
  g.get("/addressing/revision", [this](http::RequestContext& c) { addressing_revision(c); });
  g.get("/role/:role", [this](http::RequestContext& c) { get_by_role(c); });
  g.post("/debug/thread", [this](http::RequestContext& c) { create_debug_thread(c); });
  g.post("/debug/:threadId/continue", [this](http::RequestContext& c) { continue_debug(c); });
  g.post("/question/:threadId/answer", [this](http::RequestContext& c) { submit_question_answer(c); });
  g.post("/batch-generate-config", [this](http::RequestContext& c) { batch_generate_config(c); });
  g.post("/batch-update-base-agent", [this](http::RequestContext& c) { batch_update_base_agent(c); });
  g.post("/batch-delete", [this](http::RequestContext& c) { batch_delete(c); });
  g.post("/:id/refs", [this](http::RequestContext& c) { check_references(c); });
  g.post("/:id/copy", [this](http::RequestContext& c) { copy(c); });
  g.post("/:id/debug", [this](http::RequestContext& c) { debug(c); });
  g.get("/:id", [this](http::RequestContext& c) { get(c); });
  g.put("/:id", [this](http::RequestContext& c) { update(c); });
  g.del("/:id", [this](http::RequestContext& c) { remove(c); });
}

void AgentHandler::list(http::RequestContext& ctx) {
  reply_roles(ctx, d_.config_svc.list_ids(ctx.context()));
}

// Takes the Result unopened, so list and get_by_role share one place that answers a failed id
// lookup. The callback keeps a pointer to the service and a context of its own, so it doesn't lean
// on this function's locals.
void AgentHandler::reply_roles(http::RequestContext& ctx, Result<std::vector<Uuid>> ids) {
  if (!ids) return reply_service_error(ctx, ids.error());
  reply_ok_paged<model::AgentRoleConfig>(ctx, std::move(*ids),
                                         [svc = &d_.config_svc, c = ctx.context()](std::span<const Uuid> page) {
                                           return svc->find_by_ids(c, page);
                                         });
}

void AgentHandler::addressing(http::RequestContext& ctx) {
  // The roles a page at a time, as the lists are: with every role at its
  // bound on patterns the answer is megabytes. The removed are few
  // (AgentConfigRepository::kRemovedKept) and go first, as the object's
  // keys sort.
  auto ids = d_.config_svc.list_ids(ctx.context());
  if (!ids) return reply_service_error(ctx, ids.error());
  // Both lists are read before the reply is begun, so a failure of either can still be answered as
  // an error.
  auto removed = d_.config_svc.list_removed(ctx.context());
  if (!removed) return reply_service_error(ctx, removed.error());
  Json gone = Json::array();
  for (const auto& r : *removed) {
    gone.push_back(Json{{"id", r.id.to_string()}, {"name", r.name}, {"mentionPatterns", patterns_json(r.mention_patterns)}});
  }
  // Builds one object around the paged array: the removed roles are serialised whole into the text
  // before it, and the closing brace comes after it. With no removed roles and one live role the
  // answer has the form {"removed":[],"roles":[{...}]}.
  reply_ok_paged<repo::RoleAddress>(
      ctx, std::move(*ids),
      [svc = &d_.config_svc, c = ctx.context()](std::span<const Uuid> page) { return svc->find_addresses(c, page); },
      {.before = R"({"removed":)" + dump_json(gone) + R"(,"roles":)", .after = "}"});
}

void AgentHandler::addressing_revision(http::RequestContext& ctx) {
  if (d_.routing == nullptr) return reply_error(ctx, 404, "not found");
  reply_ok(ctx, Json{{"revision", d_.routing->revision()}});
}

void AgentHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateAgentBinding);
  if (!body) return;
  auto created = d_.config_svc.create(ctx.context(), *body);
  if (!created) return reply_service_error(ctx, created.error());
  // Dereferenced twice: once for the Result and once for the pointer-like value inside it.
  reply_created(ctx, model::to_json(**created));
}

void AgentHandler::get_by_role(http::RequestContext& ctx) {
  // A role name that nobody has gives 200 with an empty array, not 404.
  reply_roles(ctx, d_.config_svc.role_ids(ctx.context(), ctx.request().params.get("role")));
}

void AgentHandler::create_debug_thread(http::RequestContext& ctx) {
  // The body is optional: one that cannot be read names no project folder.
  std::string project_path;
  // Calls bind directly because bind_body would answer 400 for an empty body. When binding fails
  // the path stays empty and the thread is still made; a run in it then needs a folder from its
  // own request.
  if (auto body = kCreateDebugThreadBinding.bind(ctx.request().body)) project_path = std::move(body->project_path);
  const agent::DebugThread thread = d_.debug_threads.create_thread(std::move(project_path));
  reply_ok(ctx, Json{{"threadId", thread.id.to_string()}});
}

void AgentHandler::continue_debug(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  // Checked before the body, so an expired thread is told as such.
  if (!d_.debug_threads.get_thread(*thread_id)) return reply_error(ctx, 404, kDebugThreadNotFound);
  auto body = bind_body(ctx, kContinueDebugBinding);
  if (!body) return;
  // Success means that the run was started, not that it has finished, so the reply below says just
  // "sent".
  if (auto st = d_.engine.continue_debug_agent(ctx.context(), *thread_id, body->message); !st) {
    return reply_debug_error(ctx, st.error());
  }
  reply_ok(ctx, Json{{"status", "sent"}});
}

void AgentHandler::submit_question_answer(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto body = bind_body(ctx, kQuestionAnswerBinding);
  if (!body) return;
  std::string author = ctx.request().headers.get("X-User-ID");
  // The engine gets a non-empty author even when the header carries none.
  if (author.empty()) author = "anonymous";
  // asked_in keeps its default unless the body names a run; the engine then finds the question by
  // thread and tool call id. A malformed run id is refused instead of being dropped, as dropping
  // it would widen the search to other runs in the thread.
  agent::QuestionRef question{.tool_call_id = body->tool_call_id};
  if (!body->invocation_id.empty()) {
    auto asked_in = Uuid::parse(body->invocation_id);
    if (!asked_in) return reply_error(ctx, 400, "invalid invocationId");
    question.asked_in = *asked_in;
  }
  if (auto st = d_.engine.answer_question(ctx.context(), *thread_id, question, body->answer, author); !st) {
    // The thread holds no such question.
    if (is_not_found(st.error())) return reply_error(ctx, 404, st.error().message());
    // The question was answered or ended without an answer, or cannot be
    // answered now: the text says which.
    if (st.error().kind() == ErrorKind::Conflict) return reply_error(ctx, 409, st.error().message());
    return reply_service_error(ctx, st.error());
  }
  reply_ok(ctx, Json{{"status", "success"}});
}

void AgentHandler::batch_generate_config(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kBatchGenerateBinding);
  // The order matters: body is tested before it is dereferenced, and the length is bounded before
  // any id is parsed.
  if (!body || !list_within(ctx, "agentIds", body->agent_ids.size())) return;
  auto ids = agent_ids(ctx, body->agent_ids);
  if (!ids) return;
  const std::string cli_type = body->cli_type.empty() ? std::string(agent::kCliTypes[0]) : body->cli_type;
  if (!agent::is_cli_type(cli_type)) {
    return reply_error(ctx, 400, "cliType 必须是 claude_code、open_code 或 open_code_acp");
  }
  // The batch writes every role's folder: slow local work, one place of it.
  auto slot = take_outside_slot(d_.slow, "config-batch", ctx, "too many batch generations in progress");
  if (!slot) return;
  // There is no error branch because failures are told per role inside the result. One known and
  // one unknown id give total 2, success 1 and failed 1, with status 200.
  const auto result = d_.config_svc.batch_generate_config(ctx.context(), *ids, cli_type, d_.config_generator);
  reply_ok(ctx, agent::to_json(result));
}

void AgentHandler::batch_update_base_agent(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kBatchUpdateBaseAgentBinding);
  if (!body || !list_within(ctx, "agentIds", body->agent_ids.size())) return;
  auto ids = agent_ids(ctx, body->agent_ids);
  if (!ids) return;
  // Parsed after the agent ids, so when both are malformed the answer names the first bad agent
  // id.
  auto base_agent_id = Uuid::parse(body->base_agent_id);
  if (!base_agent_id) return reply_error(ctx, 400, "无效的基础Agent ID");
  auto result = d_.config_svc.batch_update_base_agent(ctx.context(), *ids, *base_agent_id);
  // An unknown base agent fails the whole request here, while an unknown role is just a failed
  // entry in the result.
  if (!result) return reply_service_error(ctx, result.error());
  reply_ok(ctx, agent::to_json(*result));
}

agent::ConfigService::EndRuns AgentHandler::end_role_runs(http::RequestContext& ctx) {
  // The config service calls this with a role's id before the role goes. It captures this and a
  // context of its own, so it must not be kept longer than the handler lives.
  return [this, c = ctx.context()](const Uuid& role_id) { return d_.engine.cancel_role_runs(c, role_id); };
}

void AgentHandler::batch_delete(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kBatchDeleteBinding);
  if (!body || !list_within(ctx, "ids", body->ids.size())) return;
  // The binding accepts [], so the empty list is refused here.
  if (body->ids.empty()) return reply_error(ctx, 400, "ids is required");

  // Texts that are no UUID are passed over; the others keep their text for
  // the answer.
  std::vector<Uuid> ids;
  // Runs parallel to ids: texts[i] is the caller's spelling of ids[i]. The pointers lead into
  // body->ids, which must not be changed or moved before the reply is built.
  std::vector<const std::string*> texts;
  for (const auto& text : body->ids) {
    auto id = Uuid::parse(text);
    if (!id) continue;
    ids.push_back(*id);
    texts.push_back(&text);
  }
  // All or nothing: one system or referenced role in the list refuses the whole batch. Unknown
  // roles don't hinder it.
  auto removal = d_.config_svc.remove_unreferenced_roles(ctx.context(), ids, end_role_runs(ctx));
  if (!removal) return reply_service_error(ctx, removal.error());
  using Outcome = agent::Removal::Outcome;
  // Each outcome writes its own reply and returns. A new outcome needs a case here as well, since
  // nothing after the switch answers the request.
  switch (removal->outcome) {
    case Outcome::Removed:
      return reply_no_content(ctx);
    // The lookup of references itself failed, so the roles can't be called unused and the answer
    // is a server error, not a refusal.
    case Outcome::ReferencesUnknown:
      return reply_error(ctx, 500, kFailedToCheckReferences);
    case Outcome::SystemRole: {
      Json out = Json::object();
      out["error"] = "系统预置角色不可删除";
      out["hasSystemAgent"] = true;
      out["systemAgentName"] = removal->system_role_name;
      return ctx.response().set_json(400, out);
    }
    case Outcome::Referenced: {
      Json referenced = Json::array();
      for (const auto& role : removal->referenced) {
        Json info = Json::object();
        // position counts within the parsed ids, not within the request's list. For ["junk", A, B]
        // the ids are [A, B]; if B is referenced its position is 1, and texts[1] is B as the
        // caller wrote it, whereas body->ids[1] would be A.
        info["id"] = *texts[role.position];
        info["name"] = role.name;
        info["workflowNames"] = names_json(role.template_names);
        referenced.push_back(std::move(info));
      }
      Json out = Json::object();
      out["error"] = "部分Agent被工作流引用，无法删除";
      out["referencedAgents"] = std::move(referenced);
      return ctx.response().set_json(400, out);
    }
  }
}

void AgentHandler::check_references(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto templates = d_.config_svc.referencing_templates(ctx.context(), *id);
  if (!templates) return reply_service_error(ctx, templates.error());
  Json out = Json::object();
  out["referenced"] = !templates->empty();
  out["referenceCount"] = templates->size();
  // With no references this is null while referenceDetails is an empty array; callers see both
  // forms.
  out["referenceNames"] = templates->empty() ? Json() : template_names(*templates);
  out["referenceDetails"] = to_json_array(*templates);
  reply_ok(ctx, out);
}

void AgentHandler::copy(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto created = d_.config_svc.copy(ctx.context(), *id);
  if (!created) {
    // Split off so that an unknown source role answers with the same text as get and debug.
    if (is_not_found(created.error())) return reply_error(ctx, 404, kConfigNotFound);
    return reply_service_error(ctx, created.error());
  }
  reply_created(ctx, model::to_json(**created));
}

void AgentHandler::debug(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kDebugBinding);
  if (!body) return;
  auto config = d_.config_svc.get_by_id(ctx.context(), *id);
  if (!config) return reply_error(ctx, 404, kConfigNotFound);

  // A thread named in the request must parse and still be known; otherwise nothing is started.
  // Without one, a fresh thread is made and its id goes back in the reply, so the caller can
  // continue in it.
  Uuid thread_id;
  if (!body->thread_id.empty()) {
    auto parsed = Uuid::parse(body->thread_id);
    if (!parsed) return reply_error(ctx, 400, "invalid threadId");
    if (!d_.debug_threads.get_thread(*parsed)) return reply_error(ctx, 404, kDebugThreadNotFound);
    thread_id = *parsed;
    // Also called when the body gives no folder; the thread then keeps the one it had, and the run
    // works there.
    d_.debug_threads.set_project_path(thread_id, body->project_path);
  } else {
    // The path is passed without a move because the spawn request below still needs it.
    thread_id = d_.debug_threads.create_thread(body->project_path).id;
  }

  agent::SpawnRequest req;
  req.thread_id = thread_id;
  // The id, role and human flag come from the stored configuration, not from the request, so a
  // debug run uses the role as saved.
  req.config_id = (*config)->id;
  req.role = (*config)->role;
  req.requires_human = (*config)->requires_human;
  req.input = std::move(body->input);
  req.project_path = std::move(body->project_path);
  auto inv = d_.engine.spawn_debug_agent(ctx.context(), req);
  if (!inv) return reply_debug_error(ctx, inv.error());

  Json out = Json::object();
  out["invocationId"] = inv->id.to_string();
  out["threadId"] = thread_id.to_string();
  // The run goes on after this reply, so its output isn't known yet; it reaches clients as events
  // of the thread.
  out["output"] = "";
  reply_ok(ctx, out);
}

void AgentHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto config = d_.config_svc.get_by_id(ctx.context(), *id);
  if (!config) return reply_error(ctx, 404, kConfigNotFound);
  reply_ok(ctx, model::to_json(**config));
}

void AgentHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kCreateAgentBinding);
  if (!body) return;
  // Replaces the role as a whole: a field the body leaves out is cleared, not kept, so callers
  // have to send every value they want to retain.
  auto updated = d_.config_svc.update(ctx.context(), *id, *body);
  if (!updated) return reply_service_error(ctx, updated.error());
  reply_ok(ctx, model::to_json(**updated));
}

void AgentHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto removal = d_.config_svc.remove_unreferenced(ctx.context(), *id, end_role_runs(ctx));
  if (!removal) return reply_service_error(ctx, removal.error());
  using Outcome = agent::Removal::Outcome;
  // Unlike the batch route, this one also deletes system roles when no template lists them.
  if (removal->outcome == Outcome::Removed) return reply_no_content(ctx);
  // Every outcome but a reference with details ends here. The empty test also protects front()
  // below, which is undefined on an empty vector.
  if (removal->outcome != Outcome::Referenced || removal->referenced.empty()) {
    return reply_error(ctx, 500, kFailedToCheckReferences);
  }
  Json out = Json::object();
  out["error"] = "agent is referenced by workflow templates";
  out["referenced"] = true;
  // One role was asked about, so the first entry is the one to report.
  out["referenceNames"] = names_json(removal->referenced.front().template_names);
  ctx.response().set_json(400, out);
}

}  // namespace orbana::api
