// The IM bridge's cost per engine chunk, on a real migrated SQLite file:
//   - a thread that belongs to no chat (every run outside the bridge pays
//     this), against the baseline of one session query per chunk;
//   - a chat's thread, where each text grows the invocation's card
//     (FeishuAdapter over an in-process client whose commands take 5 ms,
//     like a short lark-cli run);
//   - lark-cli commands per card per second while a run streams as fast as
//     it can, against the 5/s the 200 ms throttle allows.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/executor.h"
#include "base/timer.h"
#include "common/migrated_sqlite.h"
#include "repo/im_session_repository.h"
#include "repo/thread_repository.h"
#include "service/im/bridge.h"
#include "service/im/delivery.h"
#include "service/im/feishu_adapter.h"

namespace fs = std::filesystem;
using namespace orbana;
using Clk = std::chrono::steady_clock;

namespace {

// Answers at once except for element updates, which take `update_cost`.
class QuickLark final : public im::LarkClient {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  Result<std::string> create_streaming_card_entity(const ContextPtr&, std::string_view, std::string_view) override {
    return "card-" + std::to_string(++cards_);
  }
  Result<std::string> send_card_entity_message(const ContextPtr&, std::string_view, std::string_view) override {
    return std::string("msg");
  }
  Status send_text_message(const ContextPtr&, std::string_view, std::string_view) override { return {}; }
  Status set_card_streaming_mode(const ContextPtr&, std::string_view, bool, std::int64_t) override { return {}; }
  Status update_streaming_element(const ContextPtr&, std::string_view, std::string_view, std::string_view,
                                  std::int64_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++updates;
    return {};
  }
  std::atomic<int> updates{0};

 private:
  std::atomic<int> cards_{0};
};

agent::Chunk text_chunk(std::string text) {
  agent::Chunk c;
  c.kind = agent::ChunkKind::Text;
  c.content = std::move(text);
  return c;
}

template <class Fn>
double per_second(int n, Fn&& fn) {
  const auto t0 = Clk::now();
  for (int i = 0; i < n; ++i) fn(i);
  return n / std::chrono::duration<double>(Clk::now() - t0).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orbana-im-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir(tmpl);
  auto db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!db) return 1;
  repo::IMSessionRepository sessions(*db);
  repo::ThreadRepository threads(db::BaseRepository{*db, "sqlite"});

  QuickLark lark;
  TimerService timer(Clock::system(), "im-bench");
  TaskPool pool(2, "im-bench");
  auto logger = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);
  auto adapter = std::make_shared<im::FeishuAdapter>(lark, logger, im::FeishuAdapter::Options{&timer, &pool});
  im::SessionLock locks;
  im::BridgeDeps deps;
  deps.session_repo = &sessions;
  deps.thread_repo = &threads;
  deps.spawner = [](const ContextPtr&, const Uuid&, std::string_view) { return Status{}; };
  deps.session_lock = &locks;
  deps.allowed_chat_ids = {"oc1"};
  im::IMBridgeService bridge(deps);
  bridge.register_adapter(adapter, std::make_shared<im::DeliveryService>(adapter, im::default_retry_config(), nullptr,
                                                                         nullptr, nullptr));

  // Threads outside every chat: the bridge against one query per chunk.
  constexpr int kPlain = 20'000;
  const Uuid plain_thread = Uuid::random();
  const Uuid plain_inv = Uuid::random();
  const agent::Chunk chunk = text_chunk("x");
  const double query_each = per_second(kPlain, [&](int) {
    ignore_error(sessions.find_by_thread_id(background(), plain_thread), "measures the lookup; the thread has no chat");
  });
  const double bridge_plain =
      per_second(kPlain, [&](int) { bridge.on_agent_chunk(plain_thread, plain_inv, chunk, "a", "Dev"); });
  std::printf("thread outside every chat:  %10.0f chunks/s  (one session query per chunk: %.0f/s, ratio %.1fx)\n",
              bridge_plain, query_each, bridge_plain / query_each);

  // A chat's thread: the first message makes it.
  if (auto s = bridge.handle_inbound_message(background(), "feishu", "oc1", "p2p", "u1", "", "m1", "hi"); !s) {
    std::fprintf(stderr, "inbound: %s\n", s.error().message().c_str());
    return 1;
  }
  auto session = sessions.find_by_chat_id(background(), "feishu", "oc1");
  if (!session) return 1;
  constexpr int kCard = 20'000;
  const Uuid card_inv = Uuid::random();
  const double bridge_card =
      per_second(kCard, [&](int) { bridge.on_agent_chunk(session->thread_id, card_inv, chunk, "a", "Dev"); });
  agent::Chunk end;
  end.kind = agent::ChunkKind::Status;
  end.content = "completed";
  bridge.on_agent_chunk(session->thread_id, card_inv, end, "a", "Dev");
  std::printf("chat thread (card appends): %10.0f chunks/s  (ratio to the query baseline %.1fx)\n", bridge_card,
              bridge_card / query_each);

  // A fast stream into one card for two seconds.
  const Uuid stream_inv = Uuid::random();
  const int before = lark.updates.load();
  const auto t0 = Clk::now();
  long sent = 0;
  while (Clk::now() - t0 < std::chrono::seconds(2)) {
    bridge.on_agent_chunk(session->thread_id, stream_inv, chunk, "a", "Dev");
    ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clk::now() - t0).count();
  const double runs = (lark.updates.load() - before) / seconds;
  bridge.on_agent_chunk(session->thread_id, stream_inv, end, "a", "Dev");
  std::printf("fast stream: %ld chunks in %.1f s -> %.1f lark-cli updates per card per second (throttle allows 5)\n",
              sent, seconds, runs);

  adapter.reset();
  pool.shutdown();
  timer.shutdown();
  db->close();
  fs::remove_all(dir);
  return 0;
}
