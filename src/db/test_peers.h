#pragma once
// For tests: the throw-away MariaDB and Redis that scripts/peers starts, and
// a unique MySQL database per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "base/context.h"
#include "db/mysql.h"

namespace orbana::db::testing {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// In CI a missing peer is a failure, elsewhere the test is skipped.
#define ORBANA_NEED_PEER(available, what)                                                 \
  do {                                                                                    \
    if (!(available)) {                                                                   \
      if (::orbana::db::testing::env("CI") == "true") FAIL() << what << " is not set up"; \
      GTEST_SKIP() << what << " is not set up (run under scripts/peers)";                 \
    }                                                                                     \
  } while (0)

inline bool mysql_available() {
  return !env("ORBANA_TEST_MYSQL_SOCKET").empty() && !env("ORBANA_TEST_MYSQL_USER").empty();
}
inline bool redis_available() { return !env("ORBANA_TEST_REDIS_SOCKET").empty(); }

// Connection settings for the test server, without a database.
inline MySqlOptions mysql_server_options() {
  MySqlOptions o;
  o.host = env("ORBANA_TEST_MYSQL_SOCKET");
  o.username = env("ORBANA_TEST_MYSQL_USER");
  o.password = env("ORBANA_TEST_MYSQL_PASSWORD");
  return o;
}

// Creates a database with a unique name and drops it again.
class ScratchMySqlDatabase {
 public:
  ScratchMySqlDatabase() {
    std::random_device rd;
    name_ = "orbana_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000000);
    auto admin = open_mysql(mysql_server_options(), background());
    if (!admin) {
      error_ = admin.error().message();
      return;
    }
    admin_ = std::move(*admin);
    if (auto r = admin_->exec(background(), "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"); !r) {
      error_ = r.error().message();
      admin_.reset();
    }
  }
  ~ScratchMySqlDatabase() {
    if (admin_) {
      ignore_error(admin_->exec(background(), "DROP DATABASE IF EXISTS `" + name_ + "`"),
                   "a scratch database left behind has a name of its own and disturbs no other run");
    }
  }

  bool ok() const { return admin_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // A handle on the server without a database: for watching the server.
  Database& admin() { return *admin_; }

  MySqlOptions options() const {
    MySqlOptions o = mysql_server_options();
    o.database = name_;
    return o;
  }

 private:
  std::string name_;
  std::string error_;
  std::unique_ptr<Database> admin_;
};

}  // namespace orbana::db::testing
