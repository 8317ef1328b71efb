#pragma once
// What knowledge bases answer to a query, read without the transfer around
// it: an "api" base's JSON answer and an "mcp" base's JSON-RPC one.
//
//   auto result = knowledge::read_api_answer(resp.body, req.query, kb.name);
//
// Members are read the way a typed decoder reads them: an absent or null
// one leaves its field at its zero value, unknown ones are ignored, and one
// of another JSON type than its field's fails the whole answer with kind
// Invalid and "解析响应失败: " before the reader's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::knowledge {

struct KnowledgeSnippet {
  std::string title{};
  std::string content{};
  std::string source{};
  std::string url{};
  double relevance = 0;
  std::vector<std::string> tags{};
};

struct KnowledgeQueryResult {
  std::string query{};
  std::optional<std::vector<KnowledgeSnippet>> results{};  // null when the source gave none
  std::int64_t total = 0;
  std::string source{};
  std::string error{};
};

// An object with "results" (a list of snippets, null ones left empty, or
// null for none) and "total" (an integer); a null answer gives no results.
// The result carries `query` and `source`.
Result<KnowledgeQueryResult> read_api_answer(std::string_view body, std::string_view query, std::string_view source);

// A JSON-RPC answer (an object, or null for an empty one). A non-null
// "error" fails with kind Unavailable and "MCP 错误: " before its
// "message", once the whole answer has read. Otherwise each item of
// "result"."content" whose "type" is "text" gives snippets: its text read
// as a snippet list (null gives none), or else, when it is not one, a
// single snippet holding the text as content with `source` as its source.
// "total" counts the snippets, and "results" is null when there are none.
Result<KnowledgeQueryResult> read_mcp_answer(std::string_view body, std::string_view query, std::string_view source);

}  // namespace orbana::knowledge
