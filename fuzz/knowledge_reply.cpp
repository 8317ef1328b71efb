// What knowledge bases answer to a query. Any bytes read as an "api" or an
// "mcp" answer either fail with the reader's kinds and texts or give a
// result that carries the query and source, and for "mcp" counts its
// snippets. Answers written from carved pieces read to what a plain
// reading of them names: an "api" answer to its snippets and total; an
// "mcp" answer's content items, in order, each to the snippets its text
// lists (a list text), nothing ("null", or an item that is not text), or
// one snippet holding the text (prose, or JSON that is not a list); an
// "mcp" answer with an error to "MCP 错误: " and its message.

#include <algorithm>

#include "fuzz_support.h"
#include "service/knowledge/reply.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::carve_text;
namespace knowledge = orbana::knowledge;

namespace {

constexpr std::string_view kQuery = "how to deploy";
constexpr std::string_view kSource = "docs";

bool same(const knowledge::KnowledgeSnippet& a, const knowledge::KnowledgeSnippet& b) {
  return a.title == b.title && a.content == b.content && a.source == b.source && a.url == b.url &&
         a.relevance == b.relevance && a.tags == b.tags;
}

bool same(const std::vector<knowledge::KnowledgeSnippet>& a, const std::vector<knowledge::KnowledgeSnippet>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return same(x, y); });
}

void check_any(std::string_view text) {
  const auto parse_failure = [](const orbana::Error& e) {
    return e.kind() == orbana::ErrorKind::Invalid && e.message().starts_with("解析响应失败: ");
  };
  if (const auto r = knowledge::read_api_answer(text, kQuery, kSource)) {
    FUZZ_CHECK(r->query == kQuery && r->source == kSource && r->error.empty());
  } else {
    FUZZ_CHECK(parse_failure(r.error()));
  }
  if (const auto r = knowledge::read_mcp_answer(text, kQuery, kSource)) {
    FUZZ_CHECK(r->query == kQuery && r->source == kSource && r->error.empty());
    FUZZ_CHECK(r->results ? !r->results->empty() && r->total == static_cast<std::int64_t>(r->results->size())
                          : r->total == 0);
  } else {
    FUZZ_CHECK(parse_failure(r.error()) || (r.error().kind() == orbana::ErrorKind::Unavailable &&
                                            r.error().message().starts_with("MCP 错误: ")));
  }
}

knowledge::KnowledgeSnippet carve_snippet(Input& in) {
  knowledge::KnowledgeSnippet s{carve_text(in, 12), carve_text(in, 24), carve_text(in, 8), carve_text(in, 16)};
  // A relevance JSON writes and reads back exactly: a multiple of 1/256.
  s.relevance = static_cast<std::int16_t>(in.u16()) / 256.0;
  for (std::size_t n = in.byte() % 3; n > 0; --n) s.tags.push_back(carve_text(in, 8));
  return s;
}

// A snippet as an answer writes it: empty members left out or null, as the
// input picks.
Json snippet_json(Input& in, const knowledge::KnowledgeSnippet& s) {
  Json j = Json::object();
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) {
      j[key] = v;
    } else if (in.byte() & 1) {
      j[key] = nullptr;
    }
  };
  text("title", s.title);
  text("content", s.content);
  text("source", s.source);
  text("url", s.url);
  if (s.relevance != 0 || in.byte() & 1) j["relevance"] = s.relevance;
  if (!s.tags.empty() || in.byte() & 1) j["tags"] = s.tags;
  if (in.byte() % 4 == 0) j["score"] = "unknown members are ignored";
  return j;
}

void check_api(Input& in) {
  std::vector<knowledge::KnowledgeSnippet> want(in.byte() % 4);
  Json list = Json::array();
  for (auto& s : want) {
    s = carve_snippet(in);
    list.push_back(snippet_json(in, s));
  }
  const auto total = static_cast<std::int64_t>(in.u16()) - 100;
  const Json answer = {{"results", list}, {"total", total}};
  const auto got = knowledge::read_api_answer(orbana::dump_json(answer), kQuery, kSource);
  FUZZ_CHECK(got && got->results && same(*got->results, want) && got->total == total);
}

void check_mcp(Input& in) {
  std::vector<knowledge::KnowledgeSnippet> want;
  Json content = Json::array();
  for (std::size_t n = in.byte() % 5; n > 0; --n) {
    switch (in.byte() % 5) {
      case 0: {  // a list of snippets
        Json list = Json::array();
        for (std::size_t k = in.byte() % 3; k > 0; --k) {
          want.push_back(carve_snippet(in));
          list.push_back(snippet_json(in, want.back()));
        }
        content.push_back({{"type", "text"}, {"text", orbana::dump_json(list)}});
        break;
      }
      case 1:
      case 2: {  // prose, an object, or a broken object: no list in any
        const std::uint8_t how = in.byte() % 3;
        const std::string quoted = orbana::dump_json(carve_text(in, 20));
        const std::string text = how == 0 ? "note: " + quoted : "{\"s\":" + quoted + (how == 1 ? "}" : "");
        content.push_back({{"type", "text"}, {"text", text}});
        want.push_back({.content = text, .source = std::string(kSource)});
        break;
      }
      case 3:  // nothing
        content.push_back({{"type", "text"}, {"text", "null"}});
        break;
      default:  // not text
        content.push_back({{"type", in.byte() & 1 ? "image" : "Text"}, {"text", "[{\"title\":\"x\"}]"}});
        if (in.byte() & 1) content.push_back(nullptr);
        break;
    }
  }
  const bool error = in.byte() % 4 == 0;
  const std::string message = carve_text(in, 16);
  Json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", content}}}};
  if (error) answer["error"] = {{"code", -32000}, {"message", message}};
  const auto got = knowledge::read_mcp_answer(orbana::dump_json(answer), kQuery, kSource);
  if (error) {
    FUZZ_CHECK(!got && got.error().kind() == orbana::ErrorKind::Unavailable &&
               got.error().message() == "MCP 错误: " + message);
    return;
  }
  FUZZ_CHECK(got && got->total == static_cast<std::int64_t>(want.size()));
  FUZZ_CHECK(want.empty() ? !got->results : got->results && same(*got->results, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  check_any(text);
  Input in(text);
  check_api(in);
  check_mcp(in);
  return 0;
}
