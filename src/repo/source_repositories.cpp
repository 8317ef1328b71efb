// Skill registries and knowledge bases: the two catalogue tables that
// describe outside sources and hold their credentials.

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"
#include "repo/knowledge_base_repository.h"
#include "repo/readable_rows.h"
#include "repo/skill_registry_repository.h"

namespace orbana::repo {

namespace {

// Every access setting of a registry is a credential.
const detail::SecretKeyFilter kAllKeys;

// Passed as the filter both when create and update seal config and when scan unseals it, so the
// two directions agree on which value is secret. Only an exact match of the key counts; the other
// entries of config are not picked out. A change here also changes how rows that are already
// stored get read.
bool is_token_key(const std::string& key) { return key == model::kKnowledgeBaseTokenKey; }

// The order is a contract: read_registry scans by position and create binds its values by
// position. A new column needs a place here, in the scan call, in the INSERT's question marks
// (twelve now) and in the bound values. update spells out its own SET list and has to be extended
// by itself.
constexpr std::string_view kRegistryColumns =
    "id, name, display_name, type, url, auth_config, sync_interval, last_sync_at, sync_status, skill_count, status, "
    "created_at";

// Read by position in KnowledgeBaseRepository::scan, so both must keep the same order. create does
// not use this list: it names eleven columns itself and leaves last_query_at out.
constexpr std::string_view kKnowledgeColumns =
    "id, name, display_name, description, type, config, query_endpoint, status, last_query_at, query_count, "
    "created_at, updated_at";

// A map column written as JSON text: "null" without a map.
Result<std::optional<std::string>> encode_sealed(const SecretBox& box, const std::optional<model::StringMap>& map,
                                                 const detail::SecretKeyFilter& is_secret) {
  // Sealing comes before encoding, so the JSON text already carries sealed values and the plain
  // ones never reach the bound statement. The map is taken by const reference, which leaves the
  // caller's record readable after a write.
  auto sealed = detail::seal_values(box, map, is_secret);
  if (!sealed) return tl::unexpected(sealed.error());
  return db::encode_json_column(*sealed);
}

}  // namespace

// ---- skill registries ----------------------------------------------------------

namespace {

// A registry row as stored, its access settings still sealed. A sync status
// this server never writes fails the row.
Status read_registry(const db::Row& row, model::SkillRegistry& r) {
  // Columns that may be NULL or need converting go through locals, while the rest are scanned
  // straight into r. When this function fails, r may therefore be half filled and the caller has
  // to drop it.
  std::string id, sync_status;
  std::optional<std::string> display_name, auth;
  db::SQLiteTimeScanner last_sync, created;
  if (auto s = row.scan(id, r.name, display_name, r.type, r.url, auth, r.sync_interval, last_sync, sync_status,
                        r.skill_count, r.status, created);
      !s) {
    return s;
  }
  const auto parsed = model::parse_registry_sync_status(sync_status);
  if (!parsed) return fail(ErrorKind::Internal, "unknown registry sync status \"" + sync_status + "\"");
  r.sync_status = *parsed;
  r.id = db::read_id(id);
  // A NULL leaves the field as the record was constructed, so r must come in fresh and not be
  // reused from one row to the next.
  if (display_name) r.display_name = std::move(*display_name);
  r.last_sync_at = detail::time_if_valid(last_sync);
  // Decoding reports nothing to the caller here, so the text of auth_config does not fail the row.
  // The values in the map are still sealed until scan or readable opens them.
  db::decode_json_column(auth, r.auth_config);
  r.created_at = created.time;
  return {};
}

}  // namespace

// The strict way to read one row: a value that cannot be read and a secret that cannot be opened
// both end in an error. find_one uses it, so a row that a list would leave out is reported when it
// is asked for by id or name.
Result<model::SkillRegistry> SkillRegistryRepository::scan(const db::Row& row) const {
  model::SkillRegistry r;
  if (auto s = read_registry(row, r); !s) return tl::unexpected(s.error());
  if (auto s = detail::unseal_values(secrets_, r.auth_config, kAllKeys); !s) return fail_wrap("auth_config", s.error());
  return r;
}

Result<std::vector<model::SkillRegistry>> SkillRegistryRepository::readable(const db::Rows& rows) const {
  // A row this server never wrote is left out; a secret that does not open
  // under this server's key is no damaged row but the wrong key, and fails.
  auto out = detail::read_readable<model::SkillRegistry>(base_.db, "skill_registries", rows, read_registry);
  // Unsealing is a second pass because read_readable drops the rows its callback rejects. If
  // read_registry opened the secrets itself, a wrong key would look like damaged rows and the list
  // would just come out shorter. Here the first secret that fails discards the whole list.
  for (auto& r : out) {
    if (auto s = detail::unseal_values(secrets_, r.auth_config, kAllKeys); !s) {
      return fail_wrap("failed to scan registry", wrap("auth_config", s.error()));
    }
  }
  return out;
}

Status SkillRegistryRepository::create(const ContextPtr& ctx, const model::SkillRegistry& r) const {
  auto auth = encode_sealed(secrets_, r.auth_config, kAllKeys);
  if (!auth) return fail_wrap("failed to seal auth_config", auth.error());
  // The check sees the sealed JSON, the same text that is bound below, and not the plain settings.
  // An absent text is checked as empty, yet the statement still binds the absent value itself.
  if (auto st = model::check_texts("skill_registries", {{"url", r.url}, {"auth_config", auth->value_or("")}}); !st) {
    return st;
  }
  // Nothing is generated or stamped here: id, created_at, last_sync_at and the sync fields are
  // stored as the record holds them, so the caller sets them first.
  auto done = base_.db.exec(ctx,
                            "INSERT INTO skill_registries (" + std::string(kRegistryColumns) +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            r.id.to_string(), r.name, r.display_name, r.type, r.url, *auth, r.sync_interval,
                            r.last_sync_at, model::to_text(r.sync_status), r.skill_count, r.status, r.created_at);
  if (!done) return tl::unexpected(done.error());
  return {};
}

Result<model::SkillRegistry> SkillRegistryRepository::find_one(const ContextPtr& ctx, std::string_view column,
                                                               std::string_view value) const {
  // The column name becomes part of the SQL text and must be a fixed name from this code, as in
  // the two callers below; only the value is bound.
  auto row = base_.db.query_one(
      ctx, "SELECT " + std::string(kRegistryColumns) + " FROM skill_registries WHERE " + std::string(column) + " = ?",
      value);
  // A failed query and a row that scan rejects are folded into one result, so the next line words
  // both. Only the error itself decides between "registry not found" and "failed to find
  // registry".
  Result<model::SkillRegistry> r = row ? scan(*row) : Result<model::SkillRegistry>(tl::unexpected(row.error()));
  if (!r) return tl::unexpected(db::not_found_or_failed(r.error(), "registry not found", "failed to find registry"));
  return r;
}

Result<model::SkillRegistry> SkillRegistryRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  // The temporary string lives until the full call has ended, so the view that find_one takes
  // stays valid while the query runs.
  return find_one(ctx, "id", id.to_string());
}

Result<model::SkillRegistry> SkillRegistryRepository::find_by_name(const ContextPtr& ctx, std::string_view name) const {
  return find_one(ctx, "name", name);
}

Result<ListPage<model::SkillRegistry>> SkillRegistryRepository::list(const ContextPtr& ctx,
                                                                     const RegistryListQuery& q) const {
  // The first condition is added on every call because readable drops rows of an unknown sync
  // status while COUNT(*) would still count them. With three rows, one of them such a row, the
  // total would say 3 beside two items.
  detail::Filter filter;
  // A row with a sync status this server never writes is in neither the
  // page nor its total.
  filter.add(detail::written_values("sync_status", {model::to_text(model::RegistrySyncStatus::Pending),
                                                    model::to_text(model::RegistrySyncStatus::Success),
                                                    model::to_text(model::RegistrySyncStatus::Failed)}),
             {});
  // An empty query field adds no condition, so it means "do not filter" and cannot be used to look
  // for rows with an empty value.
  if (!q.type.empty()) filter.add("type = ?", {q.type});
  if (!q.status.empty()) filter.add("status = ?", {q.status});
  if (!q.search.empty()) {
    // Both sides lowered: the MySQL tables compare in binary, where LIKE
    // alone would match case-sensitively and SQLite's would not.
    const std::string pattern = db::like_pattern(q.search);
    // One pattern is bound twice, once for each question mark. A NULL display_name makes its own
    // comparison NULL, which OR passes over, so the row can still match by name.
    filter.add("(LOWER(name) LIKE LOWER(?) OR LOWER(display_name) LIKE LOWER(?))", {pattern, pattern});
  }
  // Built once and used by both statements, so the total and the page select by the same
  // conditions. They are still two separate queries, and a write between them can show in one and
  // not the other.
  const std::string clause = filter.clause();

  ListPage<model::SkillRegistry> out;
  {
    const auto args = filter.args();
    auto row = base_.db.query_one_args(ctx, "SELECT COUNT(*) FROM skill_registries " + clause, args);
    // A failed query and a count that cannot be read become the same kind of result, so one check
    // covers both.
    Result<std::int64_t> total = row ? row->get<std::int64_t>(0) : tl::unexpected(row.error());
    if (!total) return fail_wrap("failed to count registries", total.error());
    out.total = *total;
  }
  const db::Page page = db::clamp_page(q.page, q.size);
  // Limit and offset go after the filter values because their question marks come last in the
  // statement. With type and search set, the order is type, pattern, pattern, limit, offset: five
  // values for five marks. The sync status condition brings no values of its own.
  const auto args = filter.args({page.limit(), page.offset()});
  auto rows = base_.db.query_args(ctx,
                                  "SELECT " + std::string(kRegistryColumns) + " FROM skill_registries " + clause +
                                      " ORDER BY created_at DESC LIMIT ? OFFSET ?",
                                  args);
  if (!rows) return fail_wrap("failed to list registries", rows.error());
  auto items = readable(*rows);
  if (!items) return tl::unexpected(items.error());
  out.items = std::move(*items);
  return out;
}

Status SkillRegistryRepository::update(const ContextPtr& ctx, const model::SkillRegistry& r) const {
  auto auth = encode_sealed(secrets_, r.auth_config, kAllKeys);
  if (!auth) return fail_wrap("failed to seal auth_config", auth.error());
  if (auto st = model::check_texts("skill_registries", {{"url", r.url}, {"auth_config", auth->value_or("")}}); !st) {
    return st;
  }
  // Every column but id and created_at is rewritten, including last_sync_at, sync_status and
  // skill_count. A record loaded before a call to update_sync_status therefore puts the older sync
  // results back when it is saved afterwards.
  auto done = base_.db.exec(ctx,
                            "UPDATE skill_registries SET name = ?, display_name = ?, type = ?, url = ?, "
                            "auth_config = ?, sync_interval = ?, last_sync_at = ?, sync_status = ?, skill_count = ?, "
                            "status = ? WHERE id = ?",
                            r.name, r.display_name, r.type, r.url, *auth, r.sync_interval, r.last_sync_at,
                            model::to_text(r.sync_status), r.skill_count, r.status, r.id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

Status SkillRegistryRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto done = base_.db.exec(ctx, "DELETE FROM skill_registries WHERE id = ?", id.to_string());
  // Only an error of the statement is looked at, so an id that matches no row is a success too.
  // The updates in this code treat a missing id the same way.
  if (!done) return tl::unexpected(done.error());
  return {};
}

Status SkillRegistryRepository::update_sync_status(const ContextPtr& ctx, const Uuid& id,
                                                   model::RegistrySyncStatus sync_status,
                                                   std::int64_t skill_count) const {
  // last_sync_at becomes the current time whatever status is passed, Failed included, so it tells
  // when the status was last recorded and not when a sync last succeeded. The settings and the
  // sealed credentials are not touched.
  auto done = base_.db.exec(ctx,
                            "UPDATE skill_registries SET sync_status = ?, skill_count = ?, last_sync_at = ? "
                            "WHERE id = ?",
                            model::to_text(sync_status), skill_count, clock_.now(), id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

Result<std::vector<model::SkillRegistry>> SkillRegistryRepository::find_by_status(const ContextPtr& ctx,
                                                                                  std::string_view status) const {
  // This filters on status, not sync_status. Rows with an unknown sync status are not excluded in
  // the SQL but dropped by readable. Without ORDER BY the order of the result is up to the
  // database.
  auto rows = base_.db.query(ctx, "SELECT " + std::string(kRegistryColumns) + " FROM skill_registries WHERE status = ?",
                             status);
  if (!rows) return fail_wrap("failed to find registries by status", rows.error());
  return readable(*rows);
}

// ---- knowledge bases -------------------------------------------------------------

Result<model::KnowledgeBase> KnowledgeBaseRepository::scan(const db::Row& row) const {
  model::KnowledgeBase k;
  std::string id;
  std::optional<std::string> display_name, description, config, endpoint;
  db::SQLiteTimeScanner last_query, created, updated;
  if (auto s = row.scan(id, k.name, display_name, description, k.type, config, endpoint, k.status, last_query,
                        k.query_count, created, updated);
      !s) {
    return tl::unexpected(s.error());
  }
  k.id = db::read_id(id);
  if (display_name) k.display_name = std::move(*display_name);
  if (description) k.description = std::move(*description);
  db::decode_json_column(config, k.config);
  // Must follow the decoding, since it works on the map and not on the JSON text. A token that
  // does not open fails the whole row, so no record leaves here with its token still sealed.
  if (auto s = detail::unseal_values(secrets_, k.config, is_token_key); !s) return fail_wrap("config", s.error());
  if (endpoint) k.query_endpoint = std::move(*endpoint);
  k.last_query_at = detail::time_if_valid(last_query);
  k.created_at = created.time;
  k.updated_at = updated.time;
  return k;
}

Status KnowledgeBaseRepository::create(const ContextPtr& ctx, const model::KnowledgeBase& k) const {
  auto config = encode_sealed(secrets_, k.config, is_token_key);
  if (!config) return fail_wrap("failed to seal config", config.error());
  if (auto st = model::check_texts("knowledge_bases", {{"description", k.description},
                                                      {"config", config->value_or("")},
                                                      {"query_endpoint", k.query_endpoint}});
      !st) {
    return st;
  }
  // last_query_at is not written, so a value set on the record is ignored and update_query_stats
  // is what fills the column. Both times come from the record; unlike update, nothing is stamped
  // here.
  auto done = base_.db.exec(ctx,
                            "INSERT INTO knowledge_bases (id, name, display_name, description, type, config, "
                            "query_endpoint, status, query_count, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            k.id.to_string(), k.name, k.display_name, k.description, k.type, *config, k.query_endpoint,
                            k.status, k.query_count, k.created_at, k.updated_at);
  if (!done) return tl::unexpected(done.error());
  return {};
}

Result<model::KnowledgeBase> KnowledgeBaseRepository::find_one(const ContextPtr& ctx, std::string_view column,
                                                               std::string_view value) const {
  auto row = base_.db.query_one(
      ctx, "SELECT " + std::string(kKnowledgeColumns) + " FROM knowledge_bases WHERE " + std::string(column) + " = ?",
      value);
  Result<model::KnowledgeBase> k = row ? scan(*row) : Result<model::KnowledgeBase>(tl::unexpected(row.error()));
  if (!k) {
    return tl::unexpected(
        db::not_found_or_failed(k.error(), "knowledge base not found", "failed to find knowledge base"));
  }
  return k;
}

Result<model::KnowledgeBase> KnowledgeBaseRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return find_one(ctx, "id", id.to_string());
}

Result<model::KnowledgeBase> KnowledgeBaseRepository::find_by_name(const ContextPtr& ctx, std::string_view name) const {
  return find_one(ctx, "name", name);
}

// Pages through ids alone, so no config is decoded or unsealed and a token that does not open
// cannot fail the page. Full records for such ids come from find_by_ids.
Result<ListPage<Uuid>> KnowledgeBaseRepository::list_ids(const ContextPtr& ctx,
                                                         const model::KnowledgeBaseListQuery& q) const {
  detail::Filter filter;
  if (!q.type.empty()) filter.add("type = ?", {q.type});
  if (!q.status.empty()) filter.add("status = ?", {q.status});
  if (!q.search.empty()) {
    // Both sides lowered: the MySQL tables compare in binary, where LIKE
    // alone would match case-sensitively and SQLite's would not.
    const std::string pattern = db::like_pattern(q.search);
    // Three question marks, so the pattern is bound three times. With type and search set, the
    // page query below binds type, three patterns, limit and offset: six values.
    filter.add("(LOWER(name) LIKE LOWER(?) OR LOWER(display_name) LIKE LOWER(?) OR "
               "LOWER(description) LIKE LOWER(?))",
               {pattern, pattern, pattern});
  }
  const std::string clause = filter.clause();

  ListPage<Uuid> out;
  {
    const auto args = filter.args();
    auto row = base_.db.query_one_args(ctx, "SELECT COUNT(*) FROM knowledge_bases " + clause, args);
    Result<std::int64_t> total = row ? row->get<std::int64_t>(0) : tl::unexpected(row.error());
    if (!total) return fail_wrap("failed to count knowledge bases", total.error());
    out.total = *total;
  }
  const db::Page page = db::clamp_page(q.page, q.size);
  const auto args = filter.args({page.limit(), page.offset()});
  auto rows = base_.db.query_args(
      ctx, "SELECT id FROM knowledge_bases " + clause + " ORDER BY created_at DESC LIMIT ? OFFSET ?", args);
  if (!rows) return fail_wrap("failed to list knowledge bases", rows.error());
  auto ids = detail::scan_ids(*rows, "failed to scan knowledge base");
  if (!ids) return tl::unexpected(ids.error());
  out.items = std::move(*ids);
  return out;
}

Result<std::vector<model::KnowledgeBase>> KnowledgeBaseRepository::find_by_ids(const ContextPtr& ctx,
                                                                               std::span<const Uuid> ids) const {
  // The SQL stops after the table name and its trailing space because find_in_order adds the part
  // that selects the ids. The full scan is passed in, so secrets are opened here too.
  auto found = detail::find_in_order<model::KnowledgeBase>(
      base_.db, ctx, "SELECT " + std::string(kKnowledgeColumns) + " FROM knowledge_bases ", ids,
      [this](const db::Row& row) { return scan(row); }, "failed to scan knowledge base");
  if (!found) return fail_wrap("failed to list knowledge bases", found.error());
  return found;
}

Status KnowledgeBaseRepository::update(const ContextPtr& ctx, model::KnowledgeBase& k) const {
  // Stamped on the caller's record before anything can fail, so after an error the record carries
  // a new time that the table does not have.
  k.updated_at = clock_.now();
  auto config = encode_sealed(secrets_, k.config, is_token_key);
  if (!config) return fail_wrap("failed to seal config", config.error());
  if (auto st = model::check_texts("knowledge_bases", {{"description", k.description},
                                                      {"config", config->value_or("")},
                                                      {"query_endpoint", k.query_endpoint}});
      !st) {
    return st;
  }
  // query_count and last_query_at are left out on purpose of the SET list's scope: saving a record
  // loaded earlier cannot undo counts that update_query_stats has added since. created_at keeps
  // its stored value as well.
  auto done = base_.db.exec(ctx,
                            "UPDATE knowledge_bases SET name = ?, display_name = ?, description = ?, type = ?, "
                            "config = ?, query_endpoint = ?, status = ?, updated_at = ? WHERE id = ?",
                            k.name, k.display_name, k.description, k.type, *config, k.query_endpoint, k.status,
                            k.updated_at, k.id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

Status KnowledgeBaseRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto done = base_.db.exec(ctx, "DELETE FROM knowledge_bases WHERE id = ?", id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

Status KnowledgeBaseRepository::update_query_stats(const ContextPtr& ctx, const Uuid& id) const {
  // The database does the addition, so calls running at once do not lose counts: two of them
  // starting from 7 end at 9, where reading, adding and writing back could end at 8. updated_at
  // stays, so a query does not look like an edit.
  auto done =
      base_.db.exec(ctx, "UPDATE knowledge_bases SET query_count = query_count + 1, last_query_at = ? WHERE id = ?",
                    clock_.now(), id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

Result<std::vector<model::KnowledgeBase>> KnowledgeBaseRepository::find_by_status(const ContextPtr& ctx,
                                                                                  std::string_view status) const {
  auto rows = base_.db.query(ctx, "SELECT " + std::string(kKnowledgeColumns) + " FROM knowledge_bases WHERE status = ?",
                             status);
  if (!rows) return fail_wrap("failed to find knowledge bases by status", rows.error());
  // Unlike the registry version, this has no separate pass for secrets: scan reads and unseals
  // each row in one step, so damaged rows and unopened tokens reach scan_all as the same kind of
  // failure.
  return detail::scan_all<model::KnowledgeBase>(
      *rows, [this](const db::Row& row) { return scan(row); }, "failed to scan knowledge base");
}

}  // namespace orbana::repo
