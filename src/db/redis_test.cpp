// Against the Redis that scripts/peers starts.

#include "db/redis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>

#include "db/test_peers.h"

namespace orbana::db {
namespace {

// A plain connection of the test's own, to look at and set up the server.
class RawRedis {
 public:
  explicit RawRedis(const std::string& socket) : c_(redisConnectUnix(socket.c_str())) {}
  ~RawRedis() {
    if (c_) redisFree(c_);
  }
  bool ok() const { return c_ != nullptr && c_->err == 0; }
  std::string run(std::initializer_list<const char*> args) {
    std::vector<const char*> argv(args);
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), nullptr));
    if (r == nullptr) return "<no reply>";
    std::string out = r->str != nullptr ? std::string(r->str, r->len) : std::string();
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* c_;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBANA_NEED_PEER(testing::redis_available(), "Redis");
    socket_ = testing::env("ORBANA_TEST_REDIS_SOCKET");
  }
  std::string socket_;
};

TEST_F(RedisTest, ConnectsSelectsTheDatabaseAndPings) {
  config::RedisConfig cfg;
  cfg.addr = socket_;
  cfg.db = 3;
  auto client = new_redis(cfg);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->ping(background()));

  RawRedis raw(socket_);
  ASSERT_TRUE(raw.ok());
  // Our client's connection is the one working in database 3.
  EXPECT_NE(raw.run({"CLIENT", "LIST"}).find(" db=3 "), std::string::npos);

  (*client)->close();
  EXPECT_FALSE((*client)->ping(background()));
}

TEST_F(RedisTest, AuthenticatesWithThePassword) {
  RawRedis raw(socket_);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.run({"CONFIG", "SET", "requirepass", "s3cret pass"}), "OK");
  struct Reset {
    RawRedis& raw;
    ~Reset() { raw.run({"CONFIG", "SET", "requirepass", ""}); }
  } reset{raw};

  config::RedisConfig cfg;
  cfg.addr = socket_;
  cfg.password = "s3cret pass";
  auto good = new_redis(cfg);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE((*good)->ping(background()));

  cfg.password = "wrong";
  auto bad = new_redis(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to connect to redis: ", 0), 0u) << bad.error().message();

  cfg.password.clear();
  auto none = new_redis(cfg);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("NOAUTH"), std::string::npos) << none.error().message();
}

TEST(Redis, UnreachableOrMalformedAddressFails) {
  for (const char* addr : {"/nonexistent/redis.sock", "localhost", "127.0.0.1:notaport", "127.0.0.1:1"}) {
    config::RedisConfig cfg;
    cfg.addr = addr;
    auto client = new_redis(cfg);
    ASSERT_FALSE(client) << addr;
    EXPECT_EQ(client.error().message().rfind("failed to connect to redis: ", 0), 0u) << client.error().message();
  }
}

}  // namespace
}  // namespace orbana::db
