#pragma once
// Knowledge bases: outside sources of text snippets, queried on a user's
// behalf over MCP (one JSON-RPC "tools/call" of the tool "query") or a plain
// HTTP API. Type "git" can be registered but not queried.
//
// A base's "token" is sent as a bearer credential with that base's own
// queries only and never logged. Every query is tied to the caller's
// context, times out after 30 seconds, and reads at most 16 MiB of answer;
// a larger answer fails like a broken transfer.
//
// Stateless apart from its repository; safe to call concurrently.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "model/knowledge_base.h"
#include "repo/knowledge_base_repository.h"
#include "repo/list_page.h"
#include "service/knowledge/reply.h"

namespace orbana::knowledge {

struct CreateKnowledgeBaseRequest {
  std::string name{};
  std::string display_name{};
  std::string description{};
  std::string type{};
  std::optional<model::StringMap> config{};
  std::string query_endpoint{};
};

// Empty texts keep the stored value. A config given (even empty) replaces
// the stored one, except that a stored token stays unless the new map names
// "token" itself. When the address queries go to (the query endpoint, else
// the config's "endpoint") moves to another origin (scheme, host, port),
// the stored token is dropped unless the new map names one.
//
// On create, and on an update that gives either address, an address that
// token_url_fault refuses is Invalid "invalid queryEndpoint: <why>" (or
// "invalid config.endpoint: <why>") and nothing is stored.
struct UpdateKnowledgeBaseRequest {
  std::string display_name{};
  std::string description{};
  std::optional<model::StringMap> config{};
  std::string query_endpoint{};
  std::string status{};
};

// What one query_all holds of the bases' answers in all: each base reads
// at most what the bases before it left, and one whose answer does not fit
// (or that comes after the budget is spent, and is then not asked) carries
// kAnswerCutText in its error instead of results; cut while answering, the
// text follows the step's prefix as the base's other failures do.
inline constexpr std::size_t kQueryAllBytes = 16u << 20;
inline constexpr std::string_view kAnswerCutText = "回答超过查询全部知识库的总大小限制 (合计最大 16 MB)，已略去";

// How long query_all may wait on the bases in all.
inline constexpr std::chrono::milliseconds kQueryAllLimit{60000};

struct KnowledgeQueryRequest {
  std::string query{};
  std::int64_t limit = 0;  // sent only when above 0
};

// query, results, total, source, error (left out when empty); a snippet's
// url and tags are left out when empty.
Json to_json(const KnowledgeQueryResult& r);

class Service {
 public:
  // Times stored with new and changed rows are read from `clock`;
  // `all_limit` bounds the whole of query_all.
  explicit Service(const repo::KnowledgeBaseRepository& repo, const Clock& clock = Clock::system(),
                   std::chrono::milliseconds all_limit = kQueryAllLimit)
      : repo_(repo), clock_(clock), all_limit_(all_limit) {}

  Result<model::KnowledgeBase> create(const ContextPtr& ctx, const CreateKnowledgeBaseRequest& req) const;
  Result<model::KnowledgeBase> update(const ContextPtr& ctx, const Uuid& id, const UpdateKnowledgeBaseRequest& req) const;
  // The ids of one page of bases with the count of all that match, and the
  // bases some of them name: the list read a few bases at a time.
  Result<repo::ListPage<Uuid>> list_ids(const ContextPtr& ctx, const model::KnowledgeBaseListQuery& q) const;
  Result<std::vector<model::KnowledgeBase>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  Result<model::KnowledgeBase> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Status remove(const ContextPtr& ctx, const Uuid& id) const;

  // Counts the query on success only; an inactive base sends nothing.
  Result<KnowledgeQueryResult> query(const ContextPtr& ctx, const Uuid& id, const KnowledgeQueryRequest& req) const;
  // One result per active base, in the repository's order; a base's failure
  // is carried in its result. No active base gives an empty list. The bases
  // are asked one after another, all within `all_limit` of the call: one
  // still waiting then is ended, and those after it fail at once, each with
  // "context deadline exceeded" in its error.
  Result<std::vector<KnowledgeQueryResult>> query_all(const ContextPtr& ctx, const KnowledgeQueryRequest& req) const;

 private:
  // query(), with the base's host asked under `outside` and the store under
  // `ctx`.
  // `max_answer` bounds the bytes of the base's answer.
  Result<KnowledgeQueryResult> query_within(const ContextPtr& ctx, const ContextPtr& outside, const Uuid& id,
                                            const KnowledgeQueryRequest& req, std::size_t max_answer) const;
  Result<KnowledgeQueryResult> query_mcp(const ContextPtr& ctx, const model::KnowledgeBase& kb,
                                         const KnowledgeQueryRequest& req, std::size_t max_answer) const;
  Result<KnowledgeQueryResult> query_api(const ContextPtr& ctx, const model::KnowledgeBase& kb,
                                         const KnowledgeQueryRequest& req, std::size_t max_answer) const;

  const repo::KnowledgeBaseRepository& repo_;
  const Clock& clock_;
  const std::chrono::milliseconds all_limit_;
};

}  // namespace orbana::knowledge
