/*
 * Moves catalogue assets in and out as package archives. Both import routes read the upload with
 * the same helper and hand its bytes to the service; the confirm route also reads the choices sent
 * along with it. Export checks the request, claims the work, lets the service build the archive
 * and sends it as a download. A helper that returns nothing or false has already replied, so the
 * handler just returns.
 */
#include "api/asset_package_handler.h"

#include "api/api_common.h"
#include "api/package_transfer.h"
#include "base/context.h"
#include "http/binding.h"
#include "http/middleware.h"

namespace orbana::api {
namespace {

using assetpackage::ExportAssetPackageRequest;

const http::Binding<ExportAssetPackageRequest> kExportAssetPackageBinding{
    "ExportAssetPackageRequest",
    {
        {"SkillIDs", "skillIds", &ExportAssetPackageRequest::skill_ids},
        {"CommandIDs", "commandIds", &ExportAssetPackageRequest::command_ids},
        {"SubagentIDs", "subagentIds", &ExportAssetPackageRequest::subagent_ids},
        {"RuleIDs", "ruleIds", &ExportAssetPackageRequest::rule_ids},
        {"SettingsIDs", "settingsIds", &ExportAssetPackageRequest::settings_ids},
    }};

}  // namespace

void AssetPackageHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/asset-packages");
  g.post("/import", [this](http::RequestContext& c) { import_preview(c); });
  g.post("/import/confirm", [this](http::RequestContext& c) { import_confirm(c); });
  g.post("/export", http::inert([this](http::RequestContext& c) { export_assets(c); }));
}

void AssetPackageHandler::import_preview(http::RequestContext& ctx) {
  auto upload = read_package_upload(ctx, routes_.max_form_size, routes_.imports);
  if (!upload) return;
  auto preview = service_.import_preview(ctx.context(), upload->bytes);
  if (!preview) return reply_import_error(ctx, preview.error());
  reply_ok(ctx, assetpackage::to_json(*preview));
}

void AssetPackageHandler::import_confirm(http::RequestContext& ctx) {
  auto upload = read_package_upload(ctx, routes_.max_form_size, routes_.imports);
  if (!upload) return;
  // Without choices every asset is overwritten.
  assetpackage::AssetPackageImportConfirm confirm{.mode = "overwrite"};
  if (!upload->confirm.empty()) {
    // Bad JSON and JSON of the wrong shape both end in the one 400 below. Good choices replace the
    // whole default, mode included.
    auto decoded = http::detail::parse_body(upload->confirm, "AssetPackageImportConfirm")
                       .and_then(assetpackage::asset_confirm_from_json);
    if (!decoded) return reply_error(ctx, 400, "解析确认参数失败: " + decoded.error().message());
    confirm = std::move(*decoded);
  }
  auto result = service_.import_confirm(ctx.context(), upload->bytes, confirm);
  if (!result) return reply_import_error(ctx, result.error());
  reply_ok(ctx, teampackage::to_json(*result));
}

void AssetPackageHandler::export_assets(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kExportAssetPackageBinding);
  // The order matters: req is tested before it is read, and the chain stops at the first list that
  // is too long, so only one error reply is written.
  if (!req || !list_within(ctx, "skillIds", req->skill_ids.size()) ||
      !list_within(ctx, "commandIds", req->command_ids.size()) ||
      !list_within(ctx, "subagentIds", req->subagent_ids.size()) || !list_within(ctx, "ruleIds", req->rule_ids.size()) ||
      !list_within(ctx, "settingsIds", req->settings_ids.size())) {
    return;
  }
  // Claimed only after the list sizes pass, so a refused request never starts an export. The
  // service runs under work->ctx, not the request's context, and work stays alive until the reply
  // is set.
  auto work = begin_export(routes_, ctx);
  if (!work) return;
  auto pkg = service_.export_assets(work->ctx, *req);
  if (!pkg) return reply_service_error(ctx, pkg.error());
  // The service forms the name from a time stamp alone: no quotes needed.
  reply_zip_download(ctx, std::move(pkg->archive), pkg->file_name);
}

}  // namespace orbana::api
