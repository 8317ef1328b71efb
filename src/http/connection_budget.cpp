/*
 * Counts HTTP connections and WebSocket sessions against one cap, with the bookkeeping in a State
 * behind a single mutex. A connection moves between idle and busy as its requests begin and end,
 * and the idle set is where admit looks for one to close when places run out. Closers and cancel
 * functions, which may lead back into this class, run after the lock is released. Session holders
 * share ownership of State, so they can return their place after the budget is gone.
 */
#include "http/connection_budget.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace orbana::http {

struct ConnectionBudget::State {
  struct Entry {
    std::function<void()> close_if_idle;
    std::size_t requests = 0;  // arrived and not yet answered
    std::optional<std::pair<ContextPtr, CancelFn>> context;
  };

  // Half rounds down: a cap of 5 allows 2 sessions, a cap of 1 none.
  State(ContextPtr r, std::size_t c) : root(std::move(r)), cap(c), session_cap(c / 2) {}

  const ContextPtr root;
  const std::size_t cap;
  const std::size_t session_cap;
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> live;
  std::set<std::uint64_t> idle;  // no request in progress and not asked to close; oldest first
  std::size_t sessions = 0;
};

ConnectionBudget::ConnectionBudget(ContextPtr root, std::size_t cap)
    : state_(std::make_shared<State>(std::move(root), cap)) {}

ConnectionBudget::~ConnectionBudget() = default;

bool ConnectionBudget::admit(std::uint64_t connection_id, std::function<void()> close_if_idle) {
  State& s = *state_;
  std::function<void()> evict;
  {
    std::lock_guard lk(s.mu);
    if (s.cap != 0 && s.live.size() + s.sessions >= s.cap) {
      if (s.idle.empty()) return false;
      evict = s.live[*s.idle.begin()].close_if_idle;
      // The connection stays in live until end(), so the count can pass the cap for a while;
      // leaving idle keeps the next newcomer from asking it again.
      s.idle.erase(s.idle.begin());  // back in when it turns out busy and its request ends
    }
    s.live[connection_id].close_if_idle = std::move(close_if_idle);
    s.idle.insert(connection_id);
  }
  // The closer may reach end(), which takes the same non-recursive mutex.
  if (evict) evict();
  return true;
}

ContextPtr ConnectionBudget::begin_request(std::uint64_t connection_id) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  State::Entry& e = s.live[connection_id];
  ++e.requests;
  s.idle.erase(connection_id);
  if (!e.context) e.context = with_cancel(s.root);
  return e.context->first;
}

void ConnectionBudget::end_request(std::uint64_t connection_id) noexcept {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  auto it = s.live.find(connection_id);
  // Only the last open request makes it idle: with two begun, the first call leaves 1. Surplus
  // calls stop at 0 instead of wrapping the unsigned count.
  if (it != s.live.end() && it->second.requests > 0 && --it->second.requests == 0) s.idle.insert(connection_id);
}

void ConnectionBudget::end(std::uint64_t connection_id) noexcept {
  State& s = *state_;
  std::optional<std::pair<ContextPtr, CancelFn>> context;
  std::function<void()> closer;  // may hold the connection: dropped outside the lock
  {
    std::lock_guard lk(s.mu);
    auto it = s.live.find(connection_id);
    if (it == s.live.end()) return;
    context = std::move(it->second.context);
    closer = std::move(it->second.close_if_idle);
    s.live.erase(it);
    s.idle.erase(connection_id);
  }
  if (context) context->second();
}

std::shared_ptr<void> ConnectionBudget::take_session() {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.cap != 0 && s.sessions >= s.session_cap) return nullptr;
    ++s.sessions;
  }
  // Points at the state it frees its place in, which it keeps alive.
  return std::shared_ptr<void>(state_.get(), [state = state_](void*) {
    std::lock_guard lk(state->mu);
    --state->sessions;
  });
}

std::size_t ConnectionBudget::in_use() const {
  std::lock_guard lk(state_->mu);
  return state_->live.size() + state_->sessions;
}

std::size_t ConnectionBudget::session_cap() const { return state_->cap == 0 ? 0 : state_->session_cap; }

}  // namespace orbana::http
