#pragma once
// What every JSON handler under /api/v1 shares: reading UUID path ids with
// their fixed texts, the paged-list query and reply, and the replies of the
// status table. Bodies are bound with http/binding.h.
//
// Every service call a handler makes takes the request's context, so that a
// client going away or shutdown past its grace ends the work done for it:
//
//   auto found = service_.get_by_id(ctx.context(), *id);
//
// Work meant to outlive the request (an agent run, a task queued to a pool)
// starts from a context of its own, never from this one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "http/binding.h"
#include "http/router.h"
#include "model/record_bounds.h"

namespace orbana::api {

// The 400 texts of a bad path id name what the id denotes, never the
// parameter's name.
inline constexpr std::string_view kInvalidId = "invalid id";
inline constexpr std::string_view kInvalidThreadId = "invalid thread id";
inline constexpr std::string_view kInvalidProjectId = "invalid project id";
inline constexpr std::string_view kInvalidInvocationId = "invalid invocation id";
inline constexpr std::string_view kInvalidAgentId = "invalid agent id";
inline constexpr std::string_view kInvalidSkillId = "invalid skill id";
inline constexpr std::string_view kInvalidCommandId = "invalid command id";
inline constexpr std::string_view kInvalidRuleId = "invalid rule id";
inline constexpr std::string_view kInvalidSettingsId = "invalid settings id";
inline constexpr std::string_view kInvalidSubagentId = "invalid subagent id";
inline constexpr std::string_view kInvalidMarketId = "invalid market id";

inline constexpr std::int64_t kDefaultPage = 1;
inline constexpr std::int64_t kDefaultPageSize = 20;

// The path parameter as a UUID (either case of hex digits). A missing or
// malformed value answers 400 {"error": invalid_text} and gives nullopt:
// the handler then just returns.
std::optional<Uuid> path_uuid(http::RequestContext& ctx, std::string_view param,
                              std::string_view invalid_text = kInvalidId);

// The most entries a request's list may hold (ids to bind, delete, export
// or generate for): each one costs a lookup or a piece of work, and the
// list is held whole while they run.
inline constexpr std::size_t kMaxListItems = model::kMaxListItems;

// True when a list of `size` entries keeps to `limit`; otherwise answers
// 400 {"error": "too many <key>: at most <limit> allowed"}, `key` being the
// list's JSON key.
bool list_within(http::RequestContext& ctx, std::string_view key, std::size_t size,
                 std::size_t limit = kMaxListItems);

// Binds the body into the route's request record; a reader or checker
// failure answers 400 with its text and gives nullopt.
template <typename Record>
std::optional<Record> bind_body(http::RequestContext& ctx, const http::Binding<Record>& binding) {
  auto r = binding.bind(ctx.request().body);
  if (!r) {
    http::write_error(ctx.response(), 400, r.error().message());
    return std::nullopt;
  }
  return std::move(*r);
}

// A paged list's query after the defaults: a page below 1 is 1, a size
// below 1 is 20, no upper bound.
struct PageQuery {
  std::int64_t page = kDefaultPage;
  std::int64_t page_size = kDefaultPageSize;
  std::string search;

  std::int64_t offset() const { return (page - 1) * page_size; }
};

// Reads `page`, the size under `size_key` and `search`. A value that is no
// integer fails with the query reader's text (Invalid).
Result<PageQuery> parse_page_query(const http::Request& req, std::string_view size_key = "page_size");
// The same, answering 400 with the reader's text on failure.
std::optional<PageQuery> page_query(http::RequestContext& ctx, std::string_view size_key = "page_size");

// {"data", "total", "page", <size_key>}: the settings list writes the size
// under "pageSize".
Json paged_reply(Json data, std::int64_t total, const PageQuery& q, std::string_view size_key = "page_size");

// A JSON array of model records, each written by its model's to_json.
template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// 200 with a JSON array of the records that `ids` name, in their order,
// each written by its model's to_json and read `page` at a time as the
// client takes the answer: what one answer holds is a page and a piece of
// JSON, however long the list (ids whose record went meanwhile are passed
// over). The body is chunked. A reader too slow for the write time limit,
// one that goes away, or a page that cannot be read ends the answer with
// the connection closed before its last chunk, never one that looks whole;
// a first page that cannot be read answers 500 with its text.
template <class Record>
using PageReader = std::function<Result<std::vector<Record>>(std::span<const Uuid>)>;
inline constexpr std::size_t kStreamedPage = 16;
// JSON text written before the array and after it: a list that is one
// member of an object.
struct AroundList {
  std::string before;
  std::string after;
};
// `per_page`: how many records one read takes (1 for records of megabytes).
template <class Record>
void reply_ok_paged(http::RequestContext& ctx, std::vector<Uuid> ids, PageReader<Record> page,
                    AroundList around = {}, std::size_t per_page = kStreamedPage);
// What paged_reply writes around its "data" list, for the same answer
// read a page at a time.
AroundList around_paged_list(std::int64_t total, const PageQuery& q, std::string_view size_key = "page_size");

// The replies of the status table.
void reply_ok(http::RequestContext& ctx, const Json& body);       // 200
void reply_created(http::RequestContext& ctx, const Json& body);  // 201
void reply_no_content(http::RequestContext& ctx);                 // 204, delete / bind / unbind
void reply_ok_empty(http::RequestContext& ctx);                   // 200 without a body
void reply_error(http::RequestContext& ctx, int status, std::string_view message);
// A service failure: 500 with its text as it stands; a text wider than its
// column (db/column_widths.h) or past a record's bounds
// (model/record_bounds.h) is the caller's fault and answers 400, alike on
// both stores; another host's fault (kPeerFault) answers 502.
void reply_service_error(http::RequestContext& ctx, const Error& err);
// As reply_service_error, but every Invalid error is the caller's fault and
// answers 400; for services whose Invalid errors all judge the request.
void reply_write_error(http::RequestContext& ctx, const Error& err);
// As reply_service_error, but a store that refuses (busy, locked, full,
// gone: ErrorKind::Unavailable) or does not answer within the request's
// store deadline (ErrorKind::Deadline) answers 503 with the store's plain
// text: the request may succeed later, and the steps it failed in say
// nothing more.
void reply_store_or_service_error(http::RequestContext& ctx, const Error& err);
// A delete's failure: a refusal (ErrorKind::Conflict: the asset is still
// bound or in use) answers 409 with its text; anything else as
// reply_service_error.
void reply_delete_error(http::RequestContext& ctx, const Error& err);

namespace detail {

// Appends to `out` (an array begun) one page of records; its JSON grows
// `out` up to the next piece. The pieces' writer.
class ArrayPieces {
 public:
  // `before`: what the body says ahead of the array.
  explicit ArrayPieces(http::BodyWriter& body, std::string before = {})
      : body_(body), piece_(std::move(before) + "[") {}
  // Adds one element's JSON; false once the client no longer takes pieces.
  // A long element leaves in slices of its own, never copied whole.
  bool add(const std::string& element);
  // The closing bracket, `after`, and the last piece.
  void finish(std::string_view after = {});
  bool written() const { return written_; }

 private:
  http::BodyWriter& body_;
  std::string piece_;
  bool first_ = true;
  bool written_ = false;
};

}  // namespace detail

template <class Record>
void reply_ok_paged(http::RequestContext& ctx, std::vector<Uuid> ids, PageReader<Record> page, AroundList around,
                    std::size_t per_page) {
  auto held = std::make_shared<std::vector<Uuid>>(std::move(ids));
  ctx.response().status = 200;
  ctx.response().headers.set("Content-Type", "application/json; charset=utf-8");
  per_page = std::max<std::size_t>(per_page, 1);
  ctx.response().stream = [held, page = std::move(page), around = std::move(around), per_page](
                              http::Response& head, http::BodyWriter& body) {
    detail::ArrayPieces out(body, around.before);
    const std::span<const Uuid> all(*held);
    for (std::size_t at = 0; at < all.size(); at += per_page) {
      auto records = page(all.subspan(at, std::min(per_page, all.size() - at)));
      if (!records) {
        if (!out.written()) return http::write_error(head, 500, records.error().message());
        return body.fail();
      }
      for (const auto& r : *records) {
        if (!out.add(dump_json(to_json(r)))) return;
      }
    }
    out.finish(around.after);
  };
}

}  // namespace orbana::api
