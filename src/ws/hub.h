#pragma once
// The real-time hub: the open browser connections grouped by thread id, and
// the fan-out of every server event to them.
//
// One dispatch loop (run) handles registrations: it alone adds clients and
// removes unregistered ones. A thread broadcast is offered to every client
// of the thread without waiting; a client with more than the byte bound
// waiting for it is cut off, with a log line naming its thread and the
// reason, rather than allowed to hold the others back. Each thread id has one
// lane: the caller that finds it idle delivers on its own thread, and then
// the envelopes other callers queued behind it meanwhile, so envelopes of
// one thread keep the order they were broadcast in while different
// threads' envelopes go out side by side. Envelopes queued on lanes, or in
// the loop's queue (broadcasts made before the loop first runs, which it
// delivers in order), number at most 256; a broadcaster waits for room
// beyond that. Global broadcasts are offered directly and skip a full
// client instead of dropping it.
//
// A client's send queue is its outbox (ws/hub_outbox.h), from which its
// connection's writer pulls: bounded by bytes, and merging the streamed
// text of a run while the browser is behind, so a browser that falls
// behind during a burst catches up on fewer envelopes instead of being cut
// off. The connect-time events and recovery answers (Client::send) go
// through the connection's own bounded queue. The hub closes the
// connection exactly once, when it removes the client, so a send from
// outside the hub that comes later, or that is waiting for room at that
// moment, is dropped instead of blocking.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/websocket.h"
#include "events/message.h"
#include "events/ports.h"
#include "ws/hub_outbox.h"

namespace orbana::log {
class Logger;
}

namespace orbana::ws {

struct HubOptions {
  // Bytes of envelopes that may wait for one browser besides the largest
  // one waiting as broadcast (streamed text merged while it waits counts
  // once; see Outbox). A thread broadcast that would pass it cuts the
  // browser off; a global one skips it.
  std::size_t client_queue_bytes = std::size_t{4} << 20;
  // Where cut-offs are logged; null: nowhere. Must outlive the hub.
  log::Logger* logger = nullptr;
};

class Hub;

class Client {
 public:
  // `conn` may be null only for a client that is never registered.
  Client(Hub& hub, std::shared_ptr<http::WsConnection> conn, std::string thread_id, std::string user_id);

  Hub& hub() const { return hub_; }
  http::WsConnection& conn() const { return *conn_; }
  // The threadId query value exactly as received.
  const std::string& thread_id() const { return thread_id_; }
  const std::string& user_id() const { return user_id_; }  // only logged

  // Queues one encoded envelope, waiting for room. False, with the envelope
  // dropped, once the hub has removed the client or the connection ended.
  bool send(std::shared_ptr<const std::string> message) const { return conn_->send_text(std::move(message)); }

 private:
  friend class Hub;
  Hub& hub_;
  const std::shared_ptr<http::WsConnection> conn_;
  const std::string thread_id_;
  const std::string user_id_;
  // Shared with the connection's writer, which pulls from it.
  const std::shared_ptr<Outbox> outbox_;
};

class Hub final : public events::EventSink {
 public:
  static constexpr std::size_t kBroadcastQueueSize = 256;

  explicit Hub(HubOptions options = {}) : options_(options) {}
  // Stops the loop (see stop). Every client's connection must have ended,
  // and its close handler run, before the hub goes.
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The dispatch loop: handles registrations, unregistrations and queued
  // thread broadcasts as they come, until stop(). Run it once, on a thread
  // of its own.
  void run();
  // Ends run() and waits for it to return. The server never calls it (the
  // loop lives as long as the process); it exists so an owner can end the
  // loop before destroying the hub. Afterwards registrations and broadcasts
  // do nothing and never wait.
  void stop();

  // Delivers the envelope to the clients registered under exactly this
  // thread id text (not the envelope's own threadId, which may be empty),
  // or queues it behind the delivery under way on that thread's lane.
  // Waits while 256 envelopes are already queued.
  void broadcast_to_thread(std::string_view thread_id, const events::WSMessage& message) override;
  // The same, sending the sender's bytes as they are.
  void broadcast_encoded_to_thread(std::string_view thread_id, const events::EncodedMessage& message) override;
  // Offers the envelope to every registered client at once; never waits.
  void broadcast_global(const events::WSMessage& message) override;
  std::size_t client_queue_bytes() const { return options_.client_queue_bytes; }
  // Clients registered under this thread id text; 0 when none.
  std::size_t get_client_count(std::string_view thread_id) const override;

  // Hands a client to the dispatch loop and returns once the loop has
  // added it and made its outbox the source of its connection's writer
  // (false, doing nothing, after stop()).
  bool register_client(const std::shared_ptr<Client>& client);
  // Hands a client to the dispatch loop and returns once the loop has
  // removed it and closed its connection. A client that is no longer
  // registered (dropped as slow) is ignored.
  void unregister_client(const std::shared_ptr<Client>& client);

 private:
  struct Op {
    bool add = false;
    std::shared_ptr<Client> client;
    bool taken = false;    // the loop is done with it, or never will be
    bool applied = false;  // the loop handled it
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ClientMap = std::unordered_map<std::string, std::vector<std::shared_ptr<Client>>, TextHash, std::equal_to<>>;

  // A thread id's envelopes behind the delivery under way.
  struct Lane {
    std::deque<Outgoing> queued;
  };
  struct Queued {
    std::string thread_id;
    Outgoing item;
  };

  // Hands `op` to the loop and waits until it has been taken.
  bool submit(Op& op);
  // Loop only; each takes the write lock.
  void add(const std::shared_ptr<Client>& client);
  void remove(const std::shared_ptr<Client>& client);
  // Offers one envelope to the thread's clients under the read lock; those
  // that are full are then removed under the write lock, and logged.
  void deliver(std::string_view thread_id, const Outgoing& item);
  // A thread broadcast: delivered, or queued on the thread's lane.
  void offer(std::string_view thread_id, Outgoing item);
  void log_cut_off(const Client& client) const;
  std::size_t queued() const { return broadcast_.size() + lane_queued_; }

  // The queues, the lanes and the loop's state.
  std::mutex mu_;
  std::condition_variable work_;   // the loop waits for ops, broadcasts or stop
  std::condition_variable room_;   // broadcasters wait for room in the queue
  std::condition_variable taken_;  // registrations wait for the loop
  std::condition_variable ended_;  // stop() waits for run() to return
  std::deque<Op*> ops_;
  std::deque<Queued> broadcast_;  // made before the loop ran, not yet delivered
  std::unordered_map<std::string, Lane, TextHash, std::equal_to<>> lanes_;  // one per thread being delivered to
  std::size_t lane_queued_ = 0;  // envelopes waiting in lanes
  std::size_t lane_deliveries_ = 0;
  bool loop_delivering_ = false;
  bool running_ = false;
  bool stopping_ = false;

  const HubOptions options_;

  mutable std::shared_mutex clients_mu_;
  ClientMap clients_;
};

}  // namespace orbana::ws
