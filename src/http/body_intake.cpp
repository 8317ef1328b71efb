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
    bodies_.insert_or_assign(connection_id, std::move(e));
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
      bodies_.erase(it);
    } else {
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
  // The bodies that wait at the floor, the client's own first (its share
  // may be what is full), each group oldest first.
  std::vector<std::pair<std::uint64_t, Entry*>> waiting;
  for (auto& [id, e] : bodies_) {
    if (id == for_id || e.ending || e.file || e.hold.bytes() == 0 || e.size > opts_.slow_floor) continue;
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
    if (e->body.client != client && !memory_.client_fits(need, client)) break;
    e->hold = BodyBudget::Hold();
    e->ending = e->gave_way = true;
    if (e->end) enders.push_back(e->end);
    if (fits()) return true;
  }
  return false;
}

BodyIntake::Taken BodyIntake::take(std::uint64_t connection_id) {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(connection_id);
  if (it == bodies_.end()) return {};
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
