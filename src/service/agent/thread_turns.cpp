#include "service/agent/thread_turns.h"

#include <string>

#include "db/context_error.h"
#include "repo/waiting_message_repository.h"

namespace orbana::agent {

TurnVerdict decide_turn(const TurnFacts& f) {
  if (f.closed) return TurnVerdict::Gone;
  switch (f.road) {
    case Road::Message:
      if (!f.held) return f.run_going && !f.may_answer ? TurnVerdict::Wait : TurnVerdict::AskHeld;
      if (f.run_going && f.may_answer) return TurnVerdict::Answer;
      return f.run_going || f.waiting > 0 ? TurnVerdict::Wait : TurnVerdict::Start;
    case Road::Waiting:
      if (f.waiting <= 0) return TurnVerdict::Idle;
      return f.run_going ? TurnVerdict::Wait : TurnVerdict::Start;
    case Road::Answer:
      return f.run_going || f.waiting > 0 ? TurnVerdict::Busy : TurnVerdict::Start;
    case Road::HandOff:
      return TurnVerdict::Start;
  }
  return TurnVerdict::Busy;
}

Result<ThreadTurns::Hold> ThreadTurns::hold(const ContextPtr& ctx, const Uuid& thread_id) {
  auto held = holds_.lock(thread_id, ctx);
  if (!held) return tl::unexpected(db::context_error(ctx));
  return Hold(*this, thread_id, closed(thread_id), std::move(*held));
}

bool ThreadTurns::closed(const Uuid& thread_id) {
  std::lock_guard l(mu_);
  return closed_.contains(thread_id);
}

Status ThreadTurns::close(const ContextPtr& ctx, const Uuid& thread_id) {
  // Once the road that holds it lets go: a road never sees its thread
  // close under its hold.
  auto held = holds_.lock(thread_id, ctx);
  if (!held) return tl::unexpected(db::context_error(ctx));
  std::lock_guard l(mu_);
  closed_.insert(thread_id);
  return {};
}

void ThreadTurns::reopen(const Uuid& thread_id) {
  std::lock_guard l(mu_);
  closed_.erase(thread_id);
}

Result<std::vector<model::WaitingMessage>> ThreadTurns::list(const ContextPtr& ctx, const Uuid& thread_id,
                                                             bool with_content) const {
  if (deps_.waiting == nullptr) return std::vector<model::WaitingMessage>{};
  return deps_.waiting->list(ctx, thread_id, with_content);
}

Result<std::vector<Uuid>> ThreadTurns::threads_waiting(const ContextPtr& ctx) const {
  if (deps_.waiting == nullptr) return std::vector<Uuid>{};
  return deps_.waiting->threads(ctx);
}

Result<std::int64_t> ThreadTurns::Hold::count(const ContextPtr& ctx) const {
  if (owner_->deps_.waiting == nullptr) return 0;
  return owner_->deps_.waiting->count(ctx, id_);
}

Result<std::int64_t> ThreadTurns::Hold::add(const ContextPtr& ctx, model::WaitingMessage& w) const {
  return owner_->append(ctx, id_, w);
}

Result<std::int64_t> ThreadTurns::append(const ContextPtr& ctx, const Uuid& thread_id, model::WaitingMessage& w) {
  w.thread_id = thread_id;
  if (deps_.waiting == nullptr) return fail(ErrorKind::Unavailable, "messages cannot wait in this engine");
  const Error full(ErrorKind::Conflict,
                   "此会话等待中的消息已达上限（最多 " + std::to_string(kMaxWaiting) + " 条、共 " +
                       std::to_string(kMaxWaitingBytes >> 20) + " MiB），请等待当前 Agent 完成，或撤回等待中的消息后再发送",
                   &repo::kWaitingFull);
  const auto bytes = static_cast<std::int64_t>(w.content.size());
  auto placed = take_place(ctx, thread_id, bytes);
  if (!placed) return tl::unexpected(placed.error());
  if (!*placed) return tl::unexpected(full);
  struct GiveBack {
    ThreadTurns& turns;
    const Uuid& thread_id;
    std::int64_t bytes;
    bool wrote = false;
    ~GiveBack() { turns.give_place(thread_id, bytes, wrote); }
  } give_back{*this, thread_id, bytes};
  // One add of a thread at a time: adds at once read the same range for
  // the next place, and on MySQL each then waits for the others' locks
  // until the store rolls all but one back, so they go faster one by one.
  // The lane is not the hold: an add never waits behind a spawn.
  std::optional<KeyLocks<Uuid>::Guard> adding = appending_.lock(thread_id, ctx);
  if (!adding) return tl::unexpected(db::context_error(ctx));
  writing(thread_id, bytes);
  give_back.wrote = true;
  auto place = deps_.waiting->add(ctx, w, {.count = kMaxWaiting, .bytes = kMaxWaitingBytes});
  adding.reset();
  if (!place && place.error().has_code(repo::kWaitingFull)) return tl::unexpected(full);
  if (place && deps_.changed) deps_.changed(thread_id);
  return place;
}

Result<bool> ThreadTurns::take_place(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t bytes) {
  // The stored list is read outside the lock. An add that writes meanwhile
  // may or may not be in the read, so it is not counted beside it: the
  // count errs low, never high, and the store's own check stays the last
  // word on a message that reaches it.
  auto stored = deps_.waiting->held(ctx, thread_id);
  if (!stored) return tl::unexpected(stored.error());
  std::lock_guard l(mu_);
  auto& ahead = placed_[thread_id];
  const std::int64_t count = stored->count + ahead.queued.count - ahead.writing.count;
  const std::int64_t held = stored->bytes + ahead.queued.bytes - ahead.writing.bytes;
  if (count + 1 > kMaxWaiting || held + bytes > kMaxWaitingBytes) {
    if (ahead.queued.count == 0) placed_.erase(thread_id);
    return false;
  }
  ++ahead.queued.count;
  ahead.queued.bytes += bytes;
  return true;
}

void ThreadTurns::writing(const Uuid& thread_id, std::int64_t bytes) {
  std::lock_guard l(mu_);
  auto& ahead = placed_[thread_id];
  ++ahead.writing.count;
  ahead.writing.bytes += bytes;
}

void ThreadTurns::give_place(const Uuid& thread_id, std::int64_t bytes, bool wrote) {
  std::lock_guard l(mu_);
  auto it = placed_.find(thread_id);
  if (it == placed_.end()) return;
  it->second.queued.bytes -= bytes;
  if (wrote) {
    --it->second.writing.count;
    it->second.writing.bytes -= bytes;
  }
  if (--it->second.queued.count <= 0) placed_.erase(it);
}

Result<std::optional<model::WaitingMessage>> ThreadTurns::Hold::oldest(const ContextPtr& ctx) const {
  if (owner_->deps_.waiting == nullptr) return std::nullopt;
  return owner_->deps_.waiting->oldest(ctx, id_);
}

Result<std::vector<model::WaitingMessage>> ThreadTurns::Hold::list(const ContextPtr& ctx, bool with_content) const {
  return owner_->list(ctx, id_, with_content);
}

Result<bool> ThreadTurns::Hold::drop(const ContextPtr& ctx, const Uuid& id) const {
  if (owner_->deps_.waiting == nullptr) return false;
  auto dropped = owner_->deps_.waiting->remove(ctx, id_, id);
  if (dropped && *dropped) changed();
  return dropped;
}

Result<bool> ThreadTurns::Hold::drop(db::Executor& tx, const ContextPtr& ctx, const Uuid& id) const {
  if (owner_->deps_.waiting == nullptr) return false;
  return owner_->deps_.waiting->remove(tx, ctx, id_, id);
}

void ThreadTurns::Hold::changed() const {
  if (owner_->deps_.changed) owner_->deps_.changed(id_);
}

}  // namespace orbana::agent
