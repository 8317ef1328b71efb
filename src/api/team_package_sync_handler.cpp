/*
 * Turns sync requests into calls on the sync service while limiting how many run at once. A
 * handler with a body binds it first, then takes its slots, then calls the service, so a malformed
 * request never uses up a place. Slots are local objects held until the handler returns, which
 * covers the service call and the reply. The single routes log a service failure and answer with
 * it, while the batch routes pass the service's result on as it is, together with the number of
 * slots they got.
 */
#include "api/team_package_sync_handler.h"

#include <algorithm>

#include "api/api_common.h"
#include "base/context.h"
#include "http/binding.h"

namespace orbana::http {

// A confirmation inside a sync body, read by the team package import's own
// decoder; null and absent select the default.
template <>
struct JsonField<teampackage::TeamPackageImportConfirm> {
  static constexpr bool nilable = true;
  static Status read(const Json& v, teampackage::TeamPackageImportConfirm& out, std::string_view path) {
    if (!v.is_object()) return tl::unexpected(detail::type_error(v, path, type_name()));
    auto c = teampackage::team_confirm_from_json(v);
    // The decoder's own error goes on unchanged; only the type error above names the path of the
    // field.
    if (!c) return tl::unexpected(c.error());
    out = std::move(*c);
    return {};
  }
  // A value of this type never reports itself as zero, whatever its members hold; in
  // SyncPackageRequest it is the optional that tells absent from present.
  static bool is_zero(const teampackage::TeamPackageImportConfirm&) { return false; }
  static std::string type_name() { return "teampackage.TeamPackageImportConfirm"; }
};

}  // namespace orbana::http

namespace orbana::api {
namespace {

using teampackagesync::PreviewRequestItem;
using teampackagesync::SyncRequestItem;

// Only packageName is bound as required. A body without marketId still binds, so refusing it is
// left to the service.
struct PreviewPackageRequest {
  std::string package_name;
  std::string market_id;
};
const http::Binding<PreviewPackageRequest> kPreviewBinding{
    "PreviewPackageRequest",
    {
        {"PackageName", "packageName", &PreviewPackageRequest::package_name, http::kRequired},
        {"MarketID", "marketId", &PreviewPackageRequest::market_id},
    }};

struct SyncPackageRequest {
  std::string package_name;
  std::string market_id;
  std::optional<teampackage::TeamPackageImportConfirm> confirm;
};
const http::Binding<SyncPackageRequest> kSyncBinding{
    "SyncPackageRequest",
    {
        {"PackageName", "packageName", &SyncPackageRequest::package_name, http::kRequired},
        {"MarketID", "marketId", &SyncPackageRequest::market_id},
        {"Confirm", "confirm", &SyncPackageRequest::confirm},
    }};

// Neither field is required here, unlike in the single request: an entry without a name does not
// fail the whole body but reaches the service as one item of the batch.
const http::Binding<PreviewRequestItem> kPreviewItemBinding{
    "PreviewRequestItem",
    {
        {"Name", "name", &PreviewRequestItem::name},
        {"MarketID", "marketId", &PreviewRequestItem::market_id},
    }};
struct BatchPreviewRequest {
  std::vector<PreviewRequestItem> packages;
};
const http::Binding<BatchPreviewRequest> kBatchPreviewBinding{
    "BatchPreviewRequest", {{"Packages", "packages", &BatchPreviewRequest::packages, kPreviewItemBinding}}};

const http::Binding<SyncRequestItem> kSyncItemBinding{
    "SyncRequestItem",
    {
        {"Name", "name", &SyncRequestItem::name},
        {"MarketID", "marketId", &SyncRequestItem::market_id},
        {"Confirm", "confirm", &SyncRequestItem::confirm},
    }};
struct BatchSyncRequest {
  std::vector<SyncRequestItem> packages;
};
const http::Binding<BatchSyncRequest> kBatchSyncBinding{
    "BatchSyncRequest", {{"Packages", "packages", &BatchSyncRequest::packages, kSyncItemBinding}}};

}  // namespace

void TeamPackageSyncHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/team-package-sync");
  g.get("/check-update", [this](http::RequestContext& c) { check_updates(c); });
  g.get("/local-versions", [this](http::RequestContext& c) { get_local_versions(c); });
  g.post("/preview", [this](http::RequestContext& c) { preview_package(c); });
  g.post("/preview-batch", [this](http::RequestContext& c) { preview_packages_batch(c); });
  g.post("/sync", [this](http::RequestContext& c) { sync_package(c); });
  g.post("/sync-batch", [this](http::RequestContext& c) { sync_packages_batch(c); });
}

OutsideSlot TeamPackageSyncHandler::clone_slot(http::RequestContext& ctx) {
  return take_outside_slot(waits_, "package-sync", ctx, "too many package syncs in progress");
}

// With want = 3 and two places free, the first comes from clone_slot, the second from the loop,
// and the third attempt fails, so two are returned. With want = 0, as for an empty list, one slot
// is still taken, because the first is asked for before the loop looks at want.
std::vector<OutsideSlot> TeamPackageSyncHandler::batch_slots(http::RequestContext& ctx, std::size_t want) {
  std::vector<OutsideSlot> held;
  auto first = clone_slot(ctx);
  if (!first) return held;
  held.push_back(std::move(first));
  while (held.size() < want) {
    // Asks waits_ directly because clone_slot would answer the request with 503 when nothing is
    // free, while a batch that already holds one slot can go ahead with fewer.
    auto more = waits_.take("package-sync");
    if (!more) break;
    held.push_back(std::move(more));
  }
  return held;
}

void TeamPackageSyncHandler::check_updates(http::RequestContext& ctx) {
  auto slot = clone_slot(ctx);
  if (!slot) return;
  auto result = service_.check_updates(ctx.context());
  if (!result) {
    logger_->error("check updates failed", {log::err(result.error())});
    return reply_service_error(ctx, result.error());
  }
  reply_ok(ctx, teampackagesync::to_json(*result));
}

void TeamPackageSyncHandler::get_local_versions(http::RequestContext& ctx) {
  // Takes no slot, so the installed versions can be read even while the package-sync places are
  // all in use.
  auto versions = service_.get_local_versions(ctx.context());
  if (!versions) {
    logger_->error("get local versions failed", {log::err(versions.error())});
    return reply_service_error(ctx, versions.error());
  }
  // No records at all is null, not [].
  const auto& list = *versions;
  // The list itself may be absent, so its size is read only when it is there; total is 0 both for
  // a null list and for an empty one.
  const auto total = static_cast<std::int64_t>(list ? list->size() : 0);
  reply_ok(ctx, Json{{"data", array_or_null(list)}, {"total", total}});
}

void TeamPackageSyncHandler::preview_package(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kPreviewBinding);
  if (!req) return;
  auto slot = clone_slot(ctx);
  if (!slot) return;
  auto preview = service_.preview_package(ctx.context(), req->package_name, req->market_id);
  if (!preview) {
    logger_->error("preview package failed", {log::err(preview.error()), log::str("package", req->package_name)});
    return reply_service_error(ctx, preview.error());
  }
  reply_ok(ctx, teampackagesync::to_json(*preview));
}

void TeamPackageSyncHandler::preview_packages_batch(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kBatchPreviewBinding);
  // The order matters: req is read only once it is known to be there, and a list that is too long
  // is turned away before it takes a slot.
  if (!req || !list_within(ctx, "packages", req->packages.size(), kMaxBatchPackages)) return;
  // A batch never asks for more slots than it has packages. The count actually held goes to the
  // service: if five were wanted and two were free, it is told 2.
  const auto slots =
      batch_slots(ctx, std::min(req->packages.size(), teampackagesync::SyncService::kPreviewSlots));
  if (slots.empty()) return;
  reply_ok(ctx, teampackagesync::to_json(service_.preview_packages_batch(ctx.context(), req->packages, slots.size())));
}

void TeamPackageSyncHandler::sync_package(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kSyncBinding);
  if (!req) return;
  auto slot = clone_slot(ctx);
  if (!slot) return;
  // The optional goes through as it was bound, so an absent confirmation reaches the service as
  // absent rather than as choices filled in here.
  auto result = service_.sync_package(ctx.context(), req->package_name, req->market_id, req->confirm);
  if (!result) {
    logger_->error("sync package failed", {log::err(result.error()), log::str("package", req->package_name)});
    return reply_service_error(ctx, result.error());
  }
  reply_ok(ctx, teampackage::to_json(*result));
}

void TeamPackageSyncHandler::sync_packages_batch(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kBatchSyncBinding);
  if (!req || !list_within(ctx, "packages", req->packages.size(), kMaxBatchPackages)) return;
  // Same scheme as the batch preview, but bounded by the service's separate limit for syncs.
  const auto slots = batch_slots(ctx, std::min(req->packages.size(), teampackagesync::SyncService::kSyncSlots));
  if (slots.empty()) return;
  reply_ok(ctx, teampackagesync::to_json(service_.sync_packages_batch(ctx.context(), req->packages, slots.size())));
}

}  // namespace orbana::api
