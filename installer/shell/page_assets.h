#pragma once
// The installer's page, embedded at build time as Brotli streams, and how
// the window's requests for the embedded origin are answered from it.
//
// The build tool (installer/tools/embed) writes one generated source that
// defines page_assets() and window_icon() from the page's build output; the
// values point at constant data and are never freed.
//
//   AssetResponse r = serve_asset(page_assets(), kPolicy, "/assets/app.js?v=1");
//   // r.status 200, r.content_type "text/javascript", r.body decoded bytes

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::installer::shell {

struct ContentHash {
  enum class Kind { Script, Style };
  Kind kind;
  // "'sha256-<Base64 of the digest>'", ready for a policy directive.
  std::string_view source;
};

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-XXXX.js"
  std::span<const std::uint8_t> brotli;
};

struct DocumentHashes {
  std::string_view key;
  std::span<const ContentHash> hashes;
};

class PageAssets {
 public:
  PageAssets(std::span<const AssetEntry> entries, std::span<const ContentHash> global_hashes,
             std::span<const DocumentHashes> document_hashes)
      : entries_(entries), global_(global_hashes), documents_(document_hashes) {}

  // The decoded bytes of the entry whose key equals `key` exactly; nullopt
  // for no such entry or a stream that does not decode. Decodes anew on
  // every call; safe from any thread.
  std::optional<std::string> get(std::string_view key) const;
  // The global hashes, then the document's own.
  std::vector<ContentHash> hashes_for(std::string_view document_key) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const ContentHash> global_;
  std::span<const DocumentHashes> documents_;
};

struct IconImage {
  std::span<const std::uint8_t> rgba;  // width * height * 4, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Defined by the generated source.
const PageAssets& page_assets();
const IconImage& window_icon();

// The page's configured content security policy. It names no network
// origin: the page fetches nothing from outside the program.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob:";

// `policy` with the hashes' sources appended to script-src / style-src
// (creating the directive, with 'self' first, when missing).
std::string policy_with_hashes(std::string_view policy, const std::vector<ContentHash>& hashes);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Set for documents only.
  std::optional<std::string> content_security_policy;
};

// Answers a request path of the embedded origin (the part after the
// origin, query and fragment allowed): the key, key + ".html",
// key + "/index.html", then "/index.html"; 500 "asset not found: <path>"
// when even the document is missing.
AssetResponse serve_asset(const PageAssets& assets, std::string_view policy, std::string_view request_path);

}  // namespace orbana::installer::shell
