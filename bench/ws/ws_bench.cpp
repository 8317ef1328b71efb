// Fan-out of the real-time hub: one server, 100 browsers on loopback, a
// 300-byte envelope broadcast to all of them, first as thread events through
// the dispatch loop, then as global events. Prints envelopes delivered per
// second. The sender stays at most kWindow envelopes ahead of the slowest
// browser, as a live thread's event stream would, so no browser is dropped
// for being slow; drops are counted and printed anyway.
//
//   bench_ws [messages per run = 20000] [clients = 100]

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/uuid.h"
#include "http/server.h"
#include "log/logger.h"
#include "ws/handler.h"
#include "ws/hub.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEnvelopeSize = 300;
constexpr long kWindow = 128;  // well under the 256 a client may have queued

// An agent output chunk whose encoding is exactly kEnvelopeSize bytes.
events::WSMessage make_envelope(const std::string& thread_id) {
  events::WSMessage m{"agent_output_chunk", thread_id, 1767225600000, Json::object()};
  m.payload["invocationId"] = new_id();
  m.payload["chunk"] = "";
  const std::size_t base = events::encode(m)->size();
  m.payload["chunk"] = std::string(kEnvelopeSize > base ? kEnvelopeSize - base : 0, 'x');
  return m;
}

// The browsers, read by a few event-loop threads (as many browsers would be
// spread over processes), so the figures measure the server rather than
// thread wake-ups in the harness.
class Browsers {
 public:
  Browsers(std::vector<std::unique_ptr<ws::testing::WsTestClient>> clients, int loops)
      : clients_(std::move(clients)), received_(clients_.size()) {
    for (int l = 0; l < loops; ++l) {
      threads_.emplace_back([this, l, loops] { serve(l, loops); });
    }
  }
  ~Browsers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  std::size_t size() const { return clients_.size(); }
  long received(std::size_t i) const { return received_[i].load(std::memory_order_relaxed); }
  bool lost(std::size_t i) const { return lost_[i]; }
  long slowest() const {
    long min = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < size(); ++i) {
      if (!lost_[i]) min = std::min(min, received(i));
    }
    return min;
  }
  long total() const {
    long sum = 0;
    for (std::size_t i = 0; i < size(); ++i) sum += received(i);
    return sum;
  }

 private:
  void serve(int loop, int loops) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = loop; i < clients_.size(); i += loops) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i]->fd(), &ev);
    }
    epoll_event events[64];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 64, 10);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        received_[i].fetch_add(static_cast<long>(clients_[i]->drain_available()), std::memory_order_relaxed);
        if (clients_[i]->ended() && !lost_[i]) {
          lost_[i] = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, clients_[i]->fd(), nullptr);
        }
      }
    }
    ::close(ep);
  }

  std::vector<std::unique_ptr<ws::testing::WsTestClient>> clients_;
  std::vector<std::atomic<long>> received_;
  std::vector<std::atomic<bool>> lost_ = std::vector<std::atomic<bool>>(clients_.size());
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Sends `count` envelopes with `send`, never more than kWindow ahead of the
// slowest browser, and waits until every browser has them; gives seconds.
template <class Send>
double run(Browsers& browsers, long count, Send send) {
  const long base = browsers.slowest();
  const long want = base + count;
  const auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    while (base + i - browsers.slowest() > kWindow) std::this_thread::sleep_for(std::chrono::microseconds(20));
    send();
  }
  while (browsers.slowest() < want) std::this_thread::sleep_for(std::chrono::microseconds(20));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* name, const Browsers& browsers, long count, double seconds) {
  int lost = 0;
  for (std::size_t i = 0; i < browsers.size(); ++i) lost += browsers.lost(i) ? 1 : 0;
  const double delivered = static_cast<double>(count) * static_cast<double>(browsers.size() - lost);
  std::printf("%-17s %6ld envelopes x %zu clients: %7.3f s, %10.0f delivered/s, %8.0f sent/s, %d clients lost\n",
              name, count, browsers.size(), seconds, delivered / seconds, static_cast<double>(count) / seconds, lost);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 20000;
  const int count_clients = argc > 2 ? std::atoi(argv[2]) : 100;

  TaskPool pool(8, "ws-bench");
  ws::Hub hub;
  std::thread loop([&] { hub.run(); });
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  ws::Handler handler(hub, nullptr, nullptr, quiet);
  http::Router router;
  auto api = router.group("/api/v1");
  handler.register_routes(api);
  http::ServerOptions so;
  so.dispatch = [&](std::function<void()> fn) { return pool.submit(std::move(fn)); };
  auto server = std::make_unique<http::Server>(router, so);
  if (auto st = server->listen("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }

  const std::string thread_id = new_id();
  std::vector<std::unique_ptr<ws::testing::WsTestClient>> clients;
  for (int i = 0; i < count_clients; ++i) {
    auto c = std::make_unique<ws::testing::WsTestClient>(server->port(), "/api/v1/ws?threadId=" + thread_id);
    if (c->status() != 101 || !c->next()) {  // "connected": registered from here on
      std::fprintf(stderr, "client %d failed to connect\n", i);
      return 1;
    }
    clients.push_back(std::move(c));
  }
  const events::WSMessage envelope = make_envelope(thread_id);
  std::printf("envelope: %zu bytes; %u hardware threads shared by server and clients\n", events::encode(envelope)->size(),
              std::thread::hardware_concurrency());
  {
    Browsers browsers(std::move(clients), 4);
    run(browsers, 1000, [&] { hub.broadcast_to_thread(thread_id, envelope); });  // warm-up
    double s = run(browsers, total, [&] { hub.broadcast_to_thread(thread_id, envelope); });
    report("thread broadcast", browsers, total, s);
    s = run(browsers, total, [&] { hub.broadcast_global(envelope); });
    report("global broadcast", browsers, total, s);
    std::printf("clients still registered: %zu\n", hub.get_client_count(thread_id));
    server->shutdown(std::chrono::seconds(1));
  }
  server.reset();
  pool.shutdown();
  hub.stop();
  loop.join();
  return 0;
}
