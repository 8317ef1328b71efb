/*
 * Answers the skill routes: plain reads and changes go straight to the skill service, while
 * uploads, repository imports and the federated directory go through the importer built in the
 * constructor. Creating and importing report a failure through reply_skill_error, which separates
 * the client's mistakes from the rest. Work that is slow or reaches outside first takes a slot,
 * after the request has been checked and before the importer is called, and holds it until the
 * method returns. Two sets of slots are used: one for unpacking uploads, one shared by both kinds
 * of import.
 */
#include "api/skill_handler.h"

#include "api/api_common.h"
#include "base/context.h"
#include "base/peer_fault.h"
#include "http/binding.h"
#include "api/settings_handler.h"
#include "http/multipart.h"

namespace orbana::api {
namespace {

// Required covers a missing field; a supportedAgents list that is there but empty gets through and
// is refused in create.
const http::Binding<skill::CreateSkillRequest> kCreateSkillBinding{
    "CreateSkillRequest",
    {
        {"Name", "name", &skill::CreateSkillRequest::name, http::kRequired},
        {"Description", "description", &skill::CreateSkillRequest::description},
        {"Tags", "tags", &skill::CreateSkillRequest::tags},
        {"SourceType", "sourceType", &skill::CreateSkillRequest::source_type, http::kRequired},
        {"SupportedAgents", "supportedAgents", &skill::CreateSkillRequest::supported_agents, http::kRequired},
        {"IsPublic", "isPublic", &skill::CreateSkillRequest::is_public},
    }};

// No field is required, so a body may change any part of these. The name and the source type are
// not listed, and this route cannot change them.
const http::Binding<skill::UpdateSkillRequest> kUpdateSkillBinding{
    "UpdateSkillRequest",
    {
        {"Description", "description", &skill::UpdateSkillRequest::description},
        {"Tags", "tags", &skill::UpdateSkillRequest::tags},
        {"SupportedAgents", "supportedAgents", &skill::UpdateSkillRequest::supported_agents},
        {"Status", "status", &skill::UpdateSkillRequest::status},
        {"IsPublic", "isPublic", &skill::UpdateSkillRequest::is_public},
    }};

struct BindSkillRequest {
  std::vector<Uuid> skill_ids;
};
const http::Binding<BindSkillRequest> kBindSkillBinding{
    "BindSkillRequest", {{"SkillIDs", "skillIds", &BindSkillRequest::skill_ids, http::kRequired}}};

struct RepoImportRequest {
  std::string repo_url;
};
// Bound directly rather than through bind_body, so the caller can replace the validation text with
// its own.
const http::Binding<RepoImportRequest> kRepoBinding{
    "ImportFromRepoRequest", {{"RepoURL", "repoUrl", &RepoImportRequest::repo_url, http::kRequired}}};

struct FederatedImportRequest {
  std::string registry_id;
  std::string skill_name;
};
// skillName is optional on purpose: without it the route lists the directory instead of importing.
const http::Binding<FederatedImportRequest> kFederatedBinding{
    "ImportFromFederatedRequest",
    {
        {"RegistryID", "registryId", &FederatedImportRequest::registry_id, http::kRequired},
        {"SkillName", "skillName", &FederatedImportRequest::skill_name},
    }};


// What the request got wrong is 400, anything else 500, with its text.
void reply_skill_error(http::RequestContext& ctx, const Error& err) {
  // An Invalid error marked kPeerFault came from what the other side sent, not from this request,
  // so it falls through to the service error reply.
  if (err.kind() == ErrorKind::Invalid && !err.has_code(kPeerFault)) return reply_error(ctx, 400, err.message());
  reply_service_error(ctx, err);
}

// Gives an array of {"name", "tags"} objects in the order of the built-in categories; an array
// rather than one object keyed by name keeps that order for the client.
Json built_in_tags_json() {
  Json out = Json::array();
  for (const auto& category : skill::built_in_tag_categories()) {
    Json tags = Json::array();
    for (auto t : category.tags) tags.push_back(std::string(t));
    Json c = Json::object();
    c["name"] = std::string(category.name);
    c["tags"] = std::move(tags);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// The extra 1 MiB leaves room for part headers, boundaries and the text fields: a limit of 5242880
// gives 6291456. `upload_max` must not be negative, as the cast would turn it into a huge bound;
// the constructor sees to that for its own value.
std::uint64_t skill_upload_body_limit(std::int64_t upload_max) {
  return static_cast<std::uint64_t>(upload_max) + (1u << 20);
}

// Whole megabytes, rounded down: 5242880 reads as 5MB and 1572864 as 1MB.
std::string skill_upload_size_text(std::int64_t upload_max) {
  return "文件大小超过限制，最大允许 " + std::to_string(upload_max / (1 << 20)) + "MB";
}

// A limit of zero or less means 5 MiB (5 << 20 = 5242880), so the checks in upload can rely on a
// positive value. The storage path and the import options are taken by value and moved on into the
// importer.
SkillHandler::SkillHandler(const skill::Service& service, std::string storage_path, std::int64_t upload_max,
                           OutsideSlots& waits, OutsideSlots& slow, SkillImportOptions import_options)
    : service_(service),
      upload_max_(upload_max > 0 ? upload_max : std::int64_t{5} << 20),
      waits_(waits),
      slow_(slow),
      importer_(service, {.storage_path = std::move(storage_path),
                          .directory_base_url = std::move(import_options.directory_base_url),
                          .repo_hosts = std::move(import_options.repo_hosts),
                          .git_program = std::move(import_options.git_program)}) {}

void SkillHandler::register_routes(http::RouteGroup& api) {
  auto skills = api.group("/skills");
  skills.get("", [this](http::RequestContext& c) { list(c); });
  // "/skills/tags" fits "/:id" too, where "tags" would be refused as an id; the fixed paths are
  // registered ahead of it.
  skills.get("/tags", [this](http::RequestContext& c) { get_tags(c); });
  skills.get("/tags/builtin", [this](http::RequestContext& c) { get_built_in_tags(c); });
  skills.post("", [this](http::RequestContext& c) { create(c); });
  skills.post("/upload", [this](http::RequestContext& c) { upload(c); });
  skills.post("/import/repo", [this](http::RequestContext& c) { import_from_repo(c); });
  skills.post("/import/federated", [this](http::RequestContext& c) { import_from_federated(c); });
  skills.get("/:id", [this](http::RequestContext& c) { get(c); });
  skills.put("/:id", [this](http::RequestContext& c) { update(c); });
  skills.del("/:id", [this](http::RequestContext& c) { remove(c); });
  skills.get("/:id/agents", [this](http::RequestContext& c) { get_bound_agents(c); });

  // Here the agent's id comes right after the group, unlike the settings routes, which put it
  // under /agent-roles.
  auto agent_skills = api.group("/agent-skills");
  agent_skills.get("/:agentId", [this](http::RequestContext& c) { get_agent_skills(c); });
  agent_skills.post("/:agentId", [this](http::RequestContext& c) { bind_skills(c); });
  agent_skills.del("/:agentId/:skillId", [this](http::RequestContext& c) { unbind_skill(c); });
}

void SkillHandler::list(http::RequestContext& ctx) {
  auto q = page_query(ctx);
  if (!q) return;
  const auto& query = ctx.request().query;
  // The filters are read under snake_case names, and an absent one arrives as an empty string.
  // Search and paging come from page_query, which has checked them.
  model::SkillListQuery filter{
      .tag = query.get("tag"),
      .source_type = query.get("source_type"),
      .agent_type = query.get("agent_type"),
      .search = q->search,
      .page = q->page,
      .page_size = q->page_size,
  };
  auto page = service_.list(ctx.context(), filter);
  if (!page) return reply_service_error(ctx, page.error());
  reply_ok(ctx, paged_reply(records_json(page->items), page->total, *q));
}

void SkillHandler::get_tags(http::RequestContext& ctx) {
  auto tags = service_.get_all_tags(ctx.context());
  if (!tags) return reply_service_error(ctx, tags.error());
  // Starts as an array, so a catalogue without tags is answered [] and not null.
  Json out = Json::array();
  for (auto& t : *tags) out.push_back(std::move(t));
  reply_ok(ctx, out);
}

void SkillHandler::get_built_in_tags(http::RequestContext& ctx) { reply_ok(ctx, built_in_tags_json()); }

void SkillHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateSkillBinding);
  if (!body) return;
  // The binding guarantees that the list was given, which makes the dereference valid, but not
  // that it has an entry. The reply is worded like a validation failure, with the tag 'min' in
  // place of 'required'.
  if (body->supported_agents->empty()) {
    return reply_error(ctx, 400,
                       "Key: 'CreateSkillRequest.SupportedAgents' Error:Field validation for 'SupportedAgents' "
                       "failed on the 'min' tag");
  }
  auto created = service_.create(ctx.context(), *body);
  if (!created) return reply_skill_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

void SkillHandler::upload(http::RequestContext& ctx) {
  const auto& req = ctx.request();
  // Refuses on the declared length before any parsing. It counts the whole body, so with a limit
  // of 5242880 a declared 5242881 is turned away whatever the file's own size.
  const std::string declared = req.headers.get("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    const long long n = std::strtoll(declared.c_str(), &end, 10);
    // The end pointer must sit on the terminator: "12x" is not taken for 12 but left to the checks
    // below. A number too large for long long is clamped to the maximum by strtoll and so still
    // counts as over the limit.
    if (end != nullptr && *end == '\0' && n > upload_max_) {
      return reply_error(ctx, 400, skill_upload_size_text(upload_max_));
    }
  }
  auto form = http::parse_multipart(req, {.max_total_size = skill_upload_body_limit(upload_max_)});
  // Replaces a form that failed to parse, so the lookup below finds no file; `form` itself is kept
  // to tell why.
  const http::MultipartForm empty;
  const http::MultipartForm& f = form ? *form : empty;
  const http::MultipartFile* file = f.file("file");
  if (file == nullptr) {
    // A form over the reader's budget lost its parts to the limit, not to
    // the client.
    if (!form && form.error().message() == "multipart: message too large") {
      return reply_error(ctx, 400, skill_upload_size_text(upload_max_));
    }
    // A body that is no form at all ends here as well, the same as a form without a file.
    return reply_error(ctx, 400, "请选择要上传的文件");
  }
  // The check that holds whatever length was declared, on the bytes of the file itself. A file of
  // exactly the limit passes.
  if (static_cast<std::int64_t>(file->data.size()) > upload_max_) {
    return reply_error(ctx, 400, skill_upload_size_text(upload_max_));
  }
  if (upload_extension(file->filename) != ".zip") return reply_error(ctx, 400, "只支持 .zip 格式的文件");

  // Taken last, so refused uploads never occupy a place, and kept in a named variable because it
  // must last through the unpacking.
  auto slot = slow_.take("unpack");
  if (!slot) return reply_error(ctx, 503, "too many uploads being unpacked");
  // Optional fields that the form left out reach the importer as empty strings.
  auto created = importer_.upload(ctx.context(), {.bytes = file->data,
                                                  .directory_name = std::string(f.value("directory_name").value_or("")),
                                                  .description = std::string(f.value("description").value_or("")),
                                                  .source_type = std::string(f.value("source_type").value_or(""))});
  if (!created) return reply_skill_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

// Both imports use the one key "skill-import" and so count against the same share. On refusal the
// reply has already been written with the text given here, and callers only return.
OutsideSlot SkillHandler::import_slot(http::RequestContext& ctx) {
  return take_outside_slot(waits_, "skill-import", ctx, "too many skill imports in progress");
}

void SkillHandler::import_from_repo(http::RequestContext& ctx) {
  auto body = kRepoBinding.bind(ctx.request().body);
  // One fixed text for malformed JSON and for a missing repoUrl alike.
  if (!body) return reply_error(ctx, 400, "请输入仓库地址");
  // Comes after the body check, so a malformed request costs no slot, and before the importer,
  // whose work depends on a remote host.
  auto slot = import_slot(ctx);
  if (!slot) return;
  auto created = importer_.import_from_repo(ctx.context(), body->repo_url);
  if (!created) return reply_skill_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

void SkillHandler::import_from_federated(http::RequestContext& ctx) {
  auto body = kFederatedBinding.bind(ctx.request().body);
  if (!body) return reply_error(ctx, 400, "请选择联邦源");
  // Taken before the two cases part, because listing the directory goes outside just as importing
  // does.
  auto slot = import_slot(ctx);
  if (!slot) return;

  // An empty name asks what there is to choose from; the client then sends the same request again
  // with a skillName to import that one.
  if (body->skill_name.empty()) {
    auto skills = importer_.list_directory(ctx.context());
    // A failed listing is 500 whatever the kind of error, since the client named nothing that
    // could be wrong.
    if (!skills) return reply_error(ctx, 500, "获取联邦技能列表失败: " + skills.error().message());
    Json out = Json::object();
    out["skills"] = std::move(*skills);
    return reply_ok(ctx, out);
  }
  auto created = importer_.import_from_directory(ctx.context(), body->skill_name);
  if (!created) return reply_skill_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

void SkillHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  // The service's own text is not passed on; the reply is the same for each failed lookup.
  if (!found) return reply_error(ctx, 404, "skill not found");
  reply_ok(ctx, model::to_json(*found));
}

void SkillHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto body = bind_body(ctx, kUpdateSkillBinding);
  if (!body) return;
  auto updated = service_.update(ctx.context(), *body, *id);
  if (!updated) return reply_service_error(ctx, updated.error());
  reply_ok(ctx, model::to_json(*updated));
}

void SkillHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // Uses the delete reply, not the general one, so that a refused deletion can get a status of its
  // own.
  if (auto st = service_.remove(ctx.context(), *id); !st) return reply_delete_error(ctx, st.error());
  reply_no_content(ctx);
}

void SkillHandler::get_bound_agents(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto agents = service_.get_bound_agents(ctx.context(), *id);
  if (!agents) return reply_service_error(ctx, agents.error());
  reply_ok(ctx, records_json(*agents));
}

void SkillHandler::get_agent_skills(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  auto skills = service_.get_bound_skills(ctx.context(), *agent_id);
  if (!skills) return reply_service_error(ctx, skills.error());
  Json out = Json::object();
  out["skills"] = records_json(*skills);
  // Taken from the same result as the list, so the two cannot disagree; without bindings the reply
  // has an empty list and 0.
  out["count"] = static_cast<std::int64_t>(skills->size());
  reply_ok(ctx, out);
}

void SkillHandler::bind_skills(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  auto body = bind_body(ctx, kBindSkillBinding);
  // The null test has to come first, as the second half reads the body. list_within bounds how
  // many ids one request may carry.
  if (!body || !list_within(ctx, "skillIds", body->skill_ids.size())) return;
  // The list goes first and the agent second, the reverse of bind_settings in the settings
  // handler.
  if (auto st = service_.bind_skills(ctx.context(), body->skill_ids, *agent_id); !st) {
    return reply_service_error(ctx, st.error());
  }
  reply_no_content(ctx);
}

void SkillHandler::unbind_skill(http::RequestContext& ctx) {
  auto agent_id = path_uuid(ctx, "agentId", kInvalidAgentId);
  if (!agent_id) return;
  auto skill_id = path_uuid(ctx, "skillId", kInvalidSkillId);
  if (!skill_id) return;
  // Agent first, then skill. Both come from path_uuid and have the same type, so the compiler
  // would not notice a swap.
  if (auto st = service_.unbind_skill(ctx.context(), *agent_id, *skill_id); !st) {
    return reply_service_error(ctx, st.error());
  }
  reply_no_content(ctx);
}

}  // namespace orbana::api
