#include "service/agent/content_block_buffer.h"

#include <memory>
#include <utility>

#include "base/context.h"

namespace orbana::agent {

ContentBlockBuffer::ContentBlockBuffer(const repo::ContentBlockRepository* repo, TaskPool& pool, const Clock& clock,
                                       log::Logger& logger)
    : repo_(repo), clock_(clock), log_(logger), writer_(pool) {
  buffer_.reserve(kCapacity);
}

ContentBlockBuffer::~ContentBlockBuffer() { writer_.wait_idle(); }

void ContentBlockBuffer::add(model::InvocationContentBlock block, const Uuid& invocation_id) {
  if (repo_ == nullptr) return;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    buffer_.push_back(std::move(block));
    due = buffer_.size() >= kBatchBlocks || !last_flush_ || clock_.mono_now() - *last_flush_ >= kBatchAge;
  }
  if (due) flush(invocation_id);
}

void ContentBlockBuffer::flush(const Uuid& invocation_id) {
  auto batch = std::make_shared<std::vector<model::InvocationContentBlock>>();
  {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return;
    batch->swap(buffer_);
    buffer_.reserve(kCapacity);
    last_flush_ = clock_.mono_now();
    // Queued under the lock, so batches reach the writer in the order they
    // were taken.
    writer_.submit([this, batch, invocation_id] {
      if (repo_ == nullptr) return;
      const auto count = static_cast<std::int64_t>(batch->size());
      if (auto s = repo_->batch_upsert(background(), *batch); !s) {
        log_.error("flushContentBlocks: failed to persist content blocks",
                   {log::err(s.error()), log::str("invocationID", invocation_id.to_string()),
                    log::i64("blockCount", count)});
        return;
      }
      log_.info("flushContentBlocks: persisted content blocks",
                 {log::str("invocationID", invocation_id.to_string()), log::i64("blockCount", count)});
    });
  }
}

void ContentBlockBuffer::wait_idle() { writer_.wait_idle(); }

std::size_t ContentBlockBuffer::pending() const {
  std::lock_guard lock(mu_);
  return buffer_.size();
}

}  // namespace orbana::agent
