#pragma once
// The optional Redis connection. Nothing reads or writes data through it:
// the server keeps it to check it and to close it at shut-down.

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

struct redisContext;

namespace orbana::db {

class RedisClient {
 public:
  // Connects to `addr` ("host:port", or a unix socket path beginning with
  // "/"), sends AUTH when a password is set and SELECT for a database other
  // than 0. Connection timeout 5 s, command timeout 3 s, no retries.
  static Result<std::unique_ptr<RedisClient>> connect(const config::RedisConfig& cfg);

  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;
  ~RedisClient();

  // Sends PING; a connection lost since the last call is made again first.
  Status ping(const ContextPtr& ctx);
  // Idempotent; later pings fail.
  void close();

 private:
  explicit RedisClient(config::RedisConfig cfg) : cfg_(std::move(cfg)) {}
  Status open_locked();

  const config::RedisConfig cfg_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;
  bool closed_ = false;
};

// Connects and pings once; failure: "failed to connect to redis: <cause>".
Result<std::unique_ptr<RedisClient>> new_redis(const config::RedisConfig& cfg);

}  // namespace orbana::db
