#include "service/agent/content_block_buffer.h"

#include <algorithm>
#include <utility>

namespace orbana::agent {

using namespace std::chrono_literals;

namespace {

std::size_t bytes_of(const model::InvocationContentBlock& row) { return row.content.size() + row.output.size(); }

// How often a wait looks at the clock it is bounded by (an injected clock
// does not wake a condition variable).
constexpr std::chrono::milliseconds kWaitSlice{50};

}  // namespace

ContentBlockBuffer::ContentBlockBuffer(const repo::ContentBlockRepository* repo, TaskPool& pool, const Clock& clock,
                                       log::Logger& logger, TimerService* timer)
    : repo_(repo), clock_(clock), log_(logger), timer_(timer), writer_(pool) {
  buffer_.reserve(kCapacity);
}

ContentBlockBuffer::~ContentBlockBuffer() {
  TimerHandle tick;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    tick = tick_;
  }
  tick.cancel();
  writer_.wait_idle();
}

void ContentBlockBuffer::add(model::InvocationContentBlock block, const Uuid& invocation_id) {
  if (repo_ == nullptr) return;
  std::lock_guard lock(mu_);
  buffer_.push_back(std::move(block));
  take_if_due_locked(invocation_id, false);
}

void ContentBlockBuffer::grows(std::weak_ptr<GrowingBlock> run, const Uuid& invocation_id) {
  if (repo_ == nullptr) return;
  std::lock_guard lock(mu_);
  growing_.try_emplace(invocation_id, std::move(run));
  take_if_due_locked(invocation_id, false);
}

void ContentBlockBuffer::flush(const Uuid& invocation_id) {
  std::lock_guard lock(mu_);
  if (invocation_id.is_nil()) {
    take_if_due_locked(invocation_id, true);
    return;
  }
  // The run's end writes its last block itself; the other runs' growing
  // blocks keep to the age rule, so runs ending together do not each queue
  // a write of every long block.
  growing_.erase(invocation_id);
  refused_.erase(invocation_id.to_string());
  if (!buffer_.empty()) take_batch_locked(invocation_id, /*with_growing=*/false);
}

bool ContentBlockBuffer::due_by_age_locked() const {
  if (stopping_) return false;
  const auto now = clock_.mono_now();
  if (quiet_until_ && now < *quiet_until_) return false;
  return !last_flush_ || now - *last_flush_ >= kBatchAge;
}

void ContentBlockBuffer::take_if_due_locked(const Uuid& invocation_id, bool force) {
  if (!has_pending_locked()) return;
  if (force || buffer_.size() >= kBatchBlocks || (in_flight_ == 0 && due_by_age_locked())) {
    take_batch_locked(invocation_id, /*with_growing=*/true);
    return;
  }
  arm_locked(invocation_id);
}

void ContentBlockBuffer::take_batch_locked(const Uuid& invocation_id, bool with_growing) {
  auto batch = std::make_shared<std::vector<model::InvocationContentBlock>>();
  batch->swap(buffer_);
  buffer_.reserve(kCapacity);
  auto growing = std::make_shared<std::map<Uuid, std::weak_ptr<GrowingBlock>>>();
  if (with_growing) growing->swap(growing_);
  if (batch->empty() && growing->empty()) return;
  last_flush_ = clock_.mono_now();
  ++in_flight_;
  for (const auto& row : *batch) {
    ++rows_queued_[row.invocation_id];
    bytes_queued_ += bytes_of(row);
  }
  for (const auto& [id, run] : *growing) ++growing_queued_[id.to_string()];
  // Queued under the lock, so batches reach the writer in the order they
  // were taken.
  writer_.submit([this, batch = std::move(batch), growing = std::move(growing), invocation_id]() mutable {
    // Past the stop's deadline nothing more is begun: drain() reports it.
    const bool abandoned = past_deadline();
    const bool written = batch->empty() || (!abandoned && write(*batch, invocation_id));
    {
      std::lock_guard lock(mu_);
      if (!batch->empty() && !abandoned) note_write_locked(written);
      for (const auto& row : *batch) {
        // The run's growing block may build on a row that is not stored.
        if (!written) refused_.insert(row.invocation_id);
        if (abandoned) {
          ++dropped_.rows;
          dropped_.bytes += bytes_of(row);
          dropped_.invocations.insert(row.invocation_id);
        }
        bytes_queued_ -= bytes_of(row);
        if (auto it = rows_queued_.find(row.invocation_id); it != rows_queued_.end() && --it->second == 0) {
          rows_queued_.erase(it);
        }
      }
    }
    settled_.notify_all();
    batch.reset();
    // One growing block's copy at a time, taken as it is written.
    for (const auto& [id, run] : *growing) {
      const std::string key = id.to_string();
      if (past_deadline()) {
        std::lock_guard lock(mu_);
        ++dropped_.growing_blocks;
        dropped_.invocations.insert(key);
      } else {
        write_growing(id, run);
      }
      {
        std::lock_guard lock(mu_);
        if (auto it = growing_queued_.find(key); it != growing_queued_.end() && --it->second == 0) {
          growing_queued_.erase(it);
        }
      }
      settled_.notify_all();
    }
    growing.reset();
    std::lock_guard lock(mu_);
    --in_flight_;
    settled_.notify_all();
    // What fell due by age meanwhile waited for this batch.
    if (!closing_) take_if_due_locked(invocation_id, false);
  });
}

void ContentBlockBuffer::write_growing(const Uuid& invocation_id, const std::weak_ptr<GrowingBlock>& weak) {
  auto run = weak.lock();
  if (!run) return;
  std::vector<model::InvocationContentBlock> row;
  const std::string id = invocation_id.to_string();
  {
    std::lock_guard lock(mu_);
    // The run's end hands its last block over itself.
    if (ending_.count(id) != 0) return;
    // A row of the run handed over before now, waiting or in a later
    // batch, must land before this newer copy: the run waits for the next
    // batch after it.
    if (rows_queued_.count(id) != 0 ||
        std::any_of(buffer_.begin(), buffer_.end(), [&](const auto& b) { return b.invocation_id == id; })) {
      growing_.try_emplace(invocation_id, weak);
      return;
    }
    if (refused_.erase(id) != 0) run->store_refused();
    if (auto r = run->take_unsaved_last_block()) row.push_back(std::move(*r));
  }
  if (row.empty()) return;
  const bool written = write(row, invocation_id);
  if (!written) run->store_refused();
  std::lock_guard lock(mu_);
  note_write_locked(written);
  // A block stored in pieces is looked at again with the next batch, which
  // writes it whole once it stopped growing; one the store refused is
  // tried again whole.
  if (written && !row.front().appends_at) return;
  if (!closing_ && ending_.count(id) == 0) growing_.try_emplace(invocation_id, weak);
}

void ContentBlockBuffer::note_write_locked(bool written) {
  if (written) {
    quiet_until_.reset();
    pause_ = kBatchAge;
    return;
  }
  quiet_until_ = clock_.mono_now() + pause_;
  pause_ = std::min<std::chrono::nanoseconds>(pause_ * 2, kLongestPause);
}

void ContentBlockBuffer::arm_locked(const Uuid& invocation_id) {
  // A batch in flight looks again when it is written.
  if (timer_ == nullptr || armed_ || closing_ || stopping_ || in_flight_ > 0) return;
  armed_ = true;
  // On the timer's own time line: a timer on another clock waits and looks
  // again rather than spinning.
  std::chrono::nanoseconds wait = kBatchAge;
  if (last_flush_) wait = std::max<std::chrono::nanoseconds>(*last_flush_ + kBatchAge - clock_.mono_now(), 1ms);
  if (quiet_until_) wait = std::max<std::chrono::nanoseconds>(wait, *quiet_until_ - clock_.mono_now());
  tick_ = timer_->schedule_after(wait, [this, invocation_id] {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (!closing_) take_if_due_locked(invocation_id, false);
  });
}

bool ContentBlockBuffer::write(const std::vector<model::InvocationContentBlock>& batch, const Uuid& invocation_id) {
  if (repo_ == nullptr) return true;
  const auto count = static_cast<std::int64_t>(batch.size());
  // A batch holds the store's connection while it waits on a busy store,
  // and a person's request waits behind it: it gives up soon, and a refused
  // batch is written whole with the next one. After the stop began, it
  // ends by the stop's deadline.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::MonoTime(Clock::MonoTime::duration(deadline_.load())) - clock_.mono_now());
  const auto limit = std::max<std::chrono::nanoseconds>(std::min<std::chrono::nanoseconds>(kWriteLimit, left), 1ms);
  const ScopedContext save(background(), limit);
  if (auto s = repo_->batch_upsert(save, batch); !s) {
    log_.error("flushContentBlocks: failed to persist content blocks",
               {log::err(s.error()), log::str("invocationID", invocation_id.to_string()),
                log::i64("blockCount", count)});
    return false;
  }
  log_.info("flushContentBlocks: persisted content blocks",
            {log::str("invocationID", invocation_id.to_string()), log::i64("blockCount", count)});
  return true;
}

void ContentBlockBuffer::wait_idle() { writer_.wait_idle(); }

bool ContentBlockBuffer::unsettled_locked(const std::string& invocation_id) const {
  return rows_queued_.count(invocation_id) != 0 || growing_queued_.count(invocation_id) != 0 ||
         std::any_of(buffer_.begin(), buffer_.end(), [&](const auto& b) { return b.invocation_id == invocation_id; });
}

bool ContentBlockBuffer::past_deadline() const {
  return clock_.mono_now() >= Clock::MonoTime(Clock::MonoTime::duration(deadline_.load()));
}

bool ContentBlockBuffer::settle(const Uuid& invocation_id, const ContextPtr& ctx) {
  if (repo_ == nullptr) return true;
  const std::string id = invocation_id.to_string();
  std::unique_lock lock(mu_);
  ending_.insert(id);
  growing_.erase(invocation_id);
  refused_.erase(id);
  if (!buffer_.empty()) take_batch_locked(invocation_id, /*with_growing=*/false);
  bool done = false;
  while (!(done = !unsettled_locked(id)) && !ctx->done() && !past_deadline()) {
    settled_.wait_for(lock, kWaitSlice);
  }
  ending_.erase(ending_.find(id));
  return done;
}

void ContentBlockBuffer::stop_by(Clock::MonoTime deadline) {
  deadline_.store(deadline.time_since_epoch().count());
  TimerHandle tick;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tick = tick_;
  }
  tick.cancel();
}

ContentBlockBuffer::Unwritten ContentBlockBuffer::drain() {
  std::unique_lock lock(mu_);
  if (repo_ == nullptr) return {};
  take_if_due_locked(Uuid::nil(), true);
  while (in_flight_ > 0 && !past_deadline()) settled_.wait_for(lock, kWaitSlice);
  closing_ = true;
  // Taken and not begun by now: the lane drops them as it reaches them
  // (past the deadline) and the destructor waits for the one being written.
  Unwritten left = dropped_;
  for (const auto& [id, n] : rows_queued_) {
    left.rows += static_cast<std::size_t>(n);
    left.invocations.insert(id);
  }
  left.bytes += bytes_queued_;
  for (const auto& [id, n] : growing_queued_) {
    left.growing_blocks += static_cast<std::size_t>(n);
    left.invocations.insert(id);
  }
  return left;
}

std::size_t ContentBlockBuffer::pending() const {
  std::lock_guard lock(mu_);
  return buffer_.size() + growing_.size();
}

}  // namespace orbana::agent
