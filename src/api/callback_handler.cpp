/*
 * Answers the three HTTP calls under /callbacks. Each handler first checks the shape of its input,
 * then authenticates the invocation against the registry, and only then calls the message or post
 * service and builds the JSON reply. The helpers share one convention: when they return false or
 * an empty optional they have already written the error response, so the handler must return
 * without writing another. The thread and role passed on come from the verified record, not from
 * what the request claims.
 */
#include "api/callback_handler.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_common.h"
#include "base/context.h"
#include "base/time.h"
#include "base/utf8.h"
#include "http/binding.h"
#include "parser/mention_parser.h"
#include "service/a2a/agent_post.h"
#include "service/a2a/invocation_registry.h"
#include "service/message/service.h"

namespace orbana::api {
namespace {

// The check that uses this is strictly greater, so a post of exactly 50000 code points passes.
constexpr std::size_t kMaxContentCodePoints = 50000;
constexpr std::int64_t kPendingMentionsLimit = 20;
constexpr std::int64_t kDefaultContextLimit = 20;
// A limit above this is not clamped to it but replaced by the default: limit=200 reads 200 rows,
// limit=201 reads 20.
constexpr std::int64_t kMaxContextLimit = 200;
constexpr std::string_view kInvalidInvocationIdBody = "invalid invocationId";
constexpr std::string_view kInvalidThreadIdBody = "invalid threadId";

// Optional keys that were not sent stay empty strings, and the handler tests them with empty(), so
// an absent key and an empty one behave alike.
struct PostMessageRequest {
  std::string invocation_id;
  std::string callback_token;
  std::string content;
  std::string thread_id;
  std::string reply_to;
  std::string client_message_id;
  std::vector<std::string> target_roles;
};

// The first name in each row is the field name used in validation messages, the second the JSON
// key. They differ, so renaming a key on the wire need not change the error text.
const http::Binding<PostMessageRequest> kPostMessageBinding{
    "PostMessageRequest",
    {
        {"InvocationID", "invocationId", &PostMessageRequest::invocation_id, http::kRequired},
        {"CallbackToken", "callbackToken", &PostMessageRequest::callback_token, http::kRequired},
        {"Content", "content", &PostMessageRequest::content, http::kRequired},
        {"ThreadID", "threadId", &PostMessageRequest::thread_id},
        {"ReplyTo", "replyTo", &PostMessageRequest::reply_to},
        {"ClientMessageID", "clientMessageId", &PostMessageRequest::client_message_id},
        {"TargetCats", "targetCats", &PostMessageRequest::target_roles},
    }};

// Characters as the length rule counts them: code points, each byte that
// starts no valid character counting as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // A length of 0 marks a byte that starts no valid character. Stepping over one byte then keeps
    // the loop moving. The bytes e4 b8 ad followed by "a" count as 2, and a lone stray byte counts
    // as 1.
    const std::size_t len = utf8_char_len(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

// The query's required keys, checked as bodies are: one line per missing
// (or empty) key. Answers 400 and gives false when any is missing.
bool require_query(http::RequestContext& ctx, std::string_view record,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::vector<std::string> lines;
  for (const auto& [field, key] : fields) {
    if (ctx.request().query.get(key).empty()) lines.push_back(http::detail::required_line(record, field));
  }
  if (lines.empty()) return true;
  reply_error(ctx, 400, http::detail::required_error(lines).message());
  return false;
}

// The caller's invocation when its id and token match the registry;
// otherwise the 400 or 401 has been answered. The 401 is the same for an
// unknown invocation and a wrong token.
std::optional<a2a::InvocationRecord> authenticate(http::RequestContext& ctx, const a2a::InvocationRegistry& registry,
                                                  std::string_view invocation_id, std::string_view token) {
  // The registry is keyed by Uuid, so the text must parse before verify can be asked. That is why
  // a malformed id gives 400 while a well-formed unknown one gives 401.
  auto id = Uuid::parse(invocation_id);
  if (!id) {
    reply_error(ctx, 400, kInvalidInvocationIdBody);
    return std::nullopt;
  }
  auto record = registry.verify(*id, token);
  if (!record) {
    Json body = Json::object();
    body["error"] = "expired_credentials";
    body["message"] = "Invocation ID or callback token is invalid or expired";
    ctx.response().set_json(401, body);
    return std::nullopt;
  }
  return record;
}

// The thread a call works on: always its own invocation's. A threadId that
// names it (in any spelling) is accepted; one that is no UUID answers 400,
// and one naming another thread 403, since a token proves one invocation
// and nothing about other threads.
std::optional<Uuid> own_thread(http::RequestContext& ctx, const a2a::InvocationRecord& record,
                               std::string_view requested) {
  // An absent threadId means the invocation's own thread. The exact text match is a shortcut;
  // other spellings, such as upper case, go through the parse below and are compared as values.
  if (requested.empty() || requested == record.thread_id.to_string()) return record.thread_id;
  auto id = Uuid::parse(requested);
  if (!id) {
    reply_error(ctx, 400, kInvalidThreadIdBody);
    return std::nullopt;
  }
  if (*id != record.thread_id) {
    reply_error(ctx, 403, kInvalidThreadIdBody);
    return std::nullopt;
  }
  return *id;
}

}  // namespace

void CallbackHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/callbacks");
  // The lambdas hold a bare pointer to this handler, so a request arriving after its destruction
  // would use a dead object.
  g.post("/post-message", [this](http::RequestContext& c) { post_message(c); });
  g.get("/pending-mentions", [this](http::RequestContext& c) { pending_mentions(c); });
  g.get("/thread-context", [this](http::RequestContext& c) { thread_context(c); });
}

void CallbackHandler::post_message(http::RequestContext& ctx) {
  auto req = bind_body(ctx, kPostMessageBinding);
  if (!req) return;
  // Runs before authentication, so an oversized post gets 400 whatever its credentials are.
  if (code_points(req->content) > kMaxContentCodePoints) {
    return reply_error(ctx, 400,
                       "Key: 'PostMessageRequest.Content' Error:Field validation for 'Content' failed on the 'max' tag");
  }
  auto record = authenticate(ctx, *deps_.registry, req->invocation_id, req->callback_token);
  if (!record) return;

  // Only posting has this check; the two read routes still serve an older invocation. It answers
  // 200 before the thread is looked at, so a stale caller naming a foreign thread gets
  // stale_ignored and not 403.
  if (!deps_.registry->is_latest(record->id)) {
    Json body = Json::object();
    body["status"] = "stale_ignored";
    return reply_ok(ctx, body);
  }
  auto thread_id = own_thread(ctx, *record, req->thread_id);
  if (!thread_id) return;

  // The record is moved into the post and must not be read after this. The reply below uses
  // thread_id, which own_thread returned as a separate value.
  a2a::AgentPost post{.thread_id = *thread_id,
                      .caller = std::move(*record),
                      .content = req->content,
                      .target_roles = std::move(req->target_roles),
                      .reply_to = std::nullopt};
  // An unparsable replyTo does not fail the call: the post goes out with no reply target, while
  // the response still echoes the text as it was sent.
  if (auto reply_to = Uuid::parse(req->reply_to)) post.reply_to = *reply_to;
  auto msg = deps_.posts->post(ctx.context(), std::move(post));
  if (!msg) return reply_service_error(ctx, msg.error());

  Json body = Json::object();
  body["status"] = "ok";
  body["threadId"] = thread_id->to_string();
  body["messageId"] = msg->id.to_string();
  if (!req->reply_to.empty()) body["replyTo"] = req->reply_to;
  if (!req->client_message_id.empty()) body["clientMessageId"] = req->client_message_id;
  reply_ok(ctx, body);
}

void CallbackHandler::pending_mentions(http::RequestContext& ctx) {
  const auto& q = ctx.request().query;
  if (!require_query(ctx, "PendingMentionsRequest", {{"InvocationID", "invocationId"},
                                                     {"CallbackToken", "callbackToken"}})) {
    return;
  }
  auto record = authenticate(ctx, *deps_.registry, q.get("invocationId"), q.get("callbackToken"));
  if (!record) return;

  // Thread and role both come from the verified record, so a caller has no parameter with which to
  // ask for another role's mentions.
  auto found = deps_.messages->get_mentions_of_role(ctx.context(), record->thread_id, record->role_id,
                                                    kPendingMentionsLimit);
  if (!found) return reply_service_error(ctx, found.error());
  Json mentions = Json::array();
  for (const auto& m : *found) {
    Json item = Json::object();
    item["id"] = m.id.to_string();
    // A message without an agent id is reported as coming from "user".
    item["from"] = m.agent_id.empty() ? std::string("user") : m.agent_id;
    item["message"] = m.content;
    item["timestamp"] = unix_millis(m.created_at);
    mentions.push_back(std::move(item));
  }
  Json body = Json::object();
  body["mentions"] = std::move(mentions);
  reply_ok(ctx, body);
}

void CallbackHandler::thread_context(http::RequestContext& ctx) {
  const auto& q = ctx.request().query;
  // Parsed before the required keys and the token, so a malformed limit is the first error
  // reported even when the credentials are missing too.
  auto limit = http::query_int(ctx.request(), "limit", 0);
  if (!limit) return reply_error(ctx, 400, limit.error().message());
  if (!require_query(ctx, "ThreadContextRequest", {{"InvocationID", "invocationId"},
                                                   {"CallbackToken", "callbackToken"}})) {
    return;
  }
  auto record = authenticate(ctx, *deps_.registry, q.get("invocationId"), q.get("callbackToken"));
  if (!record) return;
  auto thread_id = own_thread(ctx, *record, q.get("threadId"));
  if (!thread_id) return;

  // An out-of-range value is not an error: 0, -3 and 500 all become 20.
  const std::int64_t n = (*limit >= 1 && *limit <= kMaxContextLimit) ? *limit : kDefaultContextLimit;
  // The limit applies before the filters below. If 5 rows are fetched and 2 match, the reply holds
  // 2, even when the thread has further matches.
  auto found = deps_.messages->get_by_thread_id(ctx.context(), *thread_id, n);
  if (!found) return reply_service_error(ctx, found.error());

  const std::string role_id = q.get("catId");
  const std::string keyword = parser::to_lower(q.get("keyword"));
  Json messages = Json::array();
  for (const auto& m : *found) {
    // The value "user" selects by message role, anything else by exact agent id, and an empty
    // catId lets every row through.
    if (role_id == "user" ? m.role != model::MessageRole::User : (!role_id.empty() && m.agent_id != role_id)) continue;
    // Both sides are lower-cased, so keyword BUILD finds "please build it". An empty keyword skips
    // the test.
    if (!keyword.empty() && parser::to_lower(m.content).find(keyword) == std::string::npos) continue;
    Json item = Json::object();
    item["id"] = m.id.to_string();
    if (!m.agent_id.empty()) item["catId"] = m.agent_id;
    item["content"] = m.content;
    item["timestamp"] = unix_millis(m.created_at);
    messages.push_back(std::move(item));
  }
  Json body = Json::object();
  body["threadId"] = thread_id->to_string();
  body["messages"] = std::move(messages);
  reply_ok(ctx, body);
}

}  // namespace orbana::api
