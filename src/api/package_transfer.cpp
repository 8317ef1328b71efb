/*
 * Turns an uploaded zip form into views plus a gate pass, and sends a built archive back as a
 * download. A reading or starting step that fails answers the request itself and returns nullopt,
 * so the caller just returns. An import keeps its gate pass inside the upload, and an export keeps
 * its slot, context and stop subscription inside ExportWork, so the caller must hold those objects
 * for as long as the work runs.
 */
#include "api/package_transfer.h"

#include "api/api_common.h"
#include "api/settings_handler.h"
#include "http/multipart.h"

namespace orbana::api {

std::optional<PackageUpload> read_package_upload(http::RequestContext& ctx, std::uint64_t max_form_size,
                                                 teampackage::ImportGate& imports) {
  auto form = http::parse_multipart(ctx.request(), {.max_total_size = static_cast<std::size_t>(max_form_size)});
  const http::MultipartFile* file = form ? form->file("file") : nullptr;
  // A body that is no multipart form and a form without this part both end up as null here, which
  // is why they share one answer.
  if (file == nullptr) {
    reply_error(ctx, 400, "请选择要上传的文件");
    return std::nullopt;
  }
  if (upload_extension(file->filename) != ".zip") {
    reply_error(ctx, 400, "只支持 .zip 格式的文件");
    return std::nullopt;
  }
  // The gate comes last, so a form refused for its missing file or its extension never takes a
  // place.
  auto pass = imports.enter(file->data);
  if (!pass) {
    reply_error(ctx, 503, pass.error().message());
    return std::nullopt;
  }
  PackageUpload out;
  out.confirm = form->value("confirm").value_or("");
  out.bytes = file->data;
  out.pass.emplace(std::move(*pass));
  return out;
}

std::string quoted_header_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned copy matters: where char is signed, a UTF-8 byte such as 0xE6 would be negative
    // and be dropped as less than 0x20.
    if (u < 0x20 || u == 0x7f) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void reply_zip_download(http::RequestContext& ctx, teampackage::StagingDir::Archive archive,
                        std::string_view file_name_value) {
  auto& resp = ctx.response();
  resp.status = 200;
  resp.headers.set("Content-Description", "File Transfer");
  resp.headers.set("Content-Type", "application/zip");
  resp.headers.set("Content-Disposition", "attachment; filename=" + std::string(file_name_value));
  resp.headers.set("Content-Transfer-Encoding", "binary");
  resp.headers.set("Expires", "0");
  resp.headers.set("Cache-Control", "must-revalidate");
  resp.headers.set("Pragma", "public");
  resp.file.emplace(archive.file.release(), 0, archive.size);
}

std::optional<ExportWork> begin_export(const PackageRoutes& routes, http::RequestContext& ctx) {
  auto slot = routes.slow.take("export");
  if (!slot) {
    reply_error(ctx, 503, kExportsBusyText);
    return std::nullopt;
  }
  auto [work_ctx, cancel] = with_cancel(ctx.context());
  ExportWork work{std::move(slot), std::move(work_ctx), routes.stopping->on_done(cancel)};
  // Runs with the slot already taken and on the work's own context, so an export held here counts
  // against the limits and still ends on a stop.
  routes.faults.hold("package.export", work.ctx);
  return work;
}

void reply_import_error(http::RequestContext& ctx, const Error& err) {
  if (is_invalid(err)) return reply_error(ctx, 400, err.message());
  reply_service_error(ctx, err);
}

}  // namespace orbana::api
