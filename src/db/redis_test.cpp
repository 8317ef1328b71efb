// Against the Redis that scripts/peers starts.

#include "db/redis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "db/test_peers.h"
#include "platform/process.h"

namespace orbana::db {
namespace {

// A plain connection of the test's own, to look at and set up the server.
class RawRedis {
 public:
  explicit RawRedis(const std::string& socket) : c_(redisConnectUnix(socket.c_str())) {}
  ~RawRedis() {
    if (c_) redisFree(c_);
  }
  // hiredis returns null only when it can't allocate a context. A failed connect still gives a
  // context, with err set, so both are checked before run() is used.
  bool ok() const { return c_ != nullptr && c_->err == 0; }
  // Passing no length array makes hiredis measure each argument with strlen, so an argument can't
  // contain a NUL byte. Status, string and error replies all come back as their text; a reply
  // without text, such as an integer or an array, gives an empty string.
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

  // Opened while the client is still connected, because CLIENT LIST shows only live connections.
  // This one stays in database 0, so it can't produce the match itself.
  RawRedis raw(socket_);
  ASSERT_TRUE(raw.ok());
  // Our client's connection is the one working in database 3.
  EXPECT_NE(raw.run({"CLIENT", "LIST"}).find(" db=3 "), std::string::npos);

  (*client)->close();
  // A closed client has to report failure and not quietly reconnect.
  EXPECT_FALSE((*client)->ping(background()));
}

bool accepts_connections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() writes no terminator; the zeroed struct and the byte held back supply it. On Linux,
  // where sun_path has 108 bytes, at most 107 are copied.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A password set on the shared server would lock out every other test
// talking to it meanwhile, so this one runs a server of its own.
TEST_F(RedisTest, AuthenticatesWithThePassword) {
  char dir_template[] = "/tmp/orbana-redis-XXXXXX";
  // mkdtemp replaces the X characters in place, so the name is a writable array and is copied into
  // dir only afterwards.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string socket = dir + "/redis.sock";
  platform::ProcessSpec command;
  command.program = "redis-server";
  // Port 0 turns TCP off, leaving the socket as the only way in. The space in the password checks
  // that it travels as one argument.
  command.args = {"--port", "0", "--unixsocket", socket, "--unixsocketperm", "700", "--save", "", "--appendonly",
               "no", "--dir", dir, "--requirepass", "s3cret pass"};
  auto server = platform::spawn(command);
  ASSERT_TRUE(server) << server.error().message();
  // Runs on a failed ASSERT too, since that returns from the test. The server is stopped before
  // its working directory is removed.
  struct Cleanup {
    platform::Process& server;
    std::string dir;
    ~Cleanup() {
      ignore_error(server.terminate(std::chrono::seconds(5)), "cleanup: the test has already spoken");
      std::filesystem::remove_all(dir);
    }
  } cleanup{*server, dir};
  // The socket file appears at bind(), a moment before the server listens
  // on it, so wait until a connection is accepted.
  bool listening = false;
  // At most 500 sleeps of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = accepts_connections(socket);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening) << "redis-server did not start";

  config::RedisConfig cfg;
  cfg.addr = socket;
  cfg.password = "s3cret pass";
  auto good = new_redis(cfg);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE((*good)->ping(background()));

  cfg.password = "wrong";
  auto bad = new_redis(cfg);
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(bad.error().message().rfind("failed to connect to redis: ", 0), 0u) << bad.error().message();

  cfg.password.clear();
  auto none = new_redis(cfg);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("NOAUTH"), std::string::npos) << none.error().message();
}

TEST(Redis, UnreachableOrMalformedAddressFails) {
  // A missing socket file, a host without a port, a port that is not a number, and a well-formed
  // address where no listener is expected: each must fail with the same prefix.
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
