// Markets and team package versions: the two tables whose times are RFC
// 3339 text to the second, written by the repositories themselves.

#include "base/time.h"
#include "db/time_forms.h"
#include "http/url.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"
#include "repo/market_repository.h"
#include "repo/team_package_version_repository.h"

namespace orbana::repo {

namespace {

// An absent time is bound as NULL, the form read_sync_time turns back into absent, so the two
// functions undo each other for present and absent values alike.
std::optional<std::string> time_text_or_null(const std::optional<db::Time>& t) {
  if (!t) return std::nullopt;
  return db::format_rfc3339_seconds(*t);
}

// A stored sync time: NULL is absent; text that is not RFC 3339 still
// counts as present, as the zero time.
std::optional<db::Time> read_sync_time(const std::optional<std::string>& text) {
  // Three outcomes are kept apart: NULL gives nullopt, good text gives its time, and unreadable
  // text gives kZeroTime. Code that tests only for presence therefore sees the last case as
  // synced, and a later update writes the zero time's text over the unreadable one.
  if (!text) return std::nullopt;
  auto t = parse_rfc3339(*text);
  return t ? *t : db::kZeroTime;
}

// The columns stand in the order in which scan_market_row reads them, so both must change
// together. The trailing space lets callers append their WHERE or ORDER BY directly.
constexpr std::string_view kMarketColumns =
    "SELECT id, name, url, branch, enabled, auto_update, check_interval, last_synced_at, last_error, created_at, "
    "updated_at FROM markets ";

// Reads the row as stored, which means url may still be sealed. MarketRepository::scan is the step
// that makes it plain, so queries go through that method and not through this one.
Result<model::Market> scan_market_row(const db::Row& row) {
  model::Market m;
  std::string id;
  std::optional<std::string> synced;
  db::SQLiteTimeScanner created, updated;
  // Values are matched to targets by position, not by column name. Swapping two text targets such
  // as name and url would still compile and would fill the wrong fields.
  if (auto s = row.scan(id, m.name, m.url, m.branch, m.enabled, m.auto_update, m.check_interval, synced, m.last_error,
                        created, updated);
      !s) {
    return tl::unexpected(s.error());
  }
  m.id = db::read_id(id);
  m.last_synced_at = read_sync_time(synced);
  m.created_at = created.time;
  m.updated_at = updated.time;
  return m;
}

// Same contract as kMarketColumns: the order is that of scan_version, and the trailing space is
// needed by the clauses appended to it.
constexpr std::string_view kVersionColumns =
    "SELECT id, workflow_id, name, category, version, description, last_synced_at, created_at, updated_at "
    "FROM team_package_versions ";

Result<model::TeamPackageVersion> scan_version(const db::Row& row) {
  model::TeamPackageVersion v;
  std::string id, workflow_id;
  std::optional<std::string> synced;
  db::SQLiteTimeScanner created, updated;
  // The id columns are read as text first and converted only after the whole row has been scanned,
  // so a failed scan returns before any conversion.
  if (auto s = row.scan(id, workflow_id, v.name, v.category, v.version, v.description, synced, created, updated); !s) {
    return tl::unexpected(s.error());
  }
  v.id = db::read_id(id);
  v.workflow_id = db::read_id(workflow_id);
  v.last_synced_at = read_sync_time(synced);
  v.created_at = created.time;
  v.updated_at = updated.time;
  return v;
}

}  // namespace

// ---- markets -----------------------------------------------------------------

// Only a url with user information holds a secret worth sealing.
Result<std::string> MarketRepository::stored_url(const std::string& url) const {
  // A url with user:token@ before its host is sealed, while one with a bare host is stored
  // readable. The column thus holds both forms, and scan relies on unseal accepting either.
  if (!http::has_userinfo(url)) return url;
  return secrets_.seal(url);
}

Result<model::Market> MarketRepository::scan(const db::Row& row) const {
  auto m = scan_market_row(row);
  if (!m) return m;
  // A url that can't be unsealed fails the row, so the caller never receives the sealed text as
  // though it were a usable url.
  auto plain = secrets_.unseal(m->url);
  if (!plain) return tl::unexpected(plain.error());
  m->url = std::move(*plain);
  return m;
}

// The new id is made here, and whatever m.id held before is ignored. The sealed url lives only in
// a local, so m.url stays plain for the caller.
Status MarketRepository::create(const ContextPtr& ctx, model::Market& m) const {
  const auto now = clock_.now();
  const Uuid id = Uuid::random();
  // One stamp serves both columns, so a new row has equal times. The record later gets now itself,
  // which can be finer than the stored second, so a reread time may differ slightly from the one
  // in m.
  const std::string stamp = db::format_rfc3339_seconds(now);
  auto url = stored_url(m.url);
  if (!url) return fail_wrap("failed to create market", url.error());
  // The bound applies to the text that will be stored, so it is checked after sealing, which can
  // change the length. The refusal is returned without the "failed to create market" prefix.
  if (auto st = model::check_texts("markets", {{"url", *url}}); !st) return st;
  auto r = base_.db.exec(ctx,
                         "INSERT INTO markets (id, name, url, branch, enabled, auto_update, check_interval, "
                         "last_synced_at, last_error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         id.to_string(), m.name, *url, m.branch, m.enabled, m.auto_update, m.check_interval,
                         time_text_or_null(m.last_synced_at), m.last_error, stamp, stamp);
  if (!r) return fail_wrap("failed to create market", r.error());
  // The record changes only once the insert has succeeded, so after a failure m still has its
  // former id and times.
  m.id = id;
  m.created_at = now;
  m.updated_at = now;
  return {};
}

Result<std::vector<model::Market>> MarketRepository::list(const ContextPtr& ctx) const {
  // The times are text, so the database compares characters. That gives time order as long as all
  // stamps share one layout and offset, which is why they should come from the same formatter.
  auto rows = base_.db.query(ctx, std::string(kMarketColumns) + "ORDER BY created_at DESC");
  if (!rows) return fail_wrap("failed to list markets", rows.error());
  // A lambda is needed because scan is a member that uses secrets_ to unseal each url.
  return detail::scan_all<model::Market>(
      *rows, [this](const db::Row& row) { return scan(row); }, "failed to scan market");
}

Result<std::optional<model::Market>> MarketRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, std::string(kMarketColumns) + "WHERE id = ?", id.to_string());
  if (!row) {
    // No matching row is a normal answer here: success holding an empty optional. Other query
    // errors are wrapped and returned as failures.
    if (db::is_no_rows(row.error())) return std::optional<model::Market>();
    return fail_wrap("failed to find market by id", row.error());
  }
  auto m = scan(*row);
  if (!m) return fail_wrap("failed to find market by id", m.error());
  return std::optional<model::Market>(std::move(*m));
}

// The url goes through stored_url again, so adding or dropping user information switches the row
// between sealed and plain. The number of rows changed is not looked at, so an unknown id also
// succeeds.
Status MarketRepository::update(const ContextPtr& ctx, model::Market& m) const {
  const auto now = clock_.now();
  auto url = stored_url(m.url);
  if (!url) return fail_wrap("failed to update market", url.error());
  if (auto st = model::check_texts("markets", {{"url", *url}}); !st) return st;
  // An overlong last_error is cut to its bound, whereas an overlong url is refused above: a
  // shortened message still informs, but a shortened url would point elsewhere. created_at is left
  // out of the SET list.
  auto r = base_.db.exec(ctx,
                         "UPDATE markets SET name = ?, url = ?, branch = ?, enabled = ?, auto_update = ?, "
                         "check_interval = ?, last_synced_at = ?, last_error = ?, updated_at = ? WHERE id = ?",
                         m.name, *url, m.branch, m.enabled, m.auto_update, m.check_interval,
                         time_text_or_null(m.last_synced_at), model::cut_to_bound("markets", "last_error", m.last_error),
                         db::format_rfc3339_seconds(now),
                         m.id.to_string());
  if (!r) return fail_wrap("failed to update market", r.error());
  m.updated_at = now;
  return {};
}

// Deleting an id that has no row succeeds too, so the call can be repeated.
Status MarketRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto r = base_.db.exec(ctx, "DELETE FROM markets WHERE id = ?", id.to_string());
  if (!r) return fail_wrap("failed to delete market", r.error());
  return {};
}

// Touches only the sync columns and updated_at, so recording a sync result can't overwrite a name,
// url or branch saved in the meantime. An absent synced_at clears the stored time to NULL; it does
// not keep the earlier one.
Status MarketRepository::update_sync_status(const ContextPtr& ctx, const Uuid& id,
                                            const std::optional<db::Time>& synced_at,
                                            std::string_view error_message) const {
  auto r = base_.db.exec(ctx, "UPDATE markets SET last_synced_at = ?, last_error = ?, updated_at = ? WHERE id = ?",
                         time_text_or_null(synced_at), model::cut_to_bound("markets", "last_error", error_message),
                         db::format_rfc3339_seconds(clock_.now()),
                         id.to_string());
  if (!r) return fail_wrap("failed to update market sync status", r.error());
  return {};
}

// ---- team package versions -----------------------------------------------------

Status TeamPackageVersionRepository::create(const ContextPtr& ctx, model::TeamPackageVersion& v) const {
  // The bound is checked before an id or time is made, so a refused record is returned to the
  // caller unchanged.
  if (auto st = model::check_texts("team_package_versions", {{"description", v.description}}); !st) return st;
  const auto now = clock_.now();
  const Uuid id = Uuid::random();
  const std::string stamp = db::format_rfc3339_seconds(now);
  auto r = base_.db.exec(ctx,
                         "INSERT INTO team_package_versions (id, workflow_id, name, category, version, description, "
                         "last_synced_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         id.to_string(), v.workflow_id.to_string(), v.name, v.category, v.version, v.description,
                         time_text_or_null(v.last_synced_at), stamp, stamp);
  if (!r) return fail_wrap("failed to create team package version", r.error());
  // As with markets, the id and times reach the record only after the insert has succeeded.
  v.id = id;
  v.created_at = now;
  v.updated_at = now;
  return {};
}

Result<std::optional<model::TeamPackageVersion>> TeamPackageVersionRepository::find_by_name(
    const ContextPtr& ctx, std::string_view name) const {
  auto row = base_.db.query_one(ctx, std::string(kVersionColumns) + "WHERE name = ?", name);
  if (!row) {
    // An unknown name is success with an empty optional, so callers must test both the result and
    // the optional inside it.
    if (db::is_no_rows(row.error())) return std::optional<model::TeamPackageVersion>();
    return fail_wrap("failed to find team package version by name", row.error());
  }
  auto v = scan_version(*row);
  if (!v) return fail_wrap("failed to find team package version by name", v.error());
  return std::optional<model::TeamPackageVersion>(std::move(*v));
}

Result<std::optional<std::vector<model::TeamPackageVersion>>> TeamPackageVersionRepository::list_all(
    const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, std::string(kVersionColumns) + "ORDER BY created_at DESC");
  if (!rows) return fail_wrap("failed to list team package versions", rows.error());
  auto list = detail::scan_all<model::TeamPackageVersion>(*rows, scan_version, "failed to scan team package version");
  if (!list) return tl::unexpected(list.error());
  // An empty table is reported as an absent list, not as an empty vector, unlike
  // MarketRepository::list. Callers have to check the optional before they iterate.
  if (list->empty()) return std::optional<std::vector<model::TeamPackageVersion>>();
  return std::optional<std::vector<model::TeamPackageVersion>>(std::move(*list));
}

// The name is not among the columns written, so a changed v.name is not saved and find_by_name
// keeps finding the row under its old name.
Status TeamPackageVersionRepository::update(const ContextPtr& ctx, model::TeamPackageVersion& v) const {
  if (auto st = model::check_texts("team_package_versions", {{"description", v.description}}); !st) return st;
  const auto now = clock_.now();
  // Here description comes before category, the reverse of the insert's order. The arguments
  // follow this SET list, so they can't be copied over from create.
  auto r = base_.db.exec(ctx,
                         "UPDATE team_package_versions SET workflow_id = ?, version = ?, description = ?, "
                         "category = ?, last_synced_at = ?, updated_at = ? WHERE id = ?",
                         v.workflow_id.to_string(), v.version, v.description, v.category,
                         time_text_or_null(v.last_synced_at), db::format_rfc3339_seconds(now), v.id.to_string());
  if (!r) return fail_wrap("failed to update team package version", r.error());
  v.updated_at = now;
  return {};
}

}  // namespace orbana::repo
