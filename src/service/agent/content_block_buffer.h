#pragma once
// The shared write buffer of streamed content blocks: changed blocks of
// every run are collected and written in batches, one transaction per
// batch, off the streaming path.
//
// A batch is due when 10 blocks wait or at least 500 ms have passed since
// the last batch was taken (the very first block is written at once); every
// run's end also takes a batch. Batches are written one after another on a
// serial lane, in the order they were taken, so a newer snapshot of a block
// always lands after an older one.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/content_block.h"
#include "repo/content_block_repository.h"

namespace orbana::agent {

class ContentBlockBuffer {
 public:
  static constexpr std::size_t kBatchBlocks = 10;
  static constexpr std::chrono::milliseconds kBatchAge{500};
  static constexpr std::size_t kCapacity = 20;

  // Without a repository nothing is buffered or written. Each batch written
  // or failed is noted on `logger`.
  ContentBlockBuffer(const repo::ContentBlockRepository* repo, TaskPool& pool, const Clock& clock,
                     log::Logger& logger);
  // Waits for the batches in flight.
  ~ContentBlockBuffer();

  ContentBlockBuffer(const ContentBlockBuffer&) = delete;
  ContentBlockBuffer& operator=(const ContentBlockBuffer&) = delete;

  bool enabled() const { return repo_ != nullptr; }
  // Appends one snapshot and takes a batch when one is due. `invocation_id`
  // only labels the log.
  void add(model::InvocationContentBlock block, const Uuid& invocation_id);
  // Takes whatever waits (blocks of every run) as one batch and queues its
  // write. Returns at once; an empty buffer does nothing.
  void flush(const Uuid& invocation_id);
  // Blocks until every batch taken so far has been written (or dropped).
  void wait_idle();

  // Blocks waiting now; for tests.
  std::size_t pending() const;

 private:
  const repo::ContentBlockRepository* const repo_;
  const Clock& clock_;
  log::Logger& log_;
  mutable std::mutex mu_;  // the buffer and the time of the last batch
  std::vector<model::InvocationContentBlock> buffer_;
  std::optional<Clock::MonoTime> last_flush_;  // none: no batch yet (the zero time)
  SerialQueue writer_;
};

}  // namespace orbana::agent
