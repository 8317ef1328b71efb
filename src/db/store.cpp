/*
 * Picks and opens the configured database, and holds the small conversions repositories share for
 * ids, paging, search patterns and missing rows. Both new_db overloads end in the one taking the
 * database section, which checks the type, opens the matching backend under a deadline and hands
 * back its result. The helpers keep no state and do not depend on the backend.
 */
#include "db/store.h"

#include <chrono>

#include "base/context.h"
#include "base/time.h"
#include "db/mysql.h"
#include "db/sqlite.h"

namespace orbana::db {

namespace {

constexpr std::chrono::seconds kOpenTimeout{5};

MySqlOptions mysql_options(const config::MySQLConfig& m) {
  MySqlOptions o;
  o.host = m.host;
  o.port = static_cast<int>(m.port);
  o.database = m.database;
  o.username = m.username;
  o.password = m.password;
  o.schema = m.schema;
  o.charset = m.charset.empty() ? "utf8mb4" : m.charset;
  o.max_open_conns = static_cast<int>(m.max_open_conns);
  o.max_idle_conns = static_cast<int>(m.max_idle_conns);
  o.conn_max_lifetime = std::chrono::seconds(m.conn_max_lifetime);
  return o;
}

}  // namespace

Result<std::unique_ptr<Database>> new_db(const config::DatabaseConfig& cfg, std::shared_ptr<log::Logger> logger) {
  // Checked before anything is opened, so the else branch below can only mean sqlite.
  if (cfg.type != "mysql" && cfg.type != "sqlite") {
    return fail(ErrorKind::Invalid, "unsupported database type: " + cfg.type);
  }
  auto [ctx, cancel] = with_timeout(background(), kOpenTimeout);
  Result<std::unique_ptr<Database>> db;
  if (cfg.type == "mysql") {
    MySqlOptions options = mysql_options(cfg.mysql);
    options.logger = std::move(logger);
    db = open_mysql(options, ctx);
  } else {
    SqliteOptions options;
    options.logger = std::move(logger);
    db = open_sqlite(cfg.path, ctx, options);
  }
  // Reached on success and failure alike, because the result is held in db instead of being
  // returned from a branch.
  cancel();
  return db;
}

Result<std::unique_ptr<Database>> new_db(const config::Config& cfg, std::shared_ptr<log::Logger> logger) {
  return new_db(cfg.database, std::move(logger));
}

Uuid read_id(std::string_view text) {
  auto id = Uuid::parse(text);
  return id ? *id : Uuid::nil();
}

// The page has no upper limit: (0, 250) gives page 1 of size 100, and (7, 0) gives page 7 of size
// 20.
Page clamp_page(std::int64_t page, std::int64_t size) {
  Page p;
  p.page = page <= 0 ? 1 : page;
  p.size = size <= 0 ? kDefaultPageSize : size;
  if (p.size > kMaxPageSize) p.size = kMaxPageSize;
  return p;
}

std::string like_pattern(std::string_view search) {
  std::string out;
  out.reserve(search.size() + 2);
  out.push_back('%');
  out.append(search);
  out.push_back('%');
  return out;
}

Error not_found_or_failed(const Error& err, std::string_view not_found_text, std::string_view failed_text) {
  return wrap(is_no_rows(err) ? not_found_text : failed_text, err);
}

std::int64_t now_millis(const Clock& clock) { return unix_millis(clock.now()); }

}  // namespace orbana::db
