#include "ws/hub.h"

#include <algorithm>

namespace orbana::ws {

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
    BroadcastMessage message = std::move(broadcast_.front());
    broadcast_.pop_front();
    room_.notify_one();
    loop_delivering_ = true;
    lk.unlock();
    deliver(message.thread_id, message.message);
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
  client->conn_->close();
  if (set.empty()) clients_.erase(it);
}

void Hub::deliver(std::string_view thread_id, const std::shared_ptr<const std::string>& message) {
  std::vector<std::shared_ptr<Client>> full;
  {
    std::shared_lock lk(clients_mu_);
    auto it = clients_.find(thread_id);
    if (it == clients_.end()) return;
    for (const auto& client : it->second) {
      if (!client->conn_->try_send(message)) full.push_back(client);
    }
  }
  if (full.empty()) return;
  // A full queue: the browser is not keeping up. Cut it off; its write side
  // ends, and its read side's unregistration will find it gone. The
  // thread's (possibly empty) set stays.
  std::unique_lock lk(clients_mu_);
  auto it = clients_.find(thread_id);
  if (it == clients_.end()) return;
  auto& set = it->second;
  for (const auto& client : full) {
    auto pos = std::find(set.begin(), set.end(), client);
    if (pos == set.end()) continue;  // unregistered meanwhile: already closed
    client->conn_->close();
    *pos = std::move(set.back());
    set.pop_back();
  }
}

void Hub::broadcast_to_thread(std::string_view thread_id, const WSMessage& message) {
  auto bytes = encode(message);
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
      broadcast_.push_back(BroadcastMessage{std::string(thread_id), std::move(bytes)});
      work_.notify_one();
      return;
    }
    auto [it, idle] = lanes_.try_emplace(std::string(thread_id));
    if (!idle) {
      if (!room) {
        room_.wait(lk);
        continue;  // the lane may have ended meanwhile
      }
      it->second.queued.push_back(std::move(bytes));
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
      deliver(lane_id, bytes);
      lk.lock();
      if (lane.queued.empty()) break;
      bytes = std::move(lane.queued.front());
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

void Hub::broadcast_global(const WSMessage& message) {
  const auto bytes = encode(message);
  std::shared_lock lk(clients_mu_);
  for (const auto& [thread_id, set] : clients_) {
    for (const auto& client : set) client->conn_->try_send(bytes);  // a full queue skips the client
  }
}

std::size_t Hub::get_client_count(std::string_view thread_id) const {
  std::shared_lock lk(clients_mu_);
  auto it = clients_.find(thread_id);
  return it == clients_.end() ? 0 : it->second.size();
}

}  // namespace orbana::ws
