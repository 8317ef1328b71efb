#include "service/agent/turn_lanes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orbana::agent {

TurnLanes::TurnLanes(Deps deps)
    : deps_(std::move(deps)), workers_(kWorkers, "turns", 1, std::chrono::seconds(30)) {}

TurnLanes::~TurnLanes() { stop(); }

void TurnLanes::give_turn(const Uuid& thread_id) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  auto [it, fresh] = lanes_.try_emplace(thread_id);
  if (fresh) {
    if (!queue(thread_id)) lanes_.erase(it);
    return;
  }
  // A road that tries now looks once more before it ends; a queued one has
  // not looked yet; a pausing one looks when its pause ends.
  if (it->second.state == State::Trying) it->second.again = true;
}

bool TurnLanes::queue(const Uuid& thread_id) {
  lanes_[thread_id].state = State::Queued;
  return workers_.submit([this, thread_id] { road(thread_id); });
}

void TurnLanes::end_road(const Uuid& thread_id) { lanes_.erase(thread_id); }

void TurnLanes::road(const Uuid& thread_id) {
  std::unique_lock l(mu_);
  for (;;) {
    auto it = lanes_.find(thread_id);
    if (it == lanes_.end()) return;
    if (stopped_) {
      end_road(thread_id);
      return;
    }
    it->second.state = State::Trying;
    it->second.again = false;
    l.unlock();
    TurnTaker::Turn turn;
    Status tried = deps_.attempt([&](const ContextPtr& ctx) {
      turn = deps_.taker->take_turn(ctx, thread_id);
      return turn.status;
    });
    // Cut short before the taker was asked (the stop): a refusal too.
    if (!tried && turn.status) turn.status = tl::unexpected(tried.error());
    l.lock();
    it = lanes_.find(thread_id);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    if (turn.status) {
      lane.pause = {};
      // The message went (or left): its clock goes with it.
      lane.first.reset();
      if (turn.started || lane.again) continue;
      end_road(thread_id);
      return;
    }
    if (stopped_) {
      end_road(thread_id);
      return;
    }
    if (!refused(l, thread_id, turn)) return;
  }
}

bool TurnLanes::refused(std::unique_lock<std::mutex>& l, const Uuid& thread_id, const TurnTaker::Turn& turn) {
  Lane* lane = &lanes_.at(thread_id);
  const auto now = deps_.clock->mono_now();
  if (turn.first && lane->first != turn.first) {
    // A message newly first: its own bound starts now.
    lane->first = turn.first;
    lane->first_since = now;
  }
  if (turn.first && now - lane->first_since >= deps_.bound) {
    const Uuid first = *turn.first;
    const Error why = turn.status.error();
    l.unlock();
    Status answered = deps_.attempt(
        [&](const ContextPtr& ctx) { return deps_.taker->give_up(ctx, thread_id, first, why); });
    l.lock();
    lane = &lanes_.at(thread_id);
    if (answered) {
      // Answered by its note: the next message goes at once, on its own
      // clock.
      lane->first.reset();
      lane->pause = {};
      return !stopped_;
    }
    deps_.logger->error("A waiting message could not be answered with its note",
                        {log::str("threadID", thread_id.to_string()), log::err(answered.error())});
  } else {
    deps_.logger->warn("A waiting message could not be dispatched",
                       {log::str("threadID", thread_id.to_string()), log::err(turn.status.error())});
  }
  if (stopped_) {
    end_road(thread_id);
    return false;
  }
  lane->pause = lane->pause == std::chrono::nanoseconds{}
                    ? std::chrono::nanoseconds(kFirstPause)
                    : std::min<std::chrono::nanoseconds>(lane->pause * 2, kLongestPause);
  lane->state = State::Pausing;
  lane->resume = deps_.timer->schedule_after(lane->pause, [this, thread_id] {
    std::lock_guard g(mu_);
    auto it = lanes_.find(thread_id);
    if (it == lanes_.end() || it->second.state != State::Pausing) return;
    if (stopped_ || !queue(thread_id)) end_road(thread_id);
  });
  return false;
}

void TurnLanes::stop() {
  std::vector<TimerHandle> pauses;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, lane] : lanes_) {
      if (lane.state == State::Pausing) pauses.push_back(lane.resume);
    }
  }
  // Outside the lock: a pause that ends now takes it.
  for (auto& p : pauses) p.cancel();
  // Queued roads see the stop and end; the tries going end within their
  // own bound.
  workers_.shutdown();
  std::lock_guard l(mu_);
  lanes_.clear();
}

std::size_t TurnLanes::roads() const {
  std::lock_guard l(mu_);
  return lanes_.size();
}

}  // namespace orbana::agent

namespace orbana::agent {

std::size_t TurnLanes::pausing() const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(
      std::count_if(lanes_.begin(), lanes_.end(), [](const auto& e) { return e.second.state == State::Pausing; }));
}

}  // namespace orbana::agent
