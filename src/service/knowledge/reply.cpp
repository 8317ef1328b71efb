/*
 * Turns the body of a knowledge base's reply into a KnowledgeQueryResult, with no transfer of its
 * own. Both readers parse the whole body and pass its members through one typed helper, and its
 * snippet lists through one decoder, so a mismatch is worded alike in either. The JSON-RPC reader
 * works in two passes: it first collects the content items and the error member, then fails on the
 * error or turns the texts into snippets. The plain reader takes the list and the total as the
 * source states them.
 */
#include "service/knowledge/reply.h"

#include <type_traits>
#include <utility>

#include "base/json.h"

namespace orbana::knowledge {

namespace {

Error decode_error(std::string what) { return Error(ErrorKind::Invalid, "json: " + what); }

// Reads members the way a typed decoder does: absent and null leave the
// value alone, a value of another type fails.
template <class T>
Status member(const Json& obj, std::string_view key, T& out) {
  // The end check has to come first, since only a found member may be looked at. A caller's
  // default in `out` survives both early exits.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return tl::unexpected(decode_error("field " + std::string(key) + " is not a string"));
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return tl::unexpected(decode_error("field " + std::string(key) + " is not a number"));
    out = it->template get<double>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // A number written with a fraction fails here even when it is whole: 9 is accepted, 9.0 is
    // not.
    if (!it->is_number_integer()) return tl::unexpected(decode_error("field " + std::string(key) + " is not an integer"));
    out = it->template get<std::int64_t>();
  } else {
    // A member of a new type stops the build here instead of being read as a list of strings.
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (!it->is_array()) return tl::unexpected(decode_error("field " + std::string(key) + " is not a list"));
    // Gathered aside so that `out` changes only once every element has proved to be a string.
    std::vector<std::string> v;
    for (const auto& e : *it) {
      if (!e.is_string()) return tl::unexpected(decode_error("field " + std::string(key) + " holds a non-string"));
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
  }
  return {};
}

Result<std::optional<std::vector<KnowledgeSnippet>>> decode_snippets(const Json& doc) {
  // Null and an empty list stay apart: null gives an empty optional, [] gives a list with nothing
  // in it.
  if (doc.is_null()) return std::optional<std::vector<KnowledgeSnippet>>();
  if (!doc.is_array()) return tl::unexpected(decode_error("snippets are not a list"));
  std::vector<KnowledgeSnippet> out;
  for (const auto& e : doc) {
    KnowledgeSnippet s;
    // A null element skips the reading but is still pushed below, so [null, {"title":"A"}] gives
    // two snippets, the first one blank.
    if (!e.is_null()) {
      if (!e.is_object()) return tl::unexpected(decode_error("a snippet is not an object"));
      // The braces run all six reads before the loop looks at any of them. The first failure in
      // this order is the one reported, and the partly filled snippet is dropped with it.
      for (auto st : {member(e, "title", s.title), member(e, "content", s.content), member(e, "source", s.source),
                      member(e, "url", s.url), member(e, "relevance", s.relevance), member(e, "tags", s.tags)}) {
        if (!st) return tl::unexpected(st.error());
      }
    }
    out.push_back(std::move(s));
  }
  return std::optional<std::vector<KnowledgeSnippet>>(std::move(out));
}

}  // namespace

Result<KnowledgeQueryResult> read_mcp_answer(std::string_view body, std::string_view query,
                                             std::string_view source) {
  auto doc = parse_json(body);
  if (!doc) return fail_wrap("解析响应失败", doc.error());
  if (!doc->is_object() && !doc->is_null()) return fail_wrap("解析响应失败", decode_error("answer is not an object"));

  std::vector<std::pair<std::string, std::string>> items;  // type, text
  std::string error_message;
  bool has_error = false;
  if (doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end() && !e->is_null()) {
      if (!e->is_object()) return fail_wrap("解析响应失败", decode_error("error is not an object"));
      // Read only so that a code of another type fails the answer; the number itself is not used.
      double code = 0;
      for (auto st : {member(*e, "message", error_message), member(*e, "code", code)}) {
        if (!st) return fail_wrap("解析响应失败", st.error());
      }
      has_error = true;
    }
    if (auto r = doc->find("result"); r != doc->end() && !r->is_null()) {
      if (!r->is_object()) return fail_wrap("解析响应失败", decode_error("result is not an object"));
      if (auto c = r->find("content"); c != r->end() && !c->is_null()) {
        if (!c->is_array()) return fail_wrap("解析响应失败", decode_error("content is not a list"));
        for (const auto& item : *c) {
          std::string type, text;
          // A null item keeps an empty type, so the second pass skips it.
          if (item.is_object()) {
            for (auto st : {member(item, "type", type), member(item, "text", text)}) {
              if (!st) return fail_wrap("解析响应失败", st.error());
            }
          } else if (!item.is_null()) {
            return fail_wrap("解析响应失败", decode_error("a content item is not an object"));
          }
          items.emplace_back(std::move(type), std::move(text));
        }
      }
    }
  }
  // Reported only after "result" has been read, so a malformed result beside a proper error gives
  // Invalid, not Unavailable.
  if (has_error) return fail(ErrorKind::Unavailable, "MCP 错误: " + error_message);

  KnowledgeQueryResult result;
  result.query = query;
  result.source = source;
  std::vector<KnowledgeSnippet> snippets;
  for (const auto& [type, text] : items) {
    if (type != "text") continue;
    auto parsed = parse_json(text);
    // Text that is not JSON and JSON that is not a snippet list end up the same way, as prose:
    // both `plain words` and `{"a":1}` become one snippet. `null` and `[]` decode and add nothing.
    auto decoded = parsed ? decode_snippets(*parsed) : Result<std::optional<std::vector<KnowledgeSnippet>>>(
                                                           tl::unexpected(parsed.error()));
    if (decoded) {
      if (*decoded) snippets.insert(snippets.end(), (*decoded)->begin(), (*decoded)->end());
    } else {
      KnowledgeSnippet prose;
      prose.content = text;
      prose.source = source;
      snippets.push_back(std::move(prose));
    }
  }
  result.total = static_cast<std::int64_t>(snippets.size());
  // An empty list is left as null here, unlike in the plain reader, which keeps a source's [] as
  // it came.
  if (!snippets.empty()) result.results = std::move(snippets);
  return result;
}

Result<KnowledgeQueryResult> read_api_answer(std::string_view body, std::string_view query,
                                             std::string_view source) {
  auto doc = parse_json(body);
  if (!doc) return fail_wrap("解析响应失败", doc.error());
  KnowledgeQueryResult result;
  result.query = query;
  result.source = source;
  if (doc->is_null()) return result;
  if (!doc->is_object()) return fail_wrap("解析响应失败", decode_error("answer is not an object"));
  if (auto r = doc->find("results"); r != doc->end()) {
    auto snippets = decode_snippets(*r);
    if (!snippets) return fail_wrap("解析响应失败", snippets.error());
    result.results = std::move(*snippets);
  }
  // The source's own total is kept, not a count of the list: one snippet with "total":9 stays 9.
  if (auto st = member(*doc, "total", result.total); !st) return fail_wrap("解析响应失败", st.error());
  return result;
}

}  // namespace orbana::knowledge
