/*
 * Answers page requests from Brotli-compressed entries held in memory. serve_asset() turns the
 * request path into a key, tries a fixed list of candidates through PageAssets::get(), derives the
 * content type from the decoded bytes or the requested name, and for an .html candidate attaches
 * the policy extended with that document's hashes. The policy is parsed into directives, edited
 * and written out again for each such reply. Nothing is cached and no state changes between calls.
 */
#include "page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace orbana::installer::shell {

std::optional<std::string> PageAssets::get(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.key == key; });
  if (it == entries_.end()) return std::nullopt;

  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // The floor of 64 also keeps the doubling below from being stuck at zero for an empty entry. A
  // 50-byte stream that decodes to 100 bytes fills 64, grows to 128 and ends with `produced` at
  // 100.
  out.resize(std::max<std::size_t>(it->brotli.size(), 64));
  std::size_t produced = 0;
  const std::uint8_t* in = it->brotli.data();
  std::size_t in_left = it->brotli.size();
  BrotliDecoderResult r;
  do {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t out_left = out.size() - produced;
    // Taken anew in each pass because the resize can move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next_out, nullptr);
    produced = out.size() - out_left;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early, is corrupt or carries bytes past its end does
  // not count as the asset.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::vector<ContentHash> PageAssets::hashes_for(std::string_view document_key) const {
  std::vector<ContentHash> out(global_.begin(), global_.end());
  // A key without an entry here still gets the global hashes.
  for (const auto& d : documents_) {
    if (d.key == document_key) out.insert(out.end(), d.hashes.begin(), d.hashes.end());
  }
  return out;
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto part = words(policy.substr(0, semi));
    // Empty pieces, as after a trailing semicolon, yield no directive.
    if (!part.empty()) out.push_back({part.front(), {part.begin() + 1, part.end()}});
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is. For "%2D", 2 * 16 + 13 gives
    // 45, the hyphen; decoding is a single pass, so "%252D" becomes "%2D".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `prefix` must be lower case, since only `s` is folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The type the content reveals, else the one of the requested name.
std::string type_of(std::string_view key, std::string_view body) {
  std::string_view lead = body.substr(0, 512);
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\n' || lead.front() == '\r' || lead.front() == '\t')) {
    lead.remove_prefix(1);
  }
  if (lead.starts_with("\xef\xbb\xbf")) lead.remove_prefix(3);
  if (starts_with_nocase(lead, "<!doctype html") || starts_with_nocase(lead, "<html")) return "text/html";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("GIF8")) return "image/gif";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (body.starts_with("wOF2")) return "font/woff2";
  if (body.starts_with("wOFF")) return "font/woff";
  // No signature matched, so the requested name decides; an SVG, being text, is recognised here.
  auto slash = key.rfind('/');
  auto name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (ends_with(name, ".css")) return "text/css";
  if (ends_with(name, ".js") || ends_with(name, ".mjs")) return "text/javascript";
  if (ends_with(name, ".svg")) return "image/svg+xml";
  if (ends_with(name, ".json")) return "application/json";
  return "text/html";
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, const std::vector<ContentHash>& hashes) {
  auto directives = parse_policy(policy);
  auto add = [&](std::string_view name, std::string_view source) {
    auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name), {}});
      // push_back may reallocate, so the iterator is taken again.
      it = directives.end() - 1;
    }
    // An existing directive without 'self' gains it too, ahead of its other sources.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    it->sources.emplace_back(source);
  };
  for (const auto& h : hashes) add(h.kind == ContentHash::Kind::Script ? "script-src" : "style-src", h.source);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

AssetResponse serve_asset(const PageAssets& assets, std::string_view policy, std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  // The query is cut before decoding, so an encoded "%3F" stays part of the name.
  std::string_view raw = request_path.substr(0, cut);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;

  // The first candidate that decodes wins. "/setup-wizard" tries itself, "/setup-wizard.html" and
  // "/setup-wizard/index.html", then ends at "/index.html", so a page route with no file of its
  // own gets the document.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    auto body = assets.get(candidate);
    if (!body) continue;
    AssetResponse r;
    r.content_type = type_of(key, *body);
    if (ends_with(candidate, ".html")) {
      // Hashes are looked up by the candidate that answered, not by the requested key, so a
      // fallback to "/index.html" carries that document's own hashes.
      r.content_security_policy = policy_with_hashes(policy, assets.hashes_for(candidate));
    }
    r.body = std::move(*body);
    return r;
  }
  return AssetResponse{500, "text/plain", "asset not found: " + path, std::nullopt};
}

}  // namespace orbana::installer::shell
