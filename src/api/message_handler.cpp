#include "api/message_handler.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "api/api_common.h"
#include "base/context.h"
#include "model/enums.h"
#include "repo/waiting_message_repository.h"
#include "service/message/page_json.h"

namespace orbana::api {
namespace {

struct CreateMessageRequest {
  std::string content;
  bool skip_agent_trigger = false;
};
const http::Binding<CreateMessageRequest> kCreateMessageBinding{
    "CreateMessageRequest",
    {
        {"Content", "content", &CreateMessageRequest::content, http::kRequired},
        {"SkipAgentTrigger", "skipAgentTrigger", &CreateMessageRequest::skip_agent_trigger},
    }};

// The page size: `limit` when it is a positive number, else the default;
// at most the page's bound.
std::int64_t page_limit(const http::Request& req) {
  auto limit = http::query_int(req, "limit", message::Service::kDefaultLimit);
  return message::Service::page_limit(limit ? *limit : message::Service::kDefaultLimit);
}

// What one write of an answer takes: each write copies it once more, so a
// reply of tens of megabytes leaves in slices, never held twice over.
constexpr std::size_t kSlice = 256 << 10;
// Messages smaller than this together leave in one write.
constexpr std::size_t kPiece = 64 << 10;

// 200 with `before`, the messages `ids` names (a JSON array, in their
// order), then `after`, read a message at a time as the client takes the
// answer: an answer holds one message and its JSON, however many replies
// of tens of megabytes the page shows. A message gone meanwhile is passed
// over. A message that cannot be read answers 500 with its text before any
// of the answer left, and after that ends it with the connection closed
// short of its end, never one that looks whole.
void reply_page(http::RequestContext& ctx, const message::Service& service, const Uuid& thread_id,
                std::vector<Uuid> ids, std::string before, std::string after) {
  ctx.response().status = 200;
  ctx.response().headers.set("Content-Type", "application/json; charset=utf-8");
  ctx.response().stream = [svc = &service, c = ctx.context(), thread_id, ids = std::move(ids),
                           before = std::move(before), after = std::move(after)](http::Response& head,
                                                                                 http::BodyWriter& body) {
    std::string piece = before + "[";
    bool written = false;
    const auto flush = [&] {
      for (std::size_t at = 0; at < piece.size(); at += kSlice) {
        if (!body.write(std::string_view(piece).substr(at, kSlice))) return false;
        written = true;
      }
      if (piece.capacity() > 2 * kPiece) std::string().swap(piece);
      piece.clear();
      return true;
    };
    bool first = true;
    for (const Uuid& id : ids) {
      auto m = svc->get_in_thread(c, thread_id, id);
      if (!m) {
        if (!written) return http::write_error(head, 500, m.error().message());
        return body.fail();
      }
      if (!*m) continue;
      if (!first) piece += ',';
      first = false;
      message::append_message_json(piece, **m);
      m->reset();
      if (piece.size() >= kPiece && !flush()) return;
    }
    piece += ']';
    piece += after;
    flush();
  };
}

// The answer for a message that no longer waits, as a take-back gives it.
constexpr std::string_view kNotWaiting = "该消息不在等待中（已开始处理或已撤回）";

}  // namespace

void MessageHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/messages");
  g.get("/thread/:threadId", [this](http::RequestContext& c) { list(c); });
  g.get("/thread/:threadId/history", [this](http::RequestContext& c) { list_before_cursor(c); });
  g.post("/thread/:threadId", [this](http::RequestContext& c) { create(c); });
  g.get("/thread/:threadId/waiting", [this](http::RequestContext& c) { list_waiting(c); });
  g.get("/thread/:threadId/waiting/count", [this](http::RequestContext& c) { count_waiting(c); });
  g.get("/thread/:threadId/waiting/:messageId", [this](http::RequestContext& c) { get_waiting(c); });
  g.del("/thread/:threadId/waiting/:messageId", [this](http::RequestContext& c) { take_back(c); });
}

void MessageHandler::list(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto ids = service_.get_page_ids(ctx.context(), *thread_id, page_limit(ctx.request()));
  if (!ids) return reply_service_error(ctx, ids.error());
  auto total = service_.get_message_count(ctx.context(), *thread_id);
  if (!total) return reply_service_error(ctx, total.error());
  const bool has_more = static_cast<std::int64_t>(ids->size()) < *total;
  reply_page(ctx, service_, *thread_id, std::move(*ids), "{\"messages\":",
             ",\"total\":" + std::to_string(*total) + ",\"hasMore\":" + (has_more ? "true}" : "false}"));
}

void MessageHandler::list_before_cursor(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  const std::string cursor = ctx.request().query.get("cursor");
  if (cursor.empty()) return reply_error(ctx, 400, "cursor is required");
  const std::int64_t limit = page_limit(ctx.request());
  auto ids = service_.get_page_ids_before_cursor(ctx.context(), *thread_id, cursor, limit);
  if (!ids) return reply_service_error(ctx, ids.error());
  // A full page may have more behind it.
  const bool has_more = static_cast<std::int64_t>(ids->size()) >= limit;
  reply_page(ctx, service_, *thread_id, std::move(*ids), "{\"messages\":",
             std::string(",\"hasMore\":") + (has_more ? "true}" : "false}"));
}

void MessageHandler::create(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  const auto reading = std::chrono::steady_clock::now();
  auto body = bind_body(ctx, kCreateMessageBinding);
  if (!body) return;
  const auto read_for = std::chrono::steady_clock::now() - reading;
  std::string author = ctx.request().headers.get("X-User-ID");
  if (author.empty()) author = "anonymous";
  message::Service::Posted posted;
  // The post's deadline bounds its waits and counts from its arrival: the
  // time it waited for a worker, behind others waiting on the store, is
  // part of it. Reading its own body is work, not a wait, and a large body
  // on a busy machine would spend the deadline before the store is asked.
  auto [post, end_post] = with_deadline(
      ctx.context(), ctx.request().arrived + message::Service::kPostStoreDeadline +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(read_for));
  auto stored = service_.create(post, *thread_id, model::MessageRole::User, author, body->content,
                                body->skip_agent_trigger, &posted);
  const auto why_ended = post->err();
  end_post();
  if (!stored) {
    const Error& err = stored.error();
    if (err.has_code(agent::kNoSuchThread)) return reply_error(ctx, 404, "thread not found");
    // The person can take a waiting message back or wait for the run.
    if (err.has_code(repo::kWaitingFull)) return reply_error(ctx, 429, err.message());
    // The deadline passed while the post waited (for the store's writer, a
    // lock, the adds before it): the store is busy, not down. Nothing is
    // kept, and the same post a moment later may be taken.
    if (err.has_code(repo::kWaitingBusy) || (why_ended && why_ended->kind() == ErrorKind::Deadline)) {
      reply_error(ctx, 503, repo::kWaitingBusyText);
      ctx.response().headers.set("Retry-After", "1");
      return;
    }
    return reply_store_or_service_error(ctx, err);
  }
  Json out = model::to_json(*stored);
  // No agent will answer it: the person reads why with the post's answer.
  if (!posted.notice.empty()) out["notice"] = posted.notice;
  if (posted.waiting) {
    const agent::WaitingPlace& w = *posted.waiting;
    Json waiting{{"position", w.position}};
    if (!w.behind_invocation.is_nil()) {
      waiting["behindInvocationId"] = w.behind_invocation.to_string();
      waiting["behindAgentName"] = w.behind_agent;
    }
    if (!w.behind_question.empty()) waiting["behindQuestionId"] = w.behind_question;
    out["waiting"] = std::move(waiting);
  }
  reply_created(ctx, out);
}

void MessageHandler::list_waiting(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto list = waiting_.list(ctx.context(), *thread_id, /*with_content=*/false);
  if (!list) return reply_store_or_service_error(ctx, list.error());
  Json messages = Json::array();
  for (const auto& w : *list) messages.push_back(model::to_json(w));
  reply_ok(ctx, Json{{"messages", std::move(messages)}});
}

void MessageHandler::count_waiting(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto n = waiting_.count(ctx.context(), *thread_id);
  if (!n) return reply_store_or_service_error(ctx, n.error());
  reply_ok(ctx, Json{{"count", *n}});
}

void MessageHandler::get_waiting(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto message_id = path_uuid(ctx, "messageId", "invalid message id");
  if (!message_id) return;
  auto w = waiting_.find(ctx.context(), *thread_id, *message_id);
  if (!w) return reply_store_or_service_error(ctx, w.error());
  if (!*w) return reply_error(ctx, 404, kNotWaiting);
  reply_ok(ctx, model::to_json(**w));
}

void MessageHandler::take_back(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto message_id = path_uuid(ctx, "messageId", "invalid message id");
  if (!message_id) return;
  if (auto s = service_.take_back(ctx.context(), *thread_id, *message_id); !s) {
    if (is_not_found(s.error())) return reply_error(ctx, 404, s.error().message());
    return reply_store_or_service_error(ctx, s.error());
  }
  reply_ok(ctx, Json{{"id", message_id->to_string()}, {"takenBack", true}});
}

}  // namespace orbana::api
