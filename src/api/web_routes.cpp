#include "api/web_routes.h"

#include "http/static_files.h"

namespace orbana::api {

namespace {

// The page is asked for again each time (a new build names new assets);
// the assets' names carry a hash of their content, so they never change.
constexpr http::ServeOptions kPage{.caching = http::ServeOptions::Caching::kNoCache, .precompressed = true};
constexpr http::ServeOptions kAsset{.caching = http::ServeOptions::Caching::kImmutable, .precompressed = true};
constexpr http::ServeOptions kFavicon{.caching = http::ServeOptions::Caching::kUnsaid, .precompressed = true};

}  // namespace

http::Handler index_fallback(std::filesystem::path index_file) {
  return [index_file = std::move(index_file)](http::RequestContext& ctx) {
    http::serve_file(ctx.request(), ctx.response(), index_file, kPage);
  };
}

http::Handler assets_handler(std::filesystem::path assets_dir, http::Handler fallback) {
  return [assets_dir = std::move(assets_dir), fallback = std::move(fallback)](http::RequestContext& ctx) {
    const std::string rel(ctx.request().params.get("filepath"));
    if (http::serve_from_dir(ctx.request(), ctx.response(), assets_dir, rel, kAsset)) return;
    // A script or style asked for by an older page must fail as such, not
    // arrive as the index page under a script's name.
    static const http::ProtectedFiles kNone;
    if (!http::serve_contained(ctx.request(), ctx.response(), assets_dir, rel, kNone)) fallback(ctx);
  };
}

http::Handler file_handler(std::filesystem::path file) {
  return [file = std::move(file)](http::RequestContext& ctx) {
    http::serve_file(ctx.request(), ctx.response(), file, kFavicon);
  };
}

}  // namespace orbana::api
