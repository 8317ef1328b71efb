#include "service/agent/thread_turns.h"

#include <algorithm>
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

namespace {

// What a post hears when its wait for the store ended with its deadline:
// the store is busy, not down. Any other failure as it is.
Error busy_or(const ContextPtr& ctx, Error err) {
  const auto why = ctx->err();
  if (err.kind() != ErrorKind::Deadline && (!why || why->kind() != ErrorKind::Deadline)) return err;
  return Error(ErrorKind::Unavailable, std::string(repo::kWaitingBusyText), &repo::kWaitingBusy);
}

}  // namespace

Result<std::int64_t> ThreadTurns::append(const ContextPtr& ctx, const Uuid& thread_id, model::WaitingMessage& w) {
  w.thread_id = thread_id;
  if (deps_.waiting == nullptr) return fail(ErrorKind::Unavailable, "messages cannot wait in this engine");
  const Error full(ErrorKind::Conflict,
                   "此会话等待中的消息已达上限（最多 " + std::to_string(kMaxWaiting) + " 条、共 " +
                       std::to_string(kMaxWaitingBytes >> 20) + " MiB），请等待当前 Agent 完成，或撤回等待中的消息后再发送",
                   &repo::kWaitingFull);
  auto placed = take_place(ctx, thread_id, static_cast<std::int64_t>(w.content.size()));
  if (!placed) return tl::unexpected(busy_or(ctx, placed.error()));
  if (!*placed) return tl::unexpected(full);
  QueuedAdd me{.message = &w, .ctx = ctx};
  auto place = queue_add(thread_id, me);
  if (!place && place.error().has_code(repo::kWaitingFull)) return tl::unexpected(full);
  if (!place) return tl::unexpected(busy_or(ctx, place.error()));
  if (deps_.changed) deps_.changed(thread_id);
  return place;
}

Result<bool> ThreadTurns::take_place(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t bytes) {
  // The stored list is read outside the lock. A batch that writes meanwhile
  // may or may not be in the read, so its adds are not counted beside it:
  // the count errs low, never high, and the store's own check stays the
  // last word on a message that reaches it.
  auto stored = deps_.waiting->held(ctx, thread_id);
  if (!stored) return tl::unexpected(stored.error());
  std::lock_guard l(mu_);
  ThreadAdds& ahead = adds_[thread_id];
  const std::int64_t count = stored->count + ahead.placed.count - ahead.writing.count;
  const std::int64_t held = stored->bytes + ahead.placed.bytes - ahead.writing.bytes;
  if (count + 1 > kMaxWaiting || held + bytes > kMaxWaitingBytes) {
    if (ahead.placed.count == 0) adds_.erase(thread_id);
    return false;
  }
  ++ahead.placed.count;
  ahead.placed.bytes += bytes;
  return true;
}

Result<std::int64_t> ThreadTurns::queue_add(const Uuid& thread_id, QueuedAdd& me) {
  // Subscribed before the lock is taken: an ended context calls back at
  // once, on this thread.
  auto woken = me.ctx->on_done([this] {
    std::lock_guard l(mu_);
    add_ended_.notify_all();
  });
  std::unique_lock l(mu_);
  // Lives while `me` holds its place, which take_place() gave it.
  ThreadAdds& t = adds_[thread_id];
  t.queue.push_back(&me);
  while (!me.done) {
    if (!me.taken && me.ctx->done()) {
      // Still queued: nothing of it was written, and it leaves its place.
      std::erase(t.queue, &me);
      me.place = tl::unexpected(db::context_error(me.ctx));
      me.done = true;
      leave(thread_id, t, me);
      break;
    }
    if (!me.taken && !t.batch_going && t.queue.front() == &me) {
      write_batch(l, thread_id, t);
      continue;
    }
    add_ended_.wait(l);
  }
  return std::move(me.place);
}

void ThreadTurns::write_batch(std::unique_lock<std::mutex>& l, const Uuid& thread_id, ThreadAdds& t) {
  t.batch_going = true;
  std::vector<QueuedAdd*> batch(t.queue.begin(), t.queue.end());
  t.queue.clear();
  std::optional<Clock::MonoTime> deadline;
  for (QueuedAdd* a : batch) {
    a->taken = true;
    ++t.writing.count;
    t.writing.bytes += static_cast<std::int64_t>(a->message->content.size());
    if (auto d = a->ctx->deadline(); d && (!deadline || *d > *deadline)) deadline = d;
  }
  l.unlock();
  // The batch goes on while any of its posts has time, and for no one's
  // cancel: a post whose client leaves is written with the others, and one
  // whose deadline passes meanwhile is told what the batch did (an earliest
  // deadline would fail every post behind the first that runs out, each
  // round, on a store slower than their arrivals are apart).
  Clock& clock = batch.front()->ctx->clock();
  auto [ctx, end] = deadline ? with_deadline(background(), *deadline, clock) : with_cancel(background());
  std::vector<repo::WaitingMessageRepository::Add> adds;
  adds.reserve(batch.size());
  for (QueuedAdd* a : batch) adds.push_back({.message = a->message});
  const Status wrote = deps_.waiting->add_all(ctx, adds, {.count = kMaxWaiting, .bytes = kMaxWaitingBytes});
  const bool out_of_time = ctx->done();
  end();
  l.lock();
  // Those that still have time when the batch ran out of it go first in the
  // next, in their order.
  std::vector<QueuedAdd*> again;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    QueuedAdd* a = batch[i];
    --t.writing.count;
    t.writing.bytes -= static_cast<std::int64_t>(a->message->content.size());
    a->taken = false;
    if (!wrote && out_of_time && !a->ctx->done()) {
      again.push_back(a);
      continue;
    }
    a->place = wrote ? std::move(adds[i].place) : tl::unexpected(wrote.error());
    a->done = true;
    leave(thread_id, t, *a);
  }
  t.queue.insert(t.queue.begin(), again.begin(), again.end());
  t.batch_going = false;
  add_ended_.notify_all();
  if (t.placed.count == 0) adds_.erase(thread_id);
}

void ThreadTurns::leave(const Uuid& thread_id, ThreadAdds& t, const QueuedAdd& a) {
  --t.placed.count;
  t.placed.bytes -= static_cast<std::int64_t>(a.message->content.size());
  if (t.placed.count == 0 && !t.batch_going) adds_.erase(thread_id);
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
