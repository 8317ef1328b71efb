#include "api/web_routes.h"

#include "http/static_files.h"

namespace orbana::api {

http::Handler index_fallback(std::filesystem::path index_file) {
  return [index_file = std::move(index_file)](http::RequestContext& ctx) {
    http::serve_file(ctx.request(), ctx.response(), index_file);
  };
}

http::Handler assets_handler(std::filesystem::path assets_dir, http::Handler fallback) {
  return [assets_dir = std::move(assets_dir), fallback = std::move(fallback)](http::RequestContext& ctx) {
    const std::string rel(ctx.request().params.get("filepath"));
    if (!http::serve_from_dir(ctx.request(), ctx.response(), assets_dir, rel)) fallback(ctx);
  };
}

http::Handler file_handler(std::filesystem::path file) {
  return [file = std::move(file)](http::RequestContext& ctx) {
    http::serve_file(ctx.request(), ctx.response(), file);
  };
}

}  // namespace orbana::api
