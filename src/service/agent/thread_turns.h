#pragma once
// The owner of each thread's turn: whose turn it is, the messages that wait
// for it, and whether the thread is closed.
//
// The turn belongs to the runs of the thread that go (the engine's run
// table says which) and, while none goes, to the oldest waiting message.
// Every road that starts a run in a thread (a person's message, a waiting
// message's turn, an answer to an ended question, a hand-off, a chat text)
// takes the thread's hold first, asks decide_turn() with what it sees under
// the hold, and starts its run or adds its message to the list before it
// lets go: the check and the start are one step, so two roads never both
// see the thread free. The end of every run, a post that finds the thread
// free with messages waiting, and the start give the turn to the oldest
// waiting message through the thread's lane (turn_lanes.h), its one road:
// it takes the hold again for each turn, and tries a turn the store
// refuses again until that message's own bound.
//
// The waiting messages are kept in the store (repo/waiting_message_repository.h),
// never in memory, so a stop or a crash loses none; the list changes
// through a Hold, but for append(), which the store orders. A delete closes the
// thread: the close waits for the road that holds it (within the caller's
// deadline), and every later hold sees the thread closed, so nothing starts
// in a thread that is gone. The holds are keyed locks (base/key_locks.h).
//
//   auto hold = turns.hold(ctx, thread_id);
//   if (!hold) return hold.error();  // the caller's deadline passed first
//   switch (decide_turn({.road = Road::Message, .closed = hold->closed(),
//                        .run_going = !engine_free(thread_id), .waiting = *hold->count(ctx)})) {
//     case TurnVerdict::Start: ...spawn under the hold...; break;
//     case TurnVerdict::Wait: hold->add(ctx, waiting_message); break;
//     ...
//   }
//
// Lock order: a thread's hold is taken before the run table's lock and
// before any database call; the object's own lock is held only to change
// its sets, never across a call. Holds of different threads are
// independent. Thread-safe; a Hold belongs to the thread that took it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/key_locks.h"
#include "base/uuid.h"
#include "db/database.h"
#include "model/message.h"
#include "repo/waiting_message_repository.h"


namespace orbana::agent {

// How a run is about to start in a thread.
enum class Road {
  Message,  // a message just posted (by a person or a chat)
  Waiting,  // the oldest waiting message, its turn due
  Answer,   // a person's answer to a question whose run has ended
  HandOff,  // a run hands on to another role, or a run asked for directly
};

// What a road sees: under the thread's hold, or, for a post's first look
// (held unset), from outside it, where the waiting list is not read.
struct TurnFacts {
  Road road = Road::Message;
  bool closed = false;        // the thread was deleted
  bool run_going = false;     // a run of the thread goes
  std::int64_t waiting = 0;   // messages waiting in the thread
  // A run of the thread waits on a question the message may answer:
  // under the hold, the message reaches the role that asked it; outside
  // it, any live question, since the message's role is not picked there.
  bool may_answer = false;
  bool held = true;
};

enum class TurnVerdict {
  Start,    // start the run now
  Wait,     // a new message joins the list; the oldest keeps its place
  Answer,   // the message is the answer of the question the run waits on: nothing starts
  Busy,     // refused: the thread's turn is taken by a run or a waiting message
  Gone,     // refused for good: the thread is closed
  Idle,     // nothing waits: no turn to give
  AskHeld,  // a look from outside the hold cannot tell: take the hold and ask again
};

// The turn rules, whole: a closed thread starts nothing; a message to a
// run that waits on its role's question answers it; a new message never
// overtakes one that waits; a post that sees a run going, with no
// question it may answer, waits without taking the hold; the oldest
// waiting message goes once no run goes; an answer needs the thread to
// itself; a hand-off belongs to the run that goes and starts beside it.
TurnVerdict decide_turn(const TurnFacts& facts);

class ThreadTurns {
 public:
  // How much one thread may have waiting: a list one person can fill is
  // bounded by count and by bytes.
  static constexpr std::int64_t kMaxWaiting = 20;
  static constexpr std::int64_t kMaxWaitingBytes = 16 << 20;

  struct Deps {
    // Null: nothing can wait; a message that would is refused.
    const repo::WaitingMessageRepository* waiting = nullptr;
    // Told after a thread's list changed, under its hold; may be empty.
    std::function<void(const Uuid& thread_id)> changed;
  };
  explicit ThreadTurns(Deps deps) : deps_(std::move(deps)) {}

  ThreadTurns(const ThreadTurns&) = delete;
  ThreadTurns& operator=(const ThreadTurns&) = delete;

  // One thread's turn, held: while it lives no other road of the thread
  // checks or starts anything. Move-only; let go when destroyed.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    const Uuid& thread_id() const { return id_; }
    bool closed() const { return closed_; }

    // The waiting list, through the hold only.
    // How many messages wait.
    Result<std::int64_t> count(const ContextPtr& ctx) const;
    // Adds `w` (its thread, id, author and text set) behind the others,
    // within the bounds; its place (1 = next). A full list fails with
    // repo::kWaitingFull and adds nothing.
    Result<std::int64_t> add(const ContextPtr& ctx, model::WaitingMessage& w) const;
    // The oldest waiting message, with its text.
    Result<std::optional<model::WaitingMessage>> oldest(const ContextPtr& ctx) const;
    // The list, oldest first; texts only `with_content`.
    Result<std::vector<model::WaitingMessage>> list(const ContextPtr& ctx, bool with_content) const;
    // Drops a message from the list (taken back, or past its bound); false
    // when it was not there.
    Result<bool> drop(const ContextPtr& ctx, const Uuid& id) const;
    // Drops a message from the list through `tx`, the transaction that
    // stores what it became (its run, or the note that nobody answers it);
    // false when it was not there.
    Result<bool> drop(db::Executor& tx, const ContextPtr& ctx, const Uuid& id) const;
    // Tells the list's watchers that it changed.
    void changed() const;

   private:
    friend class ThreadTurns;
    Hold(ThreadTurns& owner, const Uuid& id, bool closed, KeyLocks<Uuid>::Guard held)
        : owner_(&owner), id_(id), closed_(closed), held_(std::move(held)) {}
    ThreadTurns* owner_;
    Uuid id_;
    bool closed_;
    KeyLocks<Uuid>::Guard held_;
  };

  // Waits until no other road holds the thread, then holds it; fails with
  // the context's error when `ctx` ends first, as any wait of the caller's
  // does.
  [[nodiscard]] Result<Hold> hold(const ContextPtr& ctx, const Uuid& thread_id);
  // Whether the thread is closed, as a look from outside its hold sees it.
  bool closed(const Uuid& thread_id);
  // Closes the thread, once the road that holds it has let go: every later
  // hold sees it closed. Fails with the context's error, closing nothing,
  // when `ctx` ends first.
  Status close(const ContextPtr& ctx, const Uuid& thread_id);
  // Opens a closed thread again (its delete failed).
  void reopen(const Uuid& thread_id);

  // Adds `w` behind the thread's waiting messages, as Hold::add does, to a
  // thread seen busy without its hold: the bounds' check and the insert are
  // one statement, and the adds of a thread are written in the order they
  // queued, so a message never takes the place of one added before it. The
  // caller then takes the thread's hold and gives the turn to the oldest
  // message if the thread has freed meanwhile, so the message never waits
  // for a run that has gone. A post that waits so spends no time in the
  // queue for the hold behind the others' spawns. Before it queues, a
  // message takes its place within the bounds, counted with the adds that
  // go before it: one that cannot fit is refused at once (kWaitingFull).
  // The adds of one thread are written a batch at a time: the first queued
  // writes all those queued with it in one transaction, so posts at once
  // pay the store's cost of a write once, not each. A post whose deadline
  // passes while its add still waits (for the batch before it, the store's
  // writer or a lock) fails with repo::kWaitingBusy and nothing of it is
  // stored; one taken into a batch is answered by that batch, which ends by
  // the latest deadline among its posts.
  Result<std::int64_t> append(const ContextPtr& ctx, const Uuid& thread_id, model::WaitingMessage& w);

  // A thread's list as it is now, oldest first; texts only `with_content`
  // (else previews, as the store reads them). A read: no hold needed.
  Result<std::vector<model::WaitingMessage>> list(const ContextPtr& ctx, const Uuid& thread_id,
                                                  bool with_content) const;

  // The threads that have messages waiting.
  Result<std::vector<Uuid>> threads_waiting(const ContextPtr& ctx) const;

 private:
  friend class ThreadTurnsTestPeer;
  // One post's add, from its queue until it is answered; lives on the
  // post's own stack.
  struct QueuedAdd {
    model::WaitingMessage* message = nullptr;
    ContextPtr ctx;      // the post's: its deadline, and whether it still waits
    bool taken = false;  // in the batch written now: the batch answers it
    bool done = false;
    Result<std::int64_t> place = 0;
  };
  // Per thread, under mu_: the adds that hold a place within the bounds
  // (count and bytes) and have not ended, those among them that the batch
  // written now carries, and those queued for the next batch, in their
  // order of arrival.
  struct ThreadAdds {
    repo::WaitingMessageRepository::Bounds placed;
    repo::WaitingMessageRepository::Bounds writing;
    std::deque<QueuedAdd*> queue;
    bool batch_going = false;
  };

  // A message's place within its thread's bounds, taken before its add
  // queues and given back once the add has ended; false when it cannot
  // fit beside what is stored and the adds that go before it.
  Result<bool> take_place(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t bytes);
  // Queues `me` behind the thread's other adds and waits until a batch has
  // written it, or its context ends while it is still queued (nothing of it
  // written). The first queued, once no batch of the thread is written,
  // writes the batch itself.
  Result<std::int64_t> queue_add(const Uuid& thread_id, QueuedAdd& me);
  // Takes every queued add of the thread and writes them in one
  // transaction, `l` let go meanwhile; answers each, or queues again, first
  // and in order, those that still have time when the batch ran out of it.
  void write_batch(std::unique_lock<std::mutex>& l, const Uuid& thread_id, ThreadAdds& t);
  // `a` has ended: its place is given back.
  void leave(const Uuid& thread_id, ThreadAdds& t, const QueuedAdd& a);

  const Deps deps_;
  KeyLocks<Uuid> holds_;
  std::mutex mu_;
  std::condition_variable add_ended_;  // a batch ended, or a queued post's context did
  std::unordered_set<Uuid> closed_;
  std::unordered_map<Uuid, ThreadAdds> adds_;
};

}  // namespace orbana::agent
