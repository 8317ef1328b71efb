#pragma once
// What the team and asset package routes share: reading the uploaded
// archive of an import form, decoding its optional "confirm" field, and
// sending an export as a zip download.
//
//   auto upload = read_package_upload(ctx, max_form_size_);
//   if (!upload) return;                       // 400 already answered
//   auto preview = service_.import_preview(ctx.context(), upload->bytes);
//
// The whole form is held in memory; its budget is the server's body cap,
// so any body the server accepted parses (a smaller budget would lose the
// file part and misreport it as missing).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "service/teampackage/import_gate.h"

namespace orbana::api {

struct PackageUpload {
  std::string bytes;
  // The "confirm" field as sent; "" when absent.
  std::string confirm;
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

// 200 with the archive as the body and the download headers in order:
// Content-Description, Content-Type, Content-Disposition ("attachment;
// filename=" and `file_name_value` as given), Content-Transfer-Encoding,
// Expires, Cache-Control, Pragma; the transport writes Content-Length
// from the body, after them.
void reply_zip_download(http::RequestContext& ctx, std::string bytes, std::string_view file_name_value);

}  // namespace orbana::api
