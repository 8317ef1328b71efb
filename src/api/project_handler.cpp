/*
 * Maps HTTP requests on projects and on the machine's files to calls of the project service, and
 * the results to JSON answers. register_routes ties the paths to the methods; a method reads its
 * input first, returns at once when a helper has already answered, and then lets the service's
 * error decide the status. Deletes go to the removal object instead of the service. The two routes
 * that send file contents share file_query, but the text route picks its status from the words of
 * the error, while the image route lets the static file code fill the response.
 */
#include "api/project_handler.h"

#include "api/api_common.h"
#include "base/context.h"
#include "http/middleware.h"
#include "http/static_files.h"

namespace orbana::api {
namespace {

// The first name of a field appears in validation messages and the second is its JSON key: a body
// without "name" is answered with "Key: 'CreateProjectRequest.Name' Error:...". Fields not marked
// kRequired may be left out.
const http::Binding<project::CreateProjectRequest> kCreateProjectBinding{
    "CreateProjectRequest",
    {
        {"Name", "name", &project::CreateProjectRequest::name, http::kRequired},
        {"Description", "description", &project::CreateProjectRequest::description},
        {"Type", "type", &project::CreateProjectRequest::type},
        {"Mode", "mode", &project::CreateProjectRequest::mode},
        {"LocalPath", "localPath", &project::CreateProjectRequest::local_path, http::kRequired},
        {"ExistingRepoURL", "existingRepoUrl", &project::CreateProjectRequest::existing_repo_url},
        {"RepositoryURL", "repositoryUrl", &project::CreateProjectRequest::repository_url},
        {"Branch", "branch", &project::CreateProjectRequest::branch},
        {"WorkflowTemplateID", "workflowTemplateId", &project::CreateProjectRequest::workflow_template_id},
    }};

struct CreateFolderRequest {
  std::string path;
  std::string name;
};
// Neither field is marked required, so an empty name passes the binding and is refused by the
// service, whose own text then reaches the client.
const http::Binding<CreateFolderRequest> kCreateFolderBinding{"CreateFolderRequest",
                                                              {
                                                                  {"Path", "path", &CreateFolderRequest::path},
                                                                  {"Name", "name", &CreateFolderRequest::name},
                                                              }};

// basePath and path, each required in that order; nullopt once answered.
std::optional<std::pair<std::string, std::string>> file_query(http::RequestContext& ctx) {
  // An absent parameter and an empty one both read as "" and get the same answer. When both are
  // missing, basePath is the one reported.
  const auto& q = ctx.request().query;
  std::string base = q.get("basePath");
  if (base.empty()) {
    reply_error(ctx, 400, "basePath is required");
    return std::nullopt;
  }
  std::string path = q.get("path");
  if (path.empty()) {
    reply_error(ctx, 400, "path is required");
    return std::nullopt;
  }
  return std::pair{std::move(base), std::move(path)};
}

}  // namespace

// The most bytes one answer of the image route carries.
constexpr std::uint64_t kMaxImageBytes = 32ull << 20;

// The order of the searches decides when a text holds several of the words: "目录不存在" contains both
// "目录" and "不存在" and gives 404, because "不存在" is looked for first. Rewording an error in the
// service can therefore change the status a client sees.
int file_content_status(std::string_view text) {
  if (text.find("不存在") != std::string_view::npos) return 404;
  if (text.find("无效") != std::string_view::npos || text.find("目录") != std::string_view::npos) return 400;
  if (text.find("不能为空") != std::string_view::npos || text.find("不是普通文件") != std::string_view::npos) return 400;
  return 500;
}

void ProjectHandler::register_routes(http::RouteGroup& api) {
  auto projects = api.group("/projects");
  projects.get("", [this](http::RequestContext& c) { list(c); });
  projects.post("", [this](http::RequestContext& c) { create(c); });
  projects.get("/:id/files", [this](http::RequestContext& c) { list_files(c); });
  projects.get("/:id", [this](http::RequestContext& c) { get(c); });
  projects.put("/:id", [this](http::RequestContext& c) { update(c); });
  projects.del("/:id", [this](http::RequestContext& c) { remove(c); });

  auto files = api.group("/files");
  files.get("/browse", [this](http::RequestContext& c) { browse_path(c); });
  files.get("/validate", [this](http::RequestContext& c) { validate_path(c); });
  // Both routes that send file contents are wrapped, so their refusals carry the nosniff and
  // sandbox headers too.
  files.get("/content", http::inert([this](http::RequestContext& c) { get_file_content(c); }));
  files.get("/image", http::inert([this](http::RequestContext& c) { get_file_image(c); }));
  files.post("/folder", [this](http::RequestContext& c) { create_folder(c); });
}

void ProjectHandler::list(http::RequestContext& ctx) {
  // A page at a time: each project carries texts up to their bounds.
  auto ids = service_.list_ids(ctx.context());
  if (!ids) return reply_service_error(ctx, ids.error());
  // Only the ids are loaded up front; the callback turns one span of them at a time into records.
  // It captures the service pointer and its own copy of the context handle, so it refers to no
  // local of this method.
  reply_ok_paged<model::Project>(ctx, std::move(*ids), [svc = &service_, c = ctx.context()](std::span<const Uuid> page) {
    return svc->find_by_ids(c, page);
  });
}

void ProjectHandler::create(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateProjectBinding);
  if (!body) return;
  auto created = service_.create(ctx.context(), *body);
  // A folder the service refuses is the caller's to mend.
  if (!created && is_invalid(created.error())) return reply_error(ctx, 400, created.error().message());
  if (!created) return reply_service_error(ctx, created.error());
  reply_created(ctx, model::to_json(*created));
}

void ProjectHandler::list_files(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto files = service_.list_files(ctx.context(), *id, ctx.request().query.get("path"));
  if (!files) return reply_service_error(ctx, files.error());
  reply_ok(ctx, project::to_json(*files));
}

void ProjectHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = service_.get_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "project not found");
  reply_ok(ctx, model::to_json(*found));
}

void ProjectHandler::update(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // Two stages, both answered with 400: the body as a document, then its fields. A body such as
  // {"name":7} is refused before the service is called.
  auto doc = http::detail::parse_body(ctx.request().body, "UpdateProjectRequest");
  if (!doc) return reply_error(ctx, 400, doc.error().message());
  auto req = project::parse_update_project_request(*doc);
  if (!req) return reply_error(ctx, 400, req.error().message());
  auto updated = service_.update(ctx.context(), *id, *req);
  // A folder the service refuses is the caller's to mend.
  if (!updated) return reply_write_error(ctx, updated.error());
  reply_ok(ctx, model::to_json(*updated));
}

void ProjectHandler::remove(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  // An id that has no project is no error here, so deleting the same project twice answers 204
  // both times.
  if (auto st = removal_.remove_project(ctx.context(), *id); !st) return reply_service_error(ctx, st.error());
  reply_no_content(ctx);
}

void ProjectHandler::browse_path(http::RequestContext& ctx) {
  // There is no error branch: a folder that does not exist is reported in the "error" field of a
  // 200 answer.
  reply_ok(ctx, project::to_json(service_.browse_path(ctx.request().query.get("path"))));
}

void ProjectHandler::validate_path(http::RequestContext& ctx) {
  reply_ok(ctx, project::to_json(service_.validate_path(ctx.request().query.get("path"))));
}

void ProjectHandler::get_file_content(http::RequestContext& ctx) {
  auto q = file_query(ctx);
  if (!q) return;
  auto content = service_.get_file_content(q->first, q->second);
  if (!content) {
    const std::string& text = content.error().message();
    return reply_error(ctx, file_content_status(text), text);
  }
  reply_ok(ctx, project::to_json(*content));
}

// Lets the static file code fill the response first and checks the size afterwards. The length
// compared is that of the bytes to be sent, not of the file: for a file of 32 MiB and one byte, a
// request for bytes 0-9 has length 10 and passes, while the whole file is refused.
void ProjectHandler::get_file_image(http::RequestContext& ctx) {
  auto q = file_query(ctx);
  if (!q) return;
  // No ".." at all, no link leading out of the base, and none of the
  // server's own protected files: the base is the only folder this route
  // may read from.
  if (!http::serve_contained(ctx.request(), ctx.response(), q->first, q->second, service_.protected_files())) {
    // False stands for a refused path. A file that is merely missing returns true with its 404
    // already written, so nothing must be added for it here.
    return reply_error(ctx, 400, "invalid path");
  }
  // The route shows pictures; larger bytes are some other file's.
  if (ctx.response().file && ctx.response().file->length() > kMaxImageBytes) {
    http::Response refused;  // keeps the CORS headers, drops the file's own
    // The response already holds the picture and its headers, so the refusal starts from a blank
    // one; otherwise the file's headers would go out with a JSON error. The CORS headers are
    // copied over because a browser on another origin could not read the error without them.
    for (const auto& [name, value] : ctx.response().headers) {
      if (name.starts_with("Access-Control-")) refused.headers.add(name, value);
    }
    ctx.response() = std::move(refused);
    // The shift turns bytes into MiB, 33554432 >> 20 = 32, so the text follows the constant when
    // it changes.
    reply_error(ctx, 400, "文件大小超过限制，最大允许 " + std::to_string(kMaxImageBytes >> 20) + "MB");
  }
}

void ProjectHandler::create_folder(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kCreateFolderBinding);
  if (!body) return;
  if (auto st = service_.create_folder(body->path, body->name); !st) {
    return reply_error(ctx, 400, st.error().message());
  }
  Json out = Json::object();
  out["success"] = true;
  reply_ok(ctx, out);
}

}  // namespace orbana::api
