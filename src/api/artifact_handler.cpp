/*
 * Serves the artifacts of a thread: list and create under the thread, and read one by its own id.
 * Each handler parses the path id first and stops when the helper returns nothing, because the
 * helper has then already written the error reply. Records live in the repository, which the
 * handler only refers to, and go out through model::to_json.
 */
#include "api/artifact_handler.h"

#include <chrono>

#include "api/api_common.h"
#include "base/context.h"
#include "http/middleware.h"

namespace orbana::api {
namespace {

struct CreateArtifactRequest {
  std::string type;
  std::string name;
  std::string path;
  std::string content;
  Json metadata;  // an object, or null when left out
};
const http::Binding<CreateArtifactRequest> kCreateArtifactBinding{
    "CreateArtifactRequest",
    {
        {"Type", "type", &CreateArtifactRequest::type, http::kRequired},
        {"Name", "name", &CreateArtifactRequest::name},
        {"Path", "path", &CreateArtifactRequest::path},
        {"Content", "content", &CreateArtifactRequest::content},
        {"Metadata", "metadata", &CreateArtifactRequest::metadata},
    }};

}  // namespace

void ArtifactHandler::register_routes(http::RouteGroup& api) {
  auto threads = api.group("/threads");
  // inert puts the nosniff and sandbox headers on these replies, so a browser that opens one does
  // not run what an artifact's content holds.
  threads.get("/:id/artifacts", http::inert([this](http::RequestContext& c) { list(c); }));
  threads.post("/:id/artifacts", http::inert([this](http::RequestContext& c) { create(c); }));
  api.get("/artifacts/:id", http::inert([this](http::RequestContext& c) { get(c); }));
}

void ArtifactHandler::list(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!thread_id) return;
  // An artifact at a time: each may be as large as a post, and a thread
  // holds any number of them.
  auto ids = repo_.find_ids_by_thread_id(ctx.context(), *thread_id);
  if (!ids) return reply_service_error(ctx, ids.error());
  reply_ok_paged<model::Artifact>(
      ctx, std::move(*ids),
      [repo = &repo_, c = ctx.context()](std::span<const Uuid> page) -> Result<std::vector<model::Artifact>> {
        std::vector<model::Artifact> out;
        for (const Uuid& id : page) {
          auto a = repo->find_by_id(c, id);
          // A record deleted after the ids were read is skipped: with ids A, B, C and B gone, the
          // list holds A and C. Another kind of error ends the page with that error.
          if (a) {
            out.push_back(std::move(*a));
          } else if (!is_not_found(a.error())) {
            return tl::unexpected(a.error());
          }
        }
        return out;
      },
      {}, /*per_page=*/1);
}

void ArtifactHandler::create(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "id", kInvalidThreadId);
  if (!thread_id) return;
  auto body = bind_body(ctx, kCreateArtifactBinding);
  if (!body) return;
  // The binding takes metadata as raw JSON, so its shape is checked here: {"z":1} and null pass,
  // while [1] is answered 400.
  if (!body->metadata.is_null() && !body->metadata.is_object()) {
    return reply_error(ctx, 400,
                       http::detail::type_error(body->metadata, "CreateArtifactRequest.metadata",
                                                "map[string]interface {}")
                           .message());
  }
  model::Artifact a;
  // The id and the time are set here, not taken from the body, so the reply can be built from this
  // object without reading the row back.
  a.id = Uuid::random();
  a.thread_id = *thread_id;
  a.type = std::move(body->type);
  a.name = std::move(body->name);
  a.path = std::move(body->path);
  a.content = std::move(body->content);
  if (body->metadata.is_object()) a.metadata = std::move(body->metadata);
  a.created_at = std::chrono::system_clock::now();
  if (auto st = repo_.create(ctx.context(), a); !st) return reply_service_error(ctx, st.error());
  reply_created(ctx, model::to_json(a));
}

void ArtifactHandler::get(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto found = repo_.find_by_id(ctx.context(), *id);
  if (!found) return reply_error(ctx, 404, "artifact not found");
  reply_ok(ctx, model::to_json(*found));
}

}  // namespace orbana::api
