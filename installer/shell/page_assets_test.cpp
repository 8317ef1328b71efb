// The embedded page: serving rules over a small hand-built asset set, and
// the generated set the program carries.

#include "page_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace orbana::installer::shell {
namespace {

// Compresses a literal into the form get() expects. `size` goes in as the buffer's capacity and
// comes back as the stream's length, so the vector is cut to it; leftover bytes would make get()
// reject the stream.
std::vector<std::uint8_t> compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Builds a policy source from the plain bytes: a 32-byte digest gives 44 Base64 characters, and
// EVP_EncodeBlock adds a terminating NUL that its return value leaves out. With the 8-character
// prefix and the closing quote the result is 53 long.
std::string sha256_source(std::string_view plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

constexpr std::string_view kDoc = "<!DOCTYPE html><html><head><title>Orbana Setup</title></head><body></body></html>";
constexpr std::string_view kScript = "console.log('page');";
constexpr std::string_view kStyle = "body{margin:0}";
constexpr std::string_view kHash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";

// Owns the compressed bytes and tables that a PageAssets merely views. An AssetSet must outlive
// what assets() returns, and a copy's entries would still point into the original's vectors.
class AssetSet {
 public:
  explicit AssetSet(bool with_document = true, bool corrupt_script = false) {
    doc_ = compress(kDoc);
    script_ = compress(kScript);
    style_ = compress(kStyle);
    // Cutting has to come before the push_back calls, because a span keeps the length it was made
    // with. Half a stream makes the decoder ask for more input, which get() treats as a failure.
    if (corrupt_script) script_.resize(script_.size() / 2);
    if (with_document) entries_.push_back({"/index.html", doc_});
    entries_.push_back({"/assets/index-Ab12Cd34.js", script_});
    entries_.push_back({"/assets/index-Ef56Gh78.css", style_});
    hashes_.push_back({ContentHash::Kind::Script, kHash});
    // The document has no hashes of its own, so hashes_for() returns just the global one.
    documents_.push_back({"/index.html", {}});
  }
  PageAssets assets() const { return PageAssets(entries_, hashes_, documents_); }

 private:
  std::vector<std::uint8_t> doc_, script_, style_;
  std::vector<AssetEntry> entries_;
  std::vector<ContentHash> hashes_;
  std::vector<DocumentHashes> documents_;
};

TEST(PageAssetsTest, RequestPathsResolveToAssetsOrTheDocument) {
  AssetSet set;
  const PageAssets assets = set.assets();
  struct Case {
    const char* path;
    std::string_view body;
    const char* type;
    bool policy;
  };
  // Keys match case-sensitively, so "/INDEX.HTML" reaches the document through the last fallback,
  // as "/assets/" does once its slash is dropped. "/missing.js" is typed text/html because the
  // document's own bytes outrank the requested extension.
  const Case cases[] = {
      {"/", kDoc, "text/html", true},
      {"", kDoc, "text/html", true},
      {"/index.html", kDoc, "text/html", true},
      {"/index", kDoc, "text/html", true},
      {"/assets/index-Ab12Cd34.js", kScript, "text/javascript", false},
      {"/assets/index-Ab12Cd34.js?v=3", kScript, "text/javascript", false},
      {"/assets/index-Ab12Cd34.js#top", kScript, "text/javascript", false},
      {"/assets/index%2DAb12Cd34.js", kScript, "text/javascript", false},
      {"/assets/index-Ef56Gh78.css", kStyle, "text/css", false},
      {"/setup-wizard", kDoc, "text/html", true},
      {"/assets/", kDoc, "text/html", true},
      {"/INDEX.HTML", kDoc, "text/html", true},
      {"/missing.js", kDoc, "text/html", true},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_asset(assets, kContentSecurityPolicy, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy) << c.path;
  }
}

// style-src keeps its sources unchanged because the set's one hash is of the Script kind.
TEST(PageAssetsTest, TheDocumentPolicyGainsTheScriptHashOnly) {
  AssetSet set;
  AssetResponse r = serve_asset(set.assets(), kContentSecurityPolicy, "/");
  ASSERT_TRUE(r.content_security_policy);
  EXPECT_EQ(*r.content_security_policy,
            "default-src 'self'; script-src 'self' " + std::string(kHash) +
                "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob:");
  // No network origin anywhere: the page fetches nothing from outside.
  EXPECT_EQ(r.content_security_policy->find("http"), std::string::npos);
}

// The doubled spaces vanish when the policy is rebuilt. script-src keeps its place and gains
// 'self' in front, while style-src goes to the end although its hash comes first, since it did not
// exist before.
TEST(PageAssetsTest, MissingDirectivesAreCreatedWithSelfFirst) {
  const std::vector<ContentHash> hashes = {{ContentHash::Kind::Style, "'sha256-s'"},
                                           {ContentHash::Kind::Script, "'sha256-a'"},
                                           {ContentHash::Kind::Script, "'sha256-b'"}};
  EXPECT_EQ(policy_with_hashes("default-src 'self';  script-src  https://x", hashes),
            "default-src 'self'; script-src 'self' https://x 'sha256-a' 'sha256-b'; style-src 'self' 'sha256-s'");
}

TEST(PageAssetsTest, CorruptStreamsAndAMissingDocument) {
  AssetSet corrupt(true, true);
  EXPECT_FALSE(corrupt.assets().get("/assets/index-Ab12Cd34.js"));
  // A stream that does not decode counts as missing: the document answers.
  EXPECT_EQ(serve_asset(corrupt.assets(), kContentSecurityPolicy, "/assets/index-Ab12Cd34.js").body, kDoc);

  AssetSet no_doc(false);
  AssetResponse r = serve_asset(no_doc.assets(), kContentSecurityPolicy, "/nowhere/");
  EXPECT_EQ(r.status, 500);
  // Both slashes are trimmed before the path goes into the message.
  EXPECT_EQ(r.body, "asset not found: nowhere");
  EXPECT_FALSE(r.content_security_policy);
}

TEST(EmbeddedPageTest, ScriptHashIsTheSha256OfTheDecodedScript) {
  const PageAssets& assets = page_assets();
  ASSERT_TRUE(assets.get("/index.html"));
  std::vector<std::string> scripts;
  for (const auto& e : assets.entries()) {
    auto plain = assets.get(e.key);
    ASSERT_TRUE(plain) << e.key;  // every stream decodes
    if (e.key.ends_with(".js")) scripts.push_back(*plain);
  }
  ASSERT_EQ(scripts.size(), 1u);
  const auto hashes = assets.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, ContentHash::Kind::Script);
  // The hash covers the decoded script, the bytes the page receives, not the Brotli stream.
  EXPECT_EQ(hashes[0].source, sha256_source(scripts[0]));
  EXPECT_EQ(hashes[0].source.size(), 53u);

  AssetResponse doc = serve_asset(assets, kContentSecurityPolicy, "/");
  EXPECT_NE(doc.content_security_policy->find("script-src 'self' " + std::string(hashes[0].source)), std::string::npos);
  EXPECT_NE(doc.body.find("<title>Orbana Setup</title>"), std::string::npos);
}

TEST(EmbeddedPageTest, WindowIconIs32By32Rgba) {
  const IconImage& icon = window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels of four bytes; the size is asserted so that the indexing below stays in range.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "rounded corners are transparent";
  // Row 16, column 2 is pixel 514; four bytes each plus 3 for alpha gives index 2059.
  EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 255) << "the square itself is opaque";
}

}  // namespace
}  // namespace orbana::installer::shell
