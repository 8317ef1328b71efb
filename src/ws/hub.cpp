#include "ws/hub.h"

#include <algorithm>

#include "log/logger.h"

namespace orbana::ws {

Client::Client(Hub& hub, std::shared_ptr<http::WsConnection> conn, std::string thread_id, std::string user_id)
    : hub_(hub),
      conn_(std::move(conn)),
      thread_id_(std::move(thread_id)),
      user_id_(std::move(user_id)),
      outbox_(std::make_shared<Outbox>(hub.client_queue_bytes())) {}

Hub::~Hub() { stop(); }

void Hub::run() {
  std::unique_lock lk(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  while (true) {
    work_.wait(lk, [&] { return stopping_ || !ops_.empty() || !broadcast_.empty(); });
    if (stopping_) break;
    // Registrations first: each holds a request handler or a closing
    // connection waiting; a broadcast waits in a queue built for it.
    if (!ops_.empty()) {
      Op* op = ops_.front();
      ops_.pop_front();
      lk.unlock();
      if (op->add) {
        add(op->client);
      } else {
        remove(op->client);
      }
      lk.lock();
      op->applied = true;
      op->taken = true;
      taken_.notify_all();
      continue;
    }
    Queued message = std::move(broadcast_.front());
    broadcast_.pop_front();
    room_.notify_one();
    loop_delivering_ = true;
    lk.unlock();
    deliver(message.thread_id, message.item);
    lk.lock();
    loop_delivering_ = false;
  }
  running_ = false;
  ended_.notify_all();
}

void Hub::stop() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  // Nobody will take these any more; release whoever waits on them.
  for (Op* op : ops_) op->taken = true;
  ops_.clear();
  broadcast_.clear();
  for (auto& [thread_id, lane] : lanes_) lane.queued.clear();
  lane_queued_ = 0;
  work_.notify_all();
  room_.notify_all();
  taken_.notify_all();
  ended_.wait(lk, [&] { return !running_ && lane_deliveries_ == 0; });
}

bool Hub::submit(Op& op) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  ops_.push_back(&op);
  work_.notify_one();
  taken_.wait(lk, [&] { return op.taken; });
  return op.applied;
}

bool Hub::register_client(const std::shared_ptr<Client>& client) {
  Op op{true, client};
  return submit(op);
}

void Hub::unregister_client(const std::shared_ptr<Client>& client) {
  Op op{false, client};
  submit(op);
}

void Hub::add(const std::shared_ptr<Client>& client) {
  client->conn_->set_source([outbox = client->outbox_] { return outbox->take(); });
  std::unique_lock lk(clients_mu_);
  auto it = clients_.find(client->thread_id());
  if (it == clients_.end()) it = clients_.emplace(client->thread_id(), std::vector<std::shared_ptr<Client>>{}).first;
  it->second.push_back(client);
}

void Hub::remove(const std::shared_ptr<Client>& client) {
  std::unique_lock lk(clients_mu_);
  auto it = clients_.find(client->thread_id());
  if (it == clients_.end()) return;
  auto& set = it->second;
  auto pos = std::find(set.begin(), set.end(), client);
  if (pos == set.end()) return;  // already dropped as slow: its connection is closed
  *pos = std::move(set.back());
  set.pop_back();
  client->outbox_->close();
  client->conn_->close();
  if (set.empty()) clients_.erase(it);
}

void Hub::deliver(std::string_view thread_id, const Outgoing& item) {
  std::vector<std::shared_ptr<Client>> full;
  {
    std::shared_lock lk(clients_mu_);
    auto it = clients_.find(thread_id);
    if (it == clients_.end()) return;
    for (const auto& client : it->second) {
      switch (client->outbox_->put(item)) {
        case Outbox::Put::kQueued:
          client->conn_->wake();
          break;
        case Outbox::Put::kOverflow:
          full.push_back(client);
          break;
        case Outbox::Put::kClosed:
          break;  // being unregistered
      }
    }
  }
  if (full.empty()) return;
  // The browser is too far behind even with its text merged. Cut it off;
  // its write side ends, and its read side's unregistration will find it
  // gone. The thread's (possibly empty) set stays.
  std::vector<std::shared_ptr<Client>> cut;
  {
    std::unique_lock lk(clients_mu_);
    auto it = clients_.find(thread_id);
    if (it == clients_.end()) return;
    auto& set = it->second;
    for (const auto& client : full) {
      auto pos = std::find(set.begin(), set.end(), client);
      if (pos == set.end()) continue;  // unregistered meanwhile: already closed
      *pos = std::move(set.back());
      set.pop_back();
      cut.push_back(client);
    }
  }
  for (const auto& client : cut) {
    log_cut_off(*client);
    client->outbox_->close();
    client->conn_->close();
  }
}

void Hub::log_cut_off(const Client& client) const {
  if (options_.logger == nullptr) return;
  options_.logger->warn(
      "WebSocket client cut off",
      {log::str("threadId", client.thread_id()), log::str("userId", client.user_id()),
       log::str("reason", "more than " + std::to_string(options_.client_queue_bytes) + " bytes waiting to be sent"),
       log::i64("waitingBytes", static_cast<std::int64_t>(client.outbox_->waiting_bytes()))});
}

void Hub::broadcast_to_thread(std::string_view thread_id, const events::WSMessage& message) {
  offer(thread_id, Outgoing(message));
}

void Hub::broadcast_encoded_to_thread(std::string_view thread_id, const events::EncodedMessage& message) {
  if (message.bytes) offer(thread_id, Outgoing(message));
}

void Hub::offer(std::string_view thread_id, Outgoing item) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    const bool room = queued() < kBroadcastQueueSize;
    // Until the loop has delivered what was broadcast before it ran,
    // everything queues behind that.
    if (!running_ || loop_delivering_ || !broadcast_.empty()) {
      if (!room) {
        room_.wait(lk);
        continue;
      }
      broadcast_.push_back(Queued{std::string(thread_id), std::move(item)});
      work_.notify_one();
      return;
    }
    auto [it, idle] = lanes_.try_emplace(std::string(thread_id));
    if (!idle) {
      if (!room) {
        room_.wait(lk);
        continue;  // the lane may have ended meanwhile
      }
      it->second.queued.push_back(std::move(item));
      ++lane_queued_;
      return;
    }
    // This caller delivers for the lane until it is empty. The lane's
    // entry stays put while others add lanes (only its deliverer erases it).
    ++lane_deliveries_;
    const std::string& lane_id = it->first;
    Lane& lane = it->second;
    for (;;) {
      lk.unlock();
      deliver(lane_id, item);
      lk.lock();
      if (lane.queued.empty()) break;
      item = std::move(lane.queued.front());
      lane.queued.pop_front();
      --lane_queued_;
      room_.notify_one();
    }
    lanes_.erase(lanes_.find(lane_id));
    --lane_deliveries_;
    if (stopping_) ended_.notify_all();
    return;
  }
}

void Hub::broadcast_global(const events::WSMessage& message) {
  const Outgoing item(message);
  std::shared_lock lk(clients_mu_);
  for (const auto& [thread_id, set] : clients_) {
    for (const auto& client : set) {
      // A full outbox skips the client, which stays registered.
      if (client->outbox_->put(item) == Outbox::Put::kQueued) client->conn_->wake();
    }
  }
}

std::size_t Hub::get_client_count(std::string_view thread_id) const {
  std::shared_lock lk(clients_mu_);
  auto it = clients_.find(thread_id);
  return it == clients_.end() ? 0 : it->second.size();
}

}  // namespace orbana::ws
