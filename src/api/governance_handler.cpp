/*
 * Maps the governance routes onto one shared GovernanceDigest and shapes its results as JSON. The
 * two reads have no error path; an update must pass the body binding first and then the digest's
 * own rules, and either can refuse it.
 */
#include "api/governance_handler.h"

#include "api/api_common.h"

namespace orbana::api {
namespace {

struct UpdateDigestRequest {
  std::string content;
};
// kRequired refuses an empty text as well as a missing one, so an update cannot blank the digest.
const http::Binding<UpdateDigestRequest> kUpdateDigestBinding{
    "UpdateGovernanceDigestRequest", {{"Content", "content", &UpdateDigestRequest::content, http::kRequired}}};

}  // namespace

void GovernanceHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/governance");
  g.get("/digest", [this](http::RequestContext& c) { get_governance_digest(c); });
  g.put("/digest", [this](http::RequestContext& c) { update_governance_digest(c); });
  g.get("/digest/status", [this](http::RequestContext& c) { get_governance_digest_status(c); });
}

void GovernanceHandler::get_governance_digest(http::RequestContext& ctx) {
  Json status = digest_.status();
  Json out = Json::object();
  // When the text in use is empty, build() gives the built-in one while the status still reports a
  // length of 0.
  out["content"] = digest_.build();
  out["status"] = std::move(status);
  reply_ok(ctx, out);
}

void GovernanceHandler::update_governance_digest(http::RequestContext& ctx) {
  auto body = kUpdateDigestBinding.bind(ctx.request().body);
  if (!body) return reply_error(ctx, 400, "content is required");
  if (auto r = digest_.update(body->content); !r) {
    // A text the rules refuse is the client's to change; a file the disk
    // refuses is not.
    return reply_error(ctx, r.error().kind() == ErrorKind::Invalid ? 400 : 500, r.error().message());
  }
  Json out = Json::object();
  out["message"] = "Governance digest updated successfully";
  // Read after the update, so length and tokens describe the new text.
  out["status"] = digest_.status();
  reply_ok(ctx, out);
}

void GovernanceHandler::get_governance_digest_status(http::RequestContext& ctx) {
  reply_ok(ctx, digest_.status());
}

}  // namespace orbana::api
