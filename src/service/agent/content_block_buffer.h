#pragma once
// The shared write buffer of streamed content blocks: changed blocks of
// every run are collected and written in batches, one transaction per
// batch, off the streaming path.
//
//   ContentBlockBuffer buffer(&repo, pool, clock, logger, &timer);
//   buffer.add(to_row(block, id), invocation_id);    // a new or changed block
//   buffer.grows(run, invocation_id);                // its last block grew
//   buffer.flush(invocation_id);                     // at the run's end
//
// A batch is due when 10 blocks wait or at least 500 ms have passed since
// the last batch was taken (the very first block is written at once); every
// run's end and the shutdown also take a batch. Batches are written one after another on a
// serial lane, in the order they were taken, so a newer snapshot of a block
// always lands after an older one.
//
// A streaming text or thinking block grows with every chunk without being
// handed over each time: its run is registered with grows() instead, and
// each batch writes what the run's last block gained by the time the writer
// gets to it (the text appended since the last batch, or the whole block
// when more changed), taken one run at a time, so runs in flight cost one
// copy of what grew rather than of every block, and each streamed byte is
// written about once however long the block streams. A run whose block was
// written as appended text is looked at again with the next batch, which
// writes its block whole once it stopped growing; a run the store refused
// goes whole next. With a timer, a batch is also taken
// once 500 ms have passed while anything waits, so a block that stops
// growing (a tool that pauses, a server killed) is in the store within
// about that long. A batch that falls due by age while the previous one is
// still being written waits for it: a slow store delays the next copy
// rather than queueing copies of long blocks.
//
// Lock order: the buffer's lock, then a run's lock (to copy its block);
// never call add() or grows() holding a run's lock.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/content_block.h"
#include "repo/content_block_repository.h"

namespace orbana::agent {

// A run whose last block changes without being handed over each time.
class GrowingBlock {
 public:
  // The row of the last block when it changed since it was last handed
  // over, or only its appended text (`appends_at` set), after which the
  // run is asked again with the next batch; none when nothing changed.
  // Marks it handed over.
  virtual std::optional<model::InvocationContentBlock> take_unsaved_last_block() = 0;
  // A row of the run did not reach the store: the next row taken is the
  // whole last block.
  virtual void store_refused() = 0;

 protected:
  ~GrowingBlock() = default;
};

class ContentBlockBuffer {
 public:
  static constexpr std::size_t kBatchBlocks = 10;
  static constexpr std::chrono::milliseconds kBatchAge{500};
  // The longest one batch waits on a busy store.
  static constexpr std::chrono::seconds kWriteLimit{1};
  static constexpr std::size_t kCapacity = 20;

  // Without a repository nothing is buffered or written. Each batch written
  // or failed is noted on `logger`. Without a timer a batch falls due only
  // when a block is added or a run ends. Everything must outlive the buffer.
  ContentBlockBuffer(const repo::ContentBlockRepository* repo, TaskPool& pool, const Clock& clock,
                     log::Logger& logger, TimerService* timer = nullptr);
  // Stops the timer and waits for the batches in flight.
  ~ContentBlockBuffer();

  ContentBlockBuffer(const ContentBlockBuffer&) = delete;
  ContentBlockBuffer& operator=(const ContentBlockBuffer&) = delete;

  bool enabled() const { return repo_ != nullptr; }
  // Appends one snapshot and takes a batch when one is due. `invocation_id`
  // only labels the log.
  void add(model::InvocationContentBlock block, const Uuid& invocation_id);
  // Notes that the last block of `run` grew unsaved: the next batch takes
  // its snapshot (one per run however often it grew meanwhile). Takes a
  // batch when one is due by age.
  void grows(std::weak_ptr<GrowingBlock> run, const Uuid& invocation_id);
  // Takes the blocks waiting (of every run) as one batch and queues its
  // write, at the end of the run `invocation_id`: that run's growing block
  // is no longer looked at (its end hands its last block over itself), the
  // other runs' keep to the age rule. With the nil id (shutdown) the batch
  // also takes every growing run's snapshot. Returns at once; nothing
  // waiting does nothing.
  void flush(const Uuid& invocation_id);
  // Blocks until every batch taken so far has been written (or dropped).
  void wait_idle();

  // Blocks and growing runs waiting now; for tests.
  std::size_t pending() const;

 private:
  bool has_pending_locked() const { return !buffer_.empty() || !growing_.empty(); }
  bool due_by_age_locked() const;
  // Takes a batch when one is due (or `force`); otherwise makes sure the
  // timer will look again. Called with `mu_` held.
  void take_if_due_locked(const Uuid& invocation_id, bool force);
  void take_batch_locked(const Uuid& invocation_id, bool with_growing);
  // On the writer's lane: the run's growing block as it is now, unless a
  // row of the run still waits to be taken.
  void write_growing(const Uuid& invocation_id, const std::weak_ptr<GrowingBlock>& run);
  void arm_locked(const Uuid& invocation_id);
  // False when the store refused the batch.
  bool write(const std::vector<model::InvocationContentBlock>& batch, const Uuid& invocation_id);

  const repo::ContentBlockRepository* const repo_;
  const Clock& clock_;
  log::Logger& log_;
  TimerService* const timer_;
  mutable std::mutex mu_;  // everything below but the lane
  std::vector<model::InvocationContentBlock> buffer_;
  std::map<Uuid, std::weak_ptr<GrowingBlock>> growing_;
  std::optional<Clock::MonoTime> last_flush_;  // none: no batch yet (the zero time)
  int in_flight_ = 0;                           // batches taken, not yet written
  std::map<std::string, int> rows_queued_;      // per invocation: rows taken, not yet written
  std::set<std::string> refused_;               // invocations with a row the store refused since
  bool armed_ = false;                          // a timer look is scheduled
  bool closing_ = false;
  TimerHandle tick_;
  SerialQueue writer_;
};

}  // namespace orbana::agent
