#include "service/agent/content_block_buffer.h"

#include <algorithm>
#include <utility>

#include "base/context.h"

namespace orbana::agent {

using namespace std::chrono_literals;

namespace {

// The runs whose snapshots a batch took, let go of once the buffer's lock
// is released: the last hold on a run ends its adapter too.
using Holders = std::vector<std::shared_ptr<GrowingBlock>>;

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
  Holders holders;
  std::lock_guard lock(mu_);
  buffer_.push_back(std::move(block));
  holders = take_if_due_locked(invocation_id, false);
}

void ContentBlockBuffer::grows(std::weak_ptr<GrowingBlock> run, const Uuid& invocation_id) {
  if (repo_ == nullptr) return;
  Holders holders;
  std::lock_guard lock(mu_);
  growing_.try_emplace(invocation_id, std::move(run));
  holders = take_if_due_locked(invocation_id, false);
}

void ContentBlockBuffer::flush(const Uuid& invocation_id) {
  Holders holders;
  std::lock_guard lock(mu_);
  if (invocation_id.is_nil()) {
    holders = take_if_due_locked(invocation_id, true);
    return;
  }
  // The run's end writes its last block itself; the other runs' growing
  // blocks keep to the age rule, so runs ending together do not each queue
  // a copy of every long block.
  growing_.erase(invocation_id);
  if (!buffer_.empty()) holders = take_batch_locked(invocation_id, /*with_growing=*/false);
}

bool ContentBlockBuffer::due_by_age_locked() const {
  return !last_flush_ || clock_.mono_now() - *last_flush_ >= kBatchAge;
}

std::vector<std::shared_ptr<GrowingBlock>> ContentBlockBuffer::take_if_due_locked(const Uuid& invocation_id,
                                                                                bool force) {
  if (!has_pending_locked()) return {};
  if (force || buffer_.size() >= kBatchBlocks || (in_flight_ == 0 && due_by_age_locked())) {
    return take_batch_locked(invocation_id, /*with_growing=*/true);
  }
  arm_locked(invocation_id);
  return {};
}

std::vector<std::shared_ptr<GrowingBlock>> ContentBlockBuffer::take_batch_locked(const Uuid& invocation_id,
                                                                               bool with_growing) {
  Holders holders;
  auto batch = std::make_shared<std::vector<model::InvocationContentBlock>>();
  batch->swap(buffer_);
  buffer_.reserve(kCapacity);
  if (with_growing) {
    for (auto& [id, weak] : growing_) {
      auto run = weak.lock();
      if (!run) continue;
      if (auto row = run->take_unsaved_last_block()) batch->push_back(std::move(*row));
      holders.push_back(std::move(run));
    }
    growing_.clear();
  }
  if (batch->empty()) return holders;
  last_flush_ = clock_.mono_now();
  ++in_flight_;
  // Queued under the lock, so batches reach the writer in the order they
  // were taken.
  writer_.submit([this, batch = std::move(batch), invocation_id]() mutable {
    write(*batch, invocation_id);
    batch.reset();
    Holders held;
    std::lock_guard lock(mu_);
    --in_flight_;
    // What fell due by age meanwhile waited for this batch.
    if (!closing_) held = take_if_due_locked(invocation_id, false);
  });
  return holders;
}

void ContentBlockBuffer::arm_locked(const Uuid& invocation_id) {
  // A batch in flight looks again when it is written.
  if (timer_ == nullptr || armed_ || closing_ || in_flight_ > 0) return;
  armed_ = true;
  // On the timer's own time line: a timer on another clock waits and looks
  // again rather than spinning.
  std::chrono::nanoseconds wait = kBatchAge;
  if (last_flush_) wait = std::max<std::chrono::nanoseconds>(*last_flush_ + kBatchAge - clock_.mono_now(), 1ms);
  tick_ = timer_->schedule_after(wait, [this, invocation_id] {
    Holders held;
    std::lock_guard lock(mu_);
    armed_ = false;
    if (!closing_) held = take_if_due_locked(invocation_id, false);
  });
}

void ContentBlockBuffer::write(const std::vector<model::InvocationContentBlock>& batch, const Uuid& invocation_id) {
  if (repo_ == nullptr) return;
  const auto count = static_cast<std::int64_t>(batch.size());
  if (auto s = repo_->batch_upsert(background(), batch); !s) {
    log_.error("flushContentBlocks: failed to persist content blocks",
               {log::err(s.error()), log::str("invocationID", invocation_id.to_string()),
                log::i64("blockCount", count)});
    return;
  }
  log_.info("flushContentBlocks: persisted content blocks",
            {log::str("invocationID", invocation_id.to_string()), log::i64("blockCount", count)});
}

void ContentBlockBuffer::wait_idle() { writer_.wait_idle(); }

std::size_t ContentBlockBuffer::pending() const {
  std::lock_guard lock(mu_);
  return buffer_.size() + growing_.size();
}

}  // namespace orbana::agent
