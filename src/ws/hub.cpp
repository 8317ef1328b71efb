#include "ws/hub.h"

#include <algorithm>

namespace orbana::ws {

Hub::~Hub() { stop(); }

void Hub::run() {
  std::unique_lock lk(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  while (true) {
    work_.wait(lk, [&] { return stopping_ || !ops_.empty() || (!broadcast_.empty() && !delivering_); });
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
    delivering_ = true;
    lk.unlock();
    deliver(message);
    lk.lock();
    delivering_ = false;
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
  work_.notify_all();
  room_.notify_all();
  taken_.notify_all();
  ended_.wait(lk, [&] { return !running_ && !delivering_; });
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

void Hub::deliver(const BroadcastMessage& message) {
  std::unique_lock lk(clients_mu_);
  auto it = clients_.find(message.thread_id);
  if (it == clients_.end()) return;
  auto& set = it->second;
  for (std::size_t i = 0; i < set.size();) {
    if (set[i]->conn_->try_send(message.message)) {
      ++i;
      continue;
    }
    // A full queue: the browser is not keeping up. Cut it off; its write
    // side ends, and its read side's unregistration will find it gone. The
    // thread's (possibly empty) set stays.
    set[i]->conn_->close();
    set[i] = std::move(set.back());
    set.pop_back();
  }
}

void Hub::broadcast_to_thread(std::string_view thread_id, const WSMessage& message) {
  BroadcastMessage queued{std::string(thread_id), encode(message)};
  std::unique_lock lk(mu_);
  if (running_ && !stopping_ && !delivering_ && broadcast_.empty()) {
    // Nothing is queued or being delivered, so nothing sent earlier can be
    // overtaken: deliver on this thread instead of waking the loop for it.
    delivering_ = true;
    lk.unlock();
    deliver(queued);
    lk.lock();
    delivering_ = false;
    if (!broadcast_.empty()) work_.notify_one();
    if (stopping_) ended_.notify_all();
    return;
  }
  room_.wait(lk, [&] { return stopping_ || broadcast_.size() < kBroadcastQueueSize; });
  if (stopping_) return;
  broadcast_.push_back(std::move(queued));
  work_.notify_one();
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
