/*
 * Reads and checks request input for the JSON handlers and writes their answers. Helpers that read
 * input through the request context answer a failure themselves with a 400 and return an empty
 * optional or false, so the handler has nothing left to do but return. The error replies pick a
 * status from the error and fall back on one another, ending in the 500 of the general case. A
 * list sent in pieces is built by ArrayPieces, which gathers small elements before it writes.
 */
#include "api/api_common.h"

#include "base/peer_fault.h"
#include "db/column_widths.h"
#include "db/store_error.h"
#include "model/record_bounds.h"

namespace orbana::api {

std::optional<Uuid> path_uuid(http::RequestContext& ctx, std::string_view param, std::string_view invalid_text) {
  auto id = Uuid::parse(ctx.request().params.get(param));
  if (!id) {
    http::write_error(ctx.response(), 400, invalid_text);
    return std::nullopt;
  }
  return *id;
}

// A missing value reads as 0, falls below 1 and so becomes the default: page=-4 gives 1, while a
// size of 500 stands. The page is read first, so when both are bad its text is the one reported.
Result<PageQuery> parse_page_query(const http::Request& req, std::string_view size_key) {
  PageQuery q;
  auto page = http::query_int(req, "page", 0);
  if (!page) return tl::unexpected(page.error());
  auto size = http::query_int(req, size_key, 0);
  if (!size) return tl::unexpected(size.error());
  q.page = *page < 1 ? kDefaultPage : *page;
  q.page_size = *size < 1 ? kDefaultPageSize : *size;
  q.search = req.query.get("search");
  return q;
}

std::optional<PageQuery> page_query(http::RequestContext& ctx, std::string_view size_key) {
  auto q = parse_page_query(ctx.request(), size_key);
  if (!q) {
    http::write_error(ctx.response(), 400, q.error().message());
    return std::nullopt;
  }
  return std::move(*q);
}

Json paged_reply(Json data, std::int64_t total, const PageQuery& q, std::string_view size_key) {
  Json out = Json::object();
  out["data"] = data.is_null() ? Json::array() : std::move(data);
  out["total"] = total;
  out["page"] = q.page;
  out[std::string(size_key)] = q.page_size;
  return out;
}

AroundList around_paged_list(std::int64_t total, const PageQuery& q, std::string_view size_key) {
  // {"data": [...], then the rest of paged_reply's keys in their order.
  constexpr std::string_view kEmptyData = R"({"data":[],)";
  std::string rest = dump_json(paged_reply(Json::array(), total, q, size_key));
  // Cutting the empty list's start leaves the tail: a total of 3 gives
  // ,"total":3,"page":1,"page_size":20} after the array. This holds only while "data" is
  // paged_reply's first key; the array's brackets come from ArrayPieces.
  return {.before = R"({"data":)", .after = "," + rest.substr(kEmptyData.size())};
}

void reply_ok(http::RequestContext& ctx, const Json& body) { ctx.response().set_json(200, body); }
void reply_created(http::RequestContext& ctx, const Json& body) { ctx.response().set_json(201, body); }
void reply_no_content(http::RequestContext& ctx) { ctx.response().set_empty(204); }
void reply_ok_empty(http::RequestContext& ctx) { ctx.response().set_empty(200); }

void reply_error(http::RequestContext& ctx, int status, std::string_view message) {
  http::write_error(ctx.response(), status, message);
}

namespace detail {

namespace {
constexpr std::size_t kPiece = 64 * 1024;
// Each write copies what it is given once more.
constexpr std::size_t kSlice = 256 * 1024;
}  // namespace

bool ArrayPieces::add(const std::string& element) {
  if (!first_) piece_ += ',';
  first_ = false;
  if (element.size() >= kSlice) {
    // Set before the write, so even a refused first piece counts as begun and a later page failure
    // cuts the body instead of answering 500. What is gathered, this element's comma included,
    // must leave ahead of the slices. An element of 600 KiB goes out as 256, 256 and 88.
    written_ = true;
    if (!body_.write(piece_)) return false;
    piece_.clear();
    for (std::size_t at = 0; at < element.size(); at += kSlice) {
      if (!body_.write(std::string_view(element).substr(at, kSlice))) return false;
    }
    return true;
  }
  piece_ += element;
  if (piece_.size() < kPiece) return true;
  written_ = true;
  const bool taken = body_.write(piece_);
  piece_.clear();
  return taken;
}

void ArrayPieces::finish(std::string_view after) {
  piece_ += ']';
  piece_ += after;
  written_ = true;
  body_.write(piece_);
}

}  // namespace detail

bool list_within(http::RequestContext& ctx, std::string_view key, std::size_t size, std::size_t limit) {
  if (size <= limit) return true;
  http::write_error(ctx.response(), 400,
                    "too many " + std::string(key) + ": at most " + std::to_string(limit) + " allowed");
  return false;
}

void reply_service_error(http::RequestContext& ctx, const Error& err) {
  // The caller's fault is judged first, so it gives 400 even when the error also carries
  // kPeerFault.
  const bool callers_fault = db::is_too_long(err) || model::is_out_of_bounds(err);
  http::write_error(ctx.response(), callers_fault ? 400 : err.has_code(kPeerFault) ? 502 : 500, err.message());
}

void reply_write_error(http::RequestContext& ctx, const Error& err) {
  http::write_error(ctx.response(), is_invalid(err) ? 400 : 500, err.message());
}

void reply_store_or_service_error(http::RequestContext& ctx, const Error& err) {
  if (err.kind() != ErrorKind::Unavailable && err.kind() != ErrorKind::Deadline) return reply_service_error(ctx, err);
  // Both kinds get the Unavailable text, and the error's own message is dropped.
  http::write_error(ctx.response(), 503, db::store_error_text(ErrorKind::Unavailable));
}

void reply_delete_error(http::RequestContext& ctx, const Error& err) {
  if (err.kind() == ErrorKind::Conflict) return http::write_error(ctx.response(), 409, err.message());
  reply_service_error(ctx, err);
}

}  // namespace orbana::api
