#include "http/body_intake.h"

#include <algorithm>

namespace orbana::http {

namespace {

// The room a body's string keeps once it is written to its file, at most:
// more is let go, so that a body in a file holds about one read in memory.
constexpr std::size_t kKeptRoom = 16 * 1024;

BodyIntake::Options with_floor(BodyIntake::Options o) {
  // A body under the floor must be one that can give way, so in memory.
  o.in_memory = std::max(o.in_memory, o.slow_floor);
  return o;
}

BodyBudget budget_of(const BodyShares& s) { return BodyBudget(s.cap, s.reserve, s.per_client); }

}  // namespace

BodyIntake::BodyIntake(Options o) : opts_(with_floor(std::move(o))), memory_(budget_of(opts_.memory)), files_(budget_of(opts_.files)) {}

std::optional<Refusal> BodyIntake::begin(std::uint64_t connection_id, Body body, Clock::time_point now,
                                         std::function<void()> end) {
  if (body.declared && *body.declared > body.limit) return body.too_large;
  std::vector<std::function<void()>> enders;  // called outside the lock
  {
    std::lock_guard lk(mu_);
    const bool to_file = body.declared && *body.declared > opts_.in_memory;
    if (to_file && !files_.fits(*body.declared, body.client)) return Refusal{503, std::string(kBodiesFull)};
    const auto fits = [&] { return to_file || !body.declared || memory_.fits(*body.declared, body.client); };
    if (!fits() && !make_room(connection_id, body.client, *body.declared, now, fits, enders)) {
      return Refusal{503, std::string(kBodiesFull)};
    }
    Entry e;
    // Every body begins in memory, so that one stopping under the floor can
    // give way, whatever it declared.
    e.hold = memory_.hold(std::min(body.declared.value_or(0), opts_.in_memory), body.client);
    e.body = std::move(body);
    e.end = std::move(end);
    e.begun = now;
    e.window_start = now;
    e.last_arrival = now;
    if (auto earlier = bodies_.find(connection_id); earlier != bodies_.end()) forget(connection_id, earlier->second);
    index(connection_id, bodies_.insert_or_assign(connection_id, std::move(e)).first->second);
  }
  for (auto& ender : enders) ender();
  return std::nullopt;
}

std::optional<Refusal> BodyIntake::arrived(std::uint64_t connection_id, std::string& unwritten, bool whole,
                                           Clock::time_point now) {
  std::optional<Refusal> refused;
  std::uint64_t room = 0;                     // given outside the lock
  std::shared_ptr<BodyFile> file;             // written outside the lock
  std::vector<std::function<void()>> enders;  // called outside the lock
  {
    BodyBudget::Hold given_back;  // released outside the lock
    std::lock_guard lk(mu_);
    auto it = bodies_.find(connection_id);
    if (it == bodies_.end()) return std::nullopt;
    Entry& e = it->second;
    const std::uint64_t written = e.file ? e.file->size() : 0;
    const std::uint64_t size = written + unwritten.size();
    whole = whole || (e.body.declared && size >= *e.body.declared);
    if (size > e.size) e.last_arrival = now;
    if (e.size <= opts_.slow_floor) {
      // Its rate counts from the moment it passes the floor, not from the
      // time it spent under it, where it may be as slow as it likes.
      e.window_start = now;
      e.window_size = size;
    }
    e.size = size;
    room = room_for(e, size, unwritten.capacity());
    if (e.gave_way) {
      refused = Refusal{503, std::string(kBodiesFull)};
    } else if (size > e.body.limit) {
      refused = e.body.too_large;
    } else if (!charge(connection_id, e, size, now, enders)) {
      refused = Refusal{503, std::string(kBodiesFull)};
    } else if (!whole && too_slow(e, now)) {  // a whole body holds no more
      refused = Refusal{408, std::string(kBodyTooSlow)};
    }
    if (refused) {
      given_back = std::move(e.hold);
      forget(connection_id, e);
      bodies_.erase(it);
    } else {
      index(connection_id, e);
      file = e.file;
    }
  }
  for (auto& ender : enders) ender();
  if (refused) return refused;
  if (!file) {
    if (room != 0) {
      // A fresh string takes exactly the room asked for; reserve() on a
      // grown one would double it.
      std::string roomier;
      roomier.reserve(static_cast<std::size_t>(room));
      roomier.append(unwritten);
      unwritten.swap(roomier);
    }
    return std::nullopt;
  }
  const Status stored = file->append(unwritten);
  if (unwritten.capacity() > kKeptRoom) {
    std::string().swap(unwritten);
  } else {
    unwritten.clear();
  }
  if (!stored) {
    drop(connection_id);
    return Refusal{503, std::string(kBodyNotStored)};
  }
  return std::nullopt;
}

bool BodyIntake::charge(std::uint64_t connection_id, Entry& e, std::uint64_t size, Clock::time_point now,
                        std::vector<std::function<void()>>& enders) {
  if (e.file) return e.hold.grow_to(size);
  if (size <= opts_.in_memory) {
    const auto grown = [&] { return e.hold.grow_to(size); };
    return grown() || make_room(connection_id, e.body.client, size - e.hold.bytes(), now, grown, enders);
  }
  // Past in_memory: in a file from now on, its memory share given back
  // (its bytes leave memory as soon as the caller has written them).
  BodyBudget::Hold share = files_.hold(e.body.declared.value_or(0), e.body.client);
  if (!share.grow_to(size)) return false;
  e.hold = std::move(share);
  e.file = std::make_shared<BodyFile>(opts_.file_dir);
  return true;
}

std::uint64_t BodyIntake::room_for(const Entry& e, std::uint64_t size, std::uint64_t capacity) const {
  if (e.file || size > opts_.in_memory) return 0;  // written out after this read
  std::uint64_t most = size + opts_.read_size;
  if (e.body.declared) most = std::min(most, *e.body.declared);
  return capacity >= most ? 0 : most;
}

bool BodyIntake::make_room(std::uint64_t for_id, const std::string& client, std::uint64_t need, Clock::time_point now,
                           const std::function<bool()>& fits, std::vector<std::function<void()>>& enders) {
  // Only bodies that began before this have waited long enough to yield.
  const Since waited{now - opts_.floor_yield, UINT64_MAX};
  const auto give_way = [&](std::uint64_t id) {
    Entry& e = bodies_.find(id)->second;
    e.hold = BodyBudget::Hold();
    e.ending = e.gave_way = true;
    if (e.end) enders.push_back(e.end);
    forget(id, e);
    return fits();
  };
  // The client's own first (its share may be what is full), oldest first.
  // Giving way takes a body out of its client's set, and the set out of
  // the map once empty: each turn finds the oldest afresh.
  for (;;) {
    const auto own = yielding_by_client_.find(client);
    if (own == yielding_by_client_.end()) break;
    auto oldest = own->second.begin();
    if (oldest != own->second.end() && oldest->second == for_id) ++oldest;
    if (oldest == own->second.end() || !(*oldest < waited)) break;
    ++looked_at_;
    if (give_way(oldest->second)) return true;
  }
  // Then anyone's, oldest first: those help only when the client's share
  // is not what is full. The client's own that may yield are gone by now.
  for (auto it = yielding_.begin(); it != yielding_.end() && *it < waited;) {
    const std::uint64_t id = (it++)->second;
    if (id == for_id) continue;
    ++looked_at_;
    if (!memory_.client_fits(need, client)) break;
    if (give_way(id)) return true;
  }
  return false;
}

BodyIntake::Taken BodyIntake::take(std::uint64_t connection_id) {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(connection_id);
  if (it == bodies_.end()) return {};
  forget(connection_id, it->second);
  Taken taken{std::move(it->second.hold), std::move(it->second.file)};
  bodies_.erase(it);
  return taken;
}

void BodyIntake::drop(std::uint64_t connection_id) { Taken gone = take(connection_id); }

bool BodyIntake::reading(std::uint64_t connection_id) const {
  std::lock_guard lk(mu_);
  return bodies_.contains(connection_id);
}

std::vector<std::function<void()>> BodyIntake::sweep(Clock::time_point now) {
  std::vector<std::function<void()>> out;
  if (opts_.min_rate == 0) return out;
  std::lock_guard lk(mu_);
  // Only bodies that have brought nothing for a whole window: one still
  // arriving is judged by its next bytes (408), which the sweep would
  // otherwise race, closing a connection owed that answer.
  const Since stalled{now - opts_.rate_window, UINT64_MAX};
  for (auto it = stalling_.begin(); it != stalling_.end() && *it < stalled;) {
    const std::uint64_t id = (it++)->second;
    ++looked_at_;
    Entry& e = bodies_.find(id)->second;
    if (!too_slow(e, now)) continue;
    e.ending = true;
    forget(id, e);
    if (e.end) out.push_back(e.end);
  }
  return out;
}

bool BodyIntake::may_yield(const Entry& e) const {
  return !e.ending && !e.file && e.hold.bytes() > 0 && e.size <= opts_.slow_floor;
}

void BodyIntake::index(std::uint64_t connection_id, Entry& e) {
  if (const bool yields = may_yield(e); yields != e.yields) {
    const Since key{e.begun, connection_id};
    if (yields) {
      yielding_.insert(key);
      yielding_by_client_[e.body.client].insert(key);
    } else {
      yielding_.erase(key);
      const auto own = yielding_by_client_.find(e.body.client);
      own->second.erase(key);
      if (own->second.empty()) yielding_by_client_.erase(own);
    }
    e.yields = yields;
  }
  // Under the floor a body may be as slow as it likes: only those past it
  // are the sweep's.
  std::optional<Clock::time_point> stall_key;
  if (opts_.min_rate != 0 && !e.ending && e.size > opts_.slow_floor) stall_key = e.last_arrival;
  if (stall_key != e.stall_key) {
    if (e.stall_key) stalling_.erase({*e.stall_key, connection_id});
    if (stall_key) stalling_.insert({*stall_key, connection_id});
    e.stall_key = stall_key;
  }
}

void BodyIntake::forget(std::uint64_t connection_id, Entry& e) {
  e.ending = true;
  index(connection_id, e);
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
