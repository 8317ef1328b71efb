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
// rather than queueing copies of long blocks. After a refused write the
// next batch by age waits a pause that grows (up to 5 s) while the store
// refuses, so a growing block tried again does not keep the store from
// the runs' endings.
//
// A run's end waits only for its own rows (settle), never for the other
// runs' blocks: another run streaming into a busy store cannot hold it up.
// At the stop, the buffer gets the stop's deadline: waits end by it, the
// writer takes no new batch by age, and drain() reports what was not
// written by then.
//
// Lock order: the buffer's lock, then a run's lock (to copy its block);
// never call add() or grows() holding a run's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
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
  // The longest pause after refused writes before a batch by age.
  static constexpr std::chrono::seconds kLongestPause{5};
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

  // At the end of the run `invocation_id`: takes what waits, and waits
  // until every row of the run handed over so far has been written or
  // dropped, so none lands after the run's ending. The run's growing block
  // is no longer looked at (its end hands its last block over itself).
  // Waits until `ctx` ends or the stop's deadline passes at most; false
  // when it returned before the rows were done.
  bool settle(const Uuid& invocation_id, const ContextPtr& ctx);

  // The stop's deadline: waits end by it, and from now on a batch is taken
  // only by a run's end or drain().
  void stop_by(Clock::MonoTime deadline);

  // What the stop left unwritten.
  struct Unwritten {
    std::size_t rows = 0;           // block rows of taken batches not written
    std::size_t bytes = 0;          // their content and output bytes
    std::size_t growing_blocks = 0;  // growing blocks whose last text was not taken
    std::set<std::string> invocations;
  };
  // At the stop, once the runs are done: takes everything waiting (every
  // growing block's snapshot too) and waits for the writer until the
  // stop's deadline. What is still unwritten then is dropped: a batch not
  // begun is not written, one being written may still land.
  Unwritten drain();

  // Blocks and growing runs waiting now; for tests.
  std::size_t pending() const;

 private:
  bool has_pending_locked() const { return !buffer_.empty() || !growing_.empty(); }
  bool due_by_age_locked() const;
  // Whether a row or growing block of the run is still to be written.
  bool unsettled_locked(const std::string& invocation_id) const;
  bool past_deadline() const;
  // A write's outcome on the pause before the next batch by age.
  void note_write_locked(bool written);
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
  std::map<std::string, int> growing_queued_;   // per invocation: growing blocks taken, not yet written
  std::multiset<std::string> ending_;               // runs whose end waits in settle(): their growing block is not looked at
  std::size_t bytes_queued_ = 0;                // content and output bytes of the rows taken, not yet written
  std::optional<Clock::MonoTime> quiet_until_;  // no batch by age before this (the store refused)
  std::chrono::nanoseconds pause_ = kBatchAge;  // the next pause after a refusal
  Unwritten dropped_;                           // batches the stop did not let begin
  std::condition_variable settled_;             // a batch or growing write is done
  std::set<std::string> refused_;               // invocations with a row the store refused since
  bool armed_ = false;                          // a timer look is scheduled
  bool closing_ = false;
  bool stopping_ = false;  // the stop began: no batch by age
  // The stop's deadline; unset: none.
  std::atomic<Clock::MonoTime::rep> deadline_{Clock::MonoTime::max().time_since_epoch().count()};
  TimerHandle tick_;
  SerialQueue writer_;
};

}  // namespace orbana::agent
