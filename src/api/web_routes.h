#pragma once
// The web client's files: "./web/assets" under "/assets/", the two favicons,
// and "./web/index.html" for every request without a route. Paths are
// relative to the working folder, so a missing client never stops the
// server: its requests just get the answers below. Each file goes as its
// ".br" or ".gz" copy when the browser takes one (the build writes them);
// the page is marked "no-cache" and the assets, whose names change with
// their content, immutable.

#include <filesystem>

#include "http/router.h"

namespace orbana::api {

// "./web/index.html" for a request without a route: 200 with the file
// (conditional and range requests honoured); a path holding a ".." element
// is 400 "invalid URL path", one ending in "/index.html" is redirected 301
// to "./", and a missing file is 404 "404 page not found".
http::Handler index_fallback(std::filesystem::path index_file);

// For "/assets/*filepath": the named regular file inside `assets_dir`; a
// name inside the folder that is no regular file (missing, a folder) is
// 404 "404 page not found", and a path that would leave the folder (a ".."
// element, a link leading out) is answered by `fallback`, as if it had no
// route. Folders are never listed.
http::Handler assets_handler(std::filesystem::path assets_dir, http::Handler fallback);

// One file; a missing one is 404 "404 page not found".
http::Handler file_handler(std::filesystem::path file);

}  // namespace orbana::api
