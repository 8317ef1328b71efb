/*
 * Keeps one hiredis connection behind a mutex and checks it with PING. Connecting parses the
 * address, opens the socket and sends AUTH and SELECT where configured; a context is stored only
 * once all of that succeeded. A ping that finds no stored context opens one first, and one that
 * breaks the connection discards it. Closing is final.
 */
#include "db/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::db {

namespace {

constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kCommandTimeout{3, 0};

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Sends one command as an argument vector, so no argument is ever parsed as
// part of the command.
Result<std::string> command(redisContext* c, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // hiredis returns null when the connection itself failed. An error reply from the server is a
  // reply like the others and leaves the connection usable.
  std::unique_ptr<redisReply, ReplyFree> reply(
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) return fail(ErrorKind::Unavailable, c->errstr[0] != '\0' ? c->errstr : "connection lost");
  if (reply->type == REDIS_REPLY_ERROR) return fail(std::string(reply->str, reply->len));
  if (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING) {
    return std::string(reply->str, reply->len);
  }
  // Other reply types, such as integers or nil, count as success with empty text.
  return std::string();
}

}  // namespace

Result<std::unique_ptr<RedisClient>> RedisClient::connect(const config::RedisConfig& cfg) {
  std::unique_ptr<RedisClient> client(new RedisClient(cfg));
  // Declared after the client, so on failure the lock is released before the client's destructor
  // takes the same mutex in close().
  std::lock_guard lk(client->mu_);
  if (auto s = client->open_locked(); !s) return tl::unexpected(s.error());
  return client;
}

RedisClient::~RedisClient() { close(); }

// The caller holds the mutex and has no open context stored. Each failure after the socket is
// opened frees the new context and leaves the member as it was.
Status RedisClient::open_locked() {
  const std::string& addr = cfg_.addr;
  redisContext* c = nullptr;
  if (!addr.empty() && addr.front() == '/') {
    c = redisConnectUnixWithTimeout(addr.c_str(), kConnectTimeout);
  } else {
    // The last colon splits host from port: "[::1]:6379" gives "::1" and 6379, and ":6379" gives
    // localhost.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail(ErrorKind::Invalid, "address " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "localhost";
    std::string_view port_text = std::string_view(addr).substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses trailing text: "63x" parses as 63 but stops before the x.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
      return fail(ErrorKind::Invalid, "address " + addr + ": invalid port");
    }
    c = redisConnectWithTimeout(host.c_str(), port, kConnectTimeout);
  }
  if (c == nullptr) return fail(ErrorKind::Unavailable, "cannot allocate redis context");
  if (c->err != 0) {
    // Built before the free, as the error text lies inside the context.
    Error e(ErrorKind::Unavailable, c->errstr);
    redisFree(c);
    return tl::unexpected(e);
  }
  // Set before AUTH and SELECT so that they are bounded too.
  redisSetTimeout(c, kCommandTimeout);
  if (!cfg_.password.empty()) {
    if (auto r = command(c, {"AUTH", cfg_.password}); !r) {
      redisFree(c);
      return tl::unexpected(r.error());
    }
  }
  if (cfg_.db != 0) {
    std::string db = std::to_string(cfg_.db);
    if (auto r = command(c, {"SELECT", db}); !r) {
      redisFree(c);
      return tl::unexpected(r.error());
    }
  }
  ctx_ = c;
  return {};
}

Status RedisClient::ping(const ContextPtr& ctx) {
  // The caller's context is looked at only here; after that the connect and command timeouts bound
  // the wait.
  if (ctx->done()) {
    if (auto e = ctx->err()) return tl::unexpected(*e);
  }
  std::lock_guard lk(mu_);
  if (closed_) return fail(ErrorKind::Unavailable, "redis: client is closed");
  if (ctx_ == nullptr) {
    if (auto s = open_locked(); !s) return s;
  }
  auto r = command(ctx_, {"PING"});
  if (ctx_->err != 0) {  // the connection is unusable; make it again next time
    redisFree(ctx_);
    ctx_ = nullptr;
  }
  if (!r) return tl::unexpected(r.error());
  return {};
}

void RedisClient::close() {
  std::lock_guard lk(mu_);
  // Stays set, so a later ping fails instead of connecting again.
  closed_ = true;
  if (ctx_ != nullptr) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

Result<std::unique_ptr<RedisClient>> new_redis(const config::RedisConfig& cfg) {
  auto client = RedisClient::connect(cfg);
  if (!client) return fail_wrap("failed to connect to redis", client.error());
  // Without a password and with database 0, connecting sends no command, so this PING is the first
  // answer asked of the server.
  if (auto s = (*client)->ping(background()); !s) return fail_wrap("failed to connect to redis", s.error());
  return client;
}

}  // namespace orbana::db
