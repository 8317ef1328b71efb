#pragma once
// The MySQL (and MariaDB) side of the SQL layer: a pool of connections, each
// set to the configured character set and schema when it opens, running
// prepared statements. A statement still running when its context ends is
// stopped on the server with KILL QUERY, and its connection is not reused.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "db/database.h"
#include "log/logger.h"

namespace orbana::db {

struct MySqlOptions {
  // A host beginning with "/" is the path of the server's unix socket.
  std::string host;
  int port = 3306;
  std::string database;
  std::string username;
  std::string password;
  std::string schema;  // when set, every connection works in it
  std::string charset = "utf8mb4";
  // Below 1: no limit on open connections, no idle connection kept, no
  // lifetime limit, respectively.
  int max_open_conns = 10;
  int max_idle_conns = 5;
  std::chrono::seconds conn_max_lifetime{300};
  std::chrono::seconds connect_timeout{5};
  // Prepared statements kept per connection, by SQL text.
  std::size_t statement_cache = 64;
  // Where a failed statement's own words go (db/store_error.h); none drops them.
  std::shared_ptr<log::Logger> logger;
};

// Sets the pool up and checks one connection within `ctx`. Errors: "failed
// to ping database: <cause>", "failed to set charset: <cause>", "failed to
// use schema <schema>: <cause>".
Result<std::unique_ptr<Database>> open_mysql(const MySqlOptions& options, const ContextPtr& ctx);

}  // namespace orbana::db
