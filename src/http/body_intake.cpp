#include "http/body_intake.h"

#include <algorithm>

namespace orbana::http {

std::optional<Refusal> BodyIntake::begin(std::uint64_t connection_id, Body body, Clock::time_point now,
                                         std::function<void()> end) {
  if (body.declared && *body.declared > body.limit) return body.too_large;
  std::vector<std::function<void()>> enders;  // called outside the lock
  {
    std::lock_guard lk(mu_);
    const auto fits = [&] { return !body.declared || budget_.fits(*body.declared, body.client); };
    if (!fits() && !make_room(connection_id, body.client, *body.declared, now, fits, enders)) {
      return Refusal{503, std::string(kBodiesFull)};
    }
    Entry e;
    e.hold = budget_.hold(body.declared.value_or(0), body.client);
    e.body = std::move(body);
    e.end = std::move(end);
    e.begun = now;
    e.window_start = now;
    e.last_arrival = now;
    bodies_.insert_or_assign(connection_id, std::move(e));
  }
  for (auto& ender : enders) ender();
  return std::nullopt;
}

std::optional<Refusal> BodyIntake::arrived(std::uint64_t connection_id, std::uint64_t size, bool whole,
                                           Clock::time_point now) {
  std::optional<Refusal> refused;
  std::vector<std::function<void()>> enders;  // called outside the lock
  {
    BodyBudget::Hold given_back;  // released outside the lock
    std::lock_guard lk(mu_);
    auto it = bodies_.find(connection_id);
    if (it == bodies_.end()) return std::nullopt;
    Entry& e = it->second;
    whole = whole || (e.body.declared && size >= *e.body.declared);
    if (size > e.size) e.last_arrival = now;
    if (e.size <= opts_.slow_floor) {
      // Its rate counts from the moment it passes the floor, not from the
      // time it spent under it, where it may be as slow as it likes.
      e.window_start = now;
      e.window_size = size;
    }
    e.size = size;
    const auto grown = [&] { return e.hold.grow_to(size); };
    if (e.gave_way) {
      refused = Refusal{503, std::string(kBodiesFull)};
    } else if (size > e.body.limit) {
      refused = e.body.too_large;
    } else if (!grown() && !make_room(connection_id, e.body.client, size - e.hold.bytes(), now, grown, enders)) {
      refused = Refusal{503, std::string(kBodiesFull)};
    } else if (!whole && too_slow(e, now)) {  // a whole body holds no more
      refused = Refusal{408, std::string(kBodyTooSlow)};
    }
    if (refused) {
      given_back = std::move(e.hold);
      bodies_.erase(it);
    }
  }
  for (auto& ender : enders) ender();
  return refused;
}

bool BodyIntake::make_room(std::uint64_t for_id, const std::string& client, std::uint64_t need, Clock::time_point now,
                           const std::function<bool()>& fits, std::vector<std::function<void()>>& enders) {
  // The bodies that wait at the floor, the client's own first (its share
  // may be what is full), each group oldest first.
  std::vector<std::pair<std::uint64_t, Entry*>> waiting;
  for (auto& [id, e] : bodies_) {
    if (id == for_id || e.ending || e.hold.bytes() == 0 || e.size > opts_.slow_floor) continue;
    if (now - e.begun < opts_.floor_yield) continue;
    waiting.emplace_back(id, &e);
  }
  std::sort(waiting.begin(), waiting.end(), [&](const auto& a, const auto& b) {
    const bool a_own = a.second->body.client == client;
    const bool b_own = b.second->body.client == client;
    if (a_own != b_own) return a_own;
    return a.second->begun < b.second->begun;
  });
  for (auto& [id, e] : waiting) {
    // Past the client's own bodies, others' help only when the client's
    // share is not what is full.
    if (e->body.client != client && !budget_.client_fits(need, client)) break;
    e->hold = BodyBudget::Hold();
    e->ending = e->gave_way = true;
    if (e->end) enders.push_back(e->end);
    if (fits()) return true;
  }
  return false;
}

BodyBudget::Hold BodyIntake::take(std::uint64_t connection_id) {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(connection_id);
  if (it == bodies_.end()) return {};
  BodyBudget::Hold hold = std::move(it->second.hold);
  bodies_.erase(it);
  return hold;
}

bool BodyIntake::reading(std::uint64_t connection_id) const {
  std::lock_guard lk(mu_);
  return bodies_.contains(connection_id);
}

std::vector<std::function<void()>> BodyIntake::sweep(Clock::time_point now) {
  std::vector<std::function<void()>> out;
  if (opts_.min_rate == 0) return out;
  std::lock_guard lk(mu_);
  for (auto& [id, e] : bodies_) {
    // A body still arriving is judged by its next bytes (408): the sweep
    // would otherwise race them and close a connection owed that answer.
    if (e.ending || now - e.last_arrival < opts_.rate_window || !too_slow(e, now)) continue;
    e.ending = true;
    if (e.end) out.push_back(e.end);
  }
  return out;
}

bool BodyIntake::too_slow(Entry& e, Clock::time_point now) const {
  if (opts_.min_rate == 0) return false;
  const auto elapsed = now - e.window_start;
  if (elapsed < opts_.rate_window) return false;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const bool slow = e.size > opts_.slow_floor &&
                    static_cast<double>(e.size - e.window_size) < static_cast<double>(opts_.min_rate) * seconds;
  e.window_start = now;
  e.window_size = e.size;
  return slow;
}

}  // namespace orbana::http
