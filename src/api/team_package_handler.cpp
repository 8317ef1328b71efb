/*
 * Thin steps between HTTP and the team package service: a handler reads its input, returns when
 * the reading helper gives back nothing, calls the service once and turns the result into a reply.
 * Preview and confirm read the upload in the same way, and confirm imports the bytes of its own
 * request, so it depends on no earlier preview. Export binds a body instead and runs the service
 * under the context of the work object it obtained first.
 */
#include "api/team_package_handler.h"

#include "api/api_common.h"
#include "api/package_transfer.h"
#include "base/context.h"
#include "http/binding.h"
#include "http/middleware.h"

namespace orbana::api {
namespace {

struct ExportTeamPackageRequest {
  std::string workflow_id;
};
const http::Binding<ExportTeamPackageRequest> kExportTeamPackageBinding{
    "ExportTeamPackageRequest",
    {{"WorkflowID", "workflowId", &ExportTeamPackageRequest::workflow_id, http::kRequired}}};

// Without choices every item is overwritten and the team imported unless
// its name exists.
teampackage::TeamPackageImportConfirm default_confirm() {
  return {.mode = "overwrite", .workflow_action = "overwrite"};
}

}  // namespace

void TeamPackageHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/team-packages");
  g.post("/import", [this](http::RequestContext& c) { import_preview(c); });
  g.post("/import/confirm", [this](http::RequestContext& c) { import_confirm(c); });
  g.post("/export", http::inert([this](http::RequestContext& c) { export_team(c); }));
}

void TeamPackageHandler::import_preview(http::RequestContext& ctx) {
  auto upload = read_package_upload(ctx, routes_.max_form_size, routes_.imports);
  if (!upload) return;
  auto preview = service_.import_preview(ctx.context(), upload->bytes);
  if (!preview) return reply_import_error(ctx, preview.error());
  reply_ok(ctx, teampackage::to_json(*preview));
}

void TeamPackageHandler::import_confirm(http::RequestContext& ctx) {
  auto upload = read_package_upload(ctx, routes_.max_form_size, routes_.imports);
  if (!upload) return;
  // The defaults stand only when the upload carries no confirm text. Decoded choices replace the
  // whole object, so a field the client leaves out is not filled in from here.
  auto confirm = default_confirm();
  if (!upload->confirm.empty()) {
    // A parse failure and a decode failure end in the same 400, before the service has been asked
    // to import anything.
    auto decoded = http::detail::parse_body(upload->confirm, "TeamPackageImportConfirm")
                       .and_then(teampackage::team_confirm_from_json);
    if (!decoded) return reply_error(ctx, 400, "解析确认参数失败: " + decoded.error().message());
    confirm = std::move(*decoded);
  }
  auto result = service_.import_confirm(ctx.context(), upload->bytes, confirm);
  if (!result) return reply_import_error(ctx, result.error());
  reply_ok(ctx, teampackage::to_json(*result));
}

void TeamPackageHandler::export_team(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kExportTeamPackageBinding);
  if (!req) return;
  // Begun only after the body has bound, and held in scope until the reply is made.
  auto work = begin_export(routes_, ctx);
  if (!work) return;
  auto pkg = service_.export_team(work->ctx, req->workflow_id);
  if (!pkg) return reply_service_error(ctx, pkg.error());
  // The team's name is part of the file name: quoted and escaped so that
  // no name can end the value or add a header.
  reply_zip_download(ctx, std::move(pkg->archive), "\"" + quoted_header_text(pkg->file_name) + "\"");
}

}  // namespace orbana::api
