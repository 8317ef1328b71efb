/*
 * Stores knowledge bases and puts queries to their hosts. A query loads the base, checks its
 * status, picks the protocol by type, posts one JSON body, and hands the answer to the reader for
 * that protocol; a success is then counted in the repository. Asking all bases repeats this path
 * one base at a time, under one shared deadline and one shared byte budget, and turns each failure
 * into an entry of the list. Creating and updating check the addresses before anything is stored,
 * and an update also decides whether the stored token may stay.
 */
#include "service/knowledge/service.h"

#include <algorithm>

#include <chrono>

#include "base/token_url.h"
#include "http/client.h"
#include "http/url.h"

namespace orbana::knowledge {

namespace {

constexpr std::chrono::seconds kQueryTimeout{30};
// 16 MiB, or 16777216 bytes. post() also compares against it to tell a plain query's bound from a
// smaller share of query_all's budget.
constexpr std::size_t kMaxAnswer = 16u << 20;

// Both protocols send these same arguments; a limit of 0 or below is left out.
Json query_arguments(const KnowledgeQueryRequest& req) {
  Json args = Json::object();
  args["query"] = req.query;
  if (req.limit > 0) args["limit"] = req.limit;
  return args;
}

// Where queries go: the query endpoint, else (for "mcp") the configured
// "endpoint".
std::string endpoint_of(const model::KnowledgeBase& kb) {
  // A query endpoint wins over the config. An empty result means the base has no address, which
  // callers have to test for.
  if (!kb.query_endpoint.empty() || !kb.config) return kb.query_endpoint;
  auto it = kb.config->find("endpoint");
  return it == kb.config->end() ? std::string() : it->second;
}

// No config, no token and an empty token all give the same empty string, for which post() sends no
// Authorization header.
std::string token_of(const model::KnowledgeBase& kb) {
  if (!kb.config) return {};
  auto it = kb.config->find(std::string(model::kKnowledgeBaseTokenKey));
  return it == kb.config->end() ? std::string() : it->second;
}

// The base's token goes to both addresses its queries may use.
Status check_endpoints(const model::KnowledgeBase& kb) {
  // Runs whether or not the base holds a token. The config's endpoint is checked even when the
  // query endpoint takes precedence over it.
  auto check = [](std::string_view field, std::string_view url) -> Status {
    if (auto fault = token_url_fault(url)) {
      return fail(ErrorKind::Invalid, "invalid " + std::string(field) + ": " + std::string(*fault));
    }
    return {};
  };
  if (auto st = check("queryEndpoint", kb.query_endpoint); !st) return st;
  if (kb.config) {
    if (auto it = kb.config->find("endpoint"); it != kb.config->end()) return check("config.endpoint", it->second);
  }
  return {};
}

// The answer, read up to `max_answer` bytes: past them the transfer ends
// and the query fails Invalid, with kAnswerCutText when the bound was a
// share of query_all's budget.
Result<http::ClientResponse> post(const ContextPtr& ctx, const model::KnowledgeBase& kb, const std::string& url,
                                  std::string body, std::size_t max_answer) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.context = ctx;
  req.timeout = kQueryTimeout;
  req.headers.set("Content-Type", "application/json");
  if (const std::string token = token_of(kb); !token.empty()) req.headers.set("Authorization", "Bearer " + token);
  std::string answer;
  bool cut = false;
  req.on_body = [&](std::string_view chunk) {
    // `answer` grows only by chunks that fit, so it never exceeds `max_answer` and the subtraction
    // cannot wrap. With a bound of 10 and 7 bytes held, a chunk of 3 is kept and one of 4 ends the
    // transfer.
    cut = chunk.size() > max_answer - answer.size();
    if (!cut) answer.append(chunk);
    return !cut;
  };
  auto resp = http::fetch(req);
  // `cut` is looked at before `resp`, so that the caller learns of the size bound and not of the
  // broken-off transfer. A bound below kMaxAnswer arises only in query_all, after earlier bases
  // have used part of the budget.
  if (cut && max_answer < kMaxAnswer) return fail(ErrorKind::Invalid, std::string(kAnswerCutText));
  if (cut) {
    return fail(ErrorKind::Invalid,
                "Post \"" + url + "\": response body larger than " + std::to_string(kMaxAnswer) + " bytes");
  }
  // The bytes went to `on_body`, so they are put where callers look for them.
  if (resp) resp->body = std::move(answer);
  return resp;
}

// The bytes a result holds, near enough to bound many of them.
std::size_t held_bytes(const KnowledgeQueryResult& r) {
  std::size_t n = r.query.size() + r.source.size() + r.error.size();
  for (const auto& s : r.results.value_or(std::vector<KnowledgeSnippet>{})) {
    // The size of the struct is added so that many blank snippets still use up budget.
    n += s.title.size() + s.content.size() + s.source.size() + s.url.size() + sizeof s;
    for (const auto& t : s.tags) n += t.size();
  }
  return n;
}

}  // namespace

Json to_json(const KnowledgeQueryResult& r) {
  Json j = Json::object();
  j["query"] = r.query;
  // Keeps the difference between a source that gave no list (null) and one that gave an empty list
  // ([]).
  if (r.results) {
    Json list = Json::array();
    for (const auto& s : *r.results) {
      Json e = Json::object();
      e["title"] = s.title;
      e["content"] = s.content;
      e["source"] = s.source;
      if (!s.url.empty()) e["url"] = s.url;
      e["relevance"] = s.relevance;
      if (!s.tags.empty()) e["tags"] = s.tags;
      list.push_back(std::move(e));
    }
    j["results"] = std::move(list);
  } else {
    j["results"] = nullptr;
  }
  j["total"] = r.total;
  j["source"] = r.source;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Result<model::KnowledgeBase> Service::create(const ContextPtr& ctx, const CreateKnowledgeBaseRequest& req) const {
  // Only a "not found" lets the creation go on. Any other lookup error stops it, because the name
  // might then be taken.
  if (auto existing = repo_.find_by_name(ctx, req.name)) {
    return fail(ErrorKind::Conflict, "知识库名称已存在");
  } else if (!is_not_found(existing.error())) {
    return fail_wrap("检查知识库名称失败", existing.error());
  }
  model::KnowledgeBase kb;
  kb.id = Uuid::random();
  kb.name = req.name;
  kb.display_name = req.display_name;
  kb.description = req.description;
  kb.type = req.type;
  kb.config = req.config;
  kb.query_endpoint = req.query_endpoint;
  kb.status = "active";
  // One clock reading for both, so a new row has equal times.
  kb.created_at = kb.updated_at = clock_.now();
  if (auto st = check_endpoints(kb); !st) return tl::unexpected(st.error());
  if (auto st = repo_.create(ctx, kb); !st) return fail_wrap("创建知识库失败", st.error());
  return kb;
}

Result<model::KnowledgeBase> Service::update(const ContextPtr& ctx, const Uuid& id,
                                             const UpdateKnowledgeBaseRequest& req) const {
  auto kb = repo_.find_by_id(ctx, id);
  if (!kb) return fail_wrap("知识库不存在", kb.error());
  if (!req.display_name.empty()) kb->display_name = req.display_name;
  if (!req.description.empty()) kb->description = req.description;
  if (!req.status.empty()) kb->status = req.status;
  const std::string key(model::kKnowledgeBaseTokenKey);
  // Taken before either address field changes; the comparison below needs the old address.
  const std::string endpoint_before = endpoint_of(*kb);
  if (!req.query_endpoint.empty()) kb->query_endpoint = req.query_endpoint;
  if (req.config) {
    // The new map replaces the old one whole, apart from the token. Stored {token: t, endpoint: e}
    // updated with {} becomes {token: t}.
    model::StringMap next = *req.config;
    if (!next.contains(key) && kb->config) {
      if (auto old = kb->config->find(key); old != kb->config->end()) next[key] = old->second;
    }
    kb->config = std::move(next);
  }
  // The token was given for the old host; a new one must come with the move.
  const bool brings_token = req.config && req.config->contains(key);
  // Worked out again from both fields, so a query endpoint that takes over from the config's
  // counts as a move, while a new config endpoint hidden behind a query endpoint does not.
  const std::string endpoint_after = endpoint_of(*kb);
  const bool moved = !endpoint_before.empty() && !endpoint_after.empty() &&
                     !http::same_origin(endpoint_before, endpoint_after);
  // Has to follow the merge above, which may just have copied the old token into the new map.
  if (kb->config && moved && !brings_token) kb->config->erase(key);
  // An update that gives neither address, such as a change of status, does not test the stored
  // ones again.
  if (!req.query_endpoint.empty() || req.config) {
    if (auto st = check_endpoints(*kb); !st) return tl::unexpected(st.error());
  }
  kb->updated_at = clock_.now();
  if (auto st = repo_.update(ctx, *kb); !st) return fail_wrap("更新知识库失败", st.error());
  return kb;
}

Result<repo::ListPage<Uuid>> Service::list_ids(const ContextPtr& ctx, const model::KnowledgeBaseListQuery& q) const {
  return repo_.list_ids(ctx, q);
}

Result<std::vector<model::KnowledgeBase>> Service::find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const {
  return repo_.find_by_ids(ctx, ids);
}

Result<model::KnowledgeBase> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return repo_.find_by_id(ctx, id);
}

Status Service::remove(const ContextPtr& ctx, const Uuid& id) const { return repo_.remove(ctx, id); }

Result<KnowledgeQueryResult> Service::query(const ContextPtr& ctx, const Uuid& id,
                                            const KnowledgeQueryRequest& req) const {
  return query_within(ctx, ctx, id, req, kMaxAnswer);
}

// Repository calls take `ctx` and the request to the host takes `outside`. When query_all's
// deadline has passed, the base can therefore still be loaded and a finished answer still counted.
Result<KnowledgeQueryResult> Service::query_within(const ContextPtr& ctx, const ContextPtr& outside, const Uuid& id,
                                                   const KnowledgeQueryRequest& req, std::size_t max_answer) const {
  auto kb = repo_.find_by_id(ctx, id);
  if (!kb) return fail_wrap("知识库不存在", kb.error());
  // Any status other than "active" refuses the query. This comes before the type, so an inactive
  // git base reports that it is inactive.
  if (kb->status != "active") return fail(ErrorKind::Invalid, "知识库未激活");
  Result<KnowledgeQueryResult> result = KnowledgeQueryResult{};
  if (kb->type == "api") {
    result = query_api(outside, *kb, req, max_answer);
  } else if (kb->type == "mcp") {
    result = query_mcp(outside, *kb, req, max_answer);
  } else if (kb->type == "git") {
    return fail(ErrorKind::Unavailable, "Git 知识库查询尚未实现");
  } else {
    return fail(ErrorKind::Invalid, "不支持的知识库类型: " + kb->type);
  }
  // A failed count must not cost the caller an answer that has already arrived.
  if (result) ignore_error(repo_.update_query_stats(ctx, kb->id), "the answer stands without the count");
  return result;
}

Result<KnowledgeQueryResult> Service::query_mcp(const ContextPtr& ctx, const model::KnowledgeBase& kb,
                                                const KnowledgeQueryRequest& req, std::size_t max_answer) const {
  const std::string endpoint = endpoint_of(kb);
  if (endpoint.empty()) return fail(ErrorKind::Invalid, "MCP 知识库缺少查询端点配置");
  // Parsed only for the check; the result is dropped. A malformed address thus fails with this
  // prefix before a request is made.
  if (auto st = http::parse_url(endpoint); !st) return fail_wrap("创建请求失败", st.error());

  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  // A fixed id is enough: each HTTP request carries one call, and the reader does not look at the
  // id.
  body["id"] = 1;
  body["method"] = "tools/call";
  body["params"] = Json{{"name", "query"}, {"arguments", query_arguments(req)}};
  auto resp = post(ctx, kb, endpoint, dump_json(body), max_answer);
  if (!resp) return fail_wrap("请求 MCP 服务失败", resp.error());
  // Other success codes such as 201 are refused too. Errors that MCP reports inside a 200 answer
  // are left to the reader.
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "MCP 服务返回错误: " + std::to_string(resp->status));

  return read_mcp_answer(resp->body, req.query, kb.name);
}

Result<KnowledgeQueryResult> Service::query_api(const ContextPtr& ctx, const model::KnowledgeBase& kb,
                                                const KnowledgeQueryRequest& req, std::size_t max_answer) const {
  // There is no fallback to the config's "endpoint" here; only MCP bases have one.
  if (kb.query_endpoint.empty()) return fail(ErrorKind::Invalid, "API 知识库缺少查询端点配置");
  if (auto st = http::parse_url(kb.query_endpoint); !st) return fail_wrap("创建请求失败", st.error());
  auto resp = post(ctx, kb, kb.query_endpoint, dump_json(query_arguments(req)), max_answer);
  if (!resp) return fail_wrap("请求 API 失败", resp.error());
  if (resp->status != 200) return fail(ErrorKind::Unavailable, "API 返回错误: " + std::to_string(resp->status));

  return read_api_answer(resp->body, req.query, kb.name);
}

Result<std::vector<KnowledgeQueryResult>> Service::query_all(const ContextPtr& ctx,
                                                             const KnowledgeQueryRequest& req) const {
  auto active = repo_.find_by_status(ctx, "active");
  if (!active) return fail_wrap("获取知识库列表失败", active.error());
  // Only the waits on the bases' hosts share the limit; the store keeps the
  // caller's own context.
  ScopedContext outside(ctx, all_limit_);
  std::vector<KnowledgeQueryResult> out;
  // Each base may answer with what the bases before it left of the budget;
  // once it is spent, the rest are not asked.
  std::size_t held = 0;
  // query_within loads each base again by id, so one deactivated or removed since the listing
  // yields an error entry.
  for (const auto& kb : *active) {
    // Held bytes include per-snippet overhead and can pass the budget; the inner min keeps the
    // unsigned subtraction from wrapping. With 5 MiB held the next base may send 11 MiB, with 17
    // MiB held it gets 0.
    const std::size_t share = std::min(kMaxAnswer, kQueryAllBytes - std::min(held, kQueryAllBytes));
    // Stands as this base's outcome when the share is 0 and it is not asked.
    Result<KnowledgeQueryResult> r = fail(ErrorKind::Invalid, std::string(kAnswerCutText));
    if (share > 0) r = query_within(ctx, outside, kb.id, req, share);
    if (r) {
      // Charges what the decoded result holds, not the bytes received. A failed base charges
      // nothing.
      held += held_bytes(*r);
      out.push_back(std::move(*r));
    } else {
      KnowledgeQueryResult failed;
      failed.query = req.query;
      // A successful result also carries the base's name as its source, so callers can match every
      // entry to its base.
      failed.source = kb.name;
      failed.error = r.error().message();
      out.push_back(std::move(failed));
    }
  }
  return out;
}

}  // namespace orbana::knowledge
