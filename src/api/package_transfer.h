#pragma once
// What the team and asset package routes share: reading the uploaded
// archive of an import form, decoding its optional "confirm" field, and
// sending an export as a zip download.
//
//   auto upload = read_package_upload(ctx, max_form_size_);
//   if (!upload) return;                       // 400 already answered
//   auto preview = service_.import_preview(ctx.context(), upload->bytes);
//
// The archive is read where it lies in the request's body, which the
// transport holds once; its budget is the server's body cap, so any body
// the server accepted parses (a smaller budget would lose the file part and
// misreport it as missing).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/fault_points.h"
#include "base/outside_slots.h"
#include "http/router.h"
#include "service/teampackage/import_gate.h"
#include "service/teampackage/staging.h"

namespace orbana::api {

// What the team and asset package routes are built with.
struct PackageRoutes {
  // The server's body cap: the budget of an upload form.
  std::uint64_t max_form_size;
  // Every import passes it; the team, asset and settings routes share it.
  teampackage::ImportGate& imports;
  // The server's place for slow work: an export takes a slot under
  // "export" for as long as it builds, and is answered 503
  // kExportsBusyText at once past its limits.
  OutsideSlots& slow;
  // "package.export" holds an export once it has its slot (tests).
  const FaultPoints& faults;
  // Ends when the server begins to stop: an export then ends at once
  // rather than hold the stop for its whole grace.
  ContextPtr stopping;
};

inline constexpr std::string_view kExportsBusyText = "too many exports in progress";

// An export under way: its slot, and the context it builds under, which
// ends with the request (the client went away) or once the server begins
// to stop, whichever comes first.
struct ExportWork {
  decltype(std::declval<OutsideSlots&>().take(std::string_view())) slot;
  ContextPtr ctx;
  Subscription on_stop;
};

// The slot of an export under "export", or nullopt with 503 answered; then
// the "package.export" fault point.
std::optional<ExportWork> begin_export(const PackageRoutes& routes, http::RequestContext& ctx);

// Views into the request's body: valid while the request is.
struct PackageUpload {
  std::string_view bytes;
  // The "confirm" field as sent; "" when absent.
  std::string_view confirm;
  // The import's place through the gate, held while the upload lives.
  std::optional<teampackage::ImportGate::Pass> pass;
};

// Checks in this order, each answering on failure and giving nullopt:
// a file part "file" (400 "请选择要上传的文件", also for a body that is no
// multipart form), then the lower-cased extension of its name (400 "只支持
// .zip 格式的文件"), then the import gate (503 with its text: too many
// imports at once, or too little disk left).
std::optional<PackageUpload> read_package_upload(http::RequestContext& ctx, std::uint64_t max_form_size,
                                                 teampackage::ImportGate& imports);

// The text of `name` made safe between double quotes in a header value:
// control characters (CR and LF included) are dropped, `"` and `\` are
// escaped with a backslash. A plain name comes back unchanged.
std::string quoted_header_text(std::string_view name);

// 200 with the archive's file as the body, sent a piece at a time as the
// client takes it, and the download headers in order: Content-Description,
// Content-Type, Content-Disposition ("attachment; filename=" and
// `file_name_value` as given), Content-Transfer-Encoding, Expires,
// Cache-Control, Pragma; the transport writes Content-Length from the
// file's size, after them.
void reply_zip_download(http::RequestContext& ctx, teampackage::StagingDir::Archive archive,
                        std::string_view file_name_value);

// A failed import: 400 when the archive itself was refused (the package
// limits, a damaged or hostile archive: what the skill and settings
// uploads refuse with 400 too), else as reply_service_error.
void reply_import_error(http::RequestContext& ctx, const Error& err);


}  // namespace orbana::api
