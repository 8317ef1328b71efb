#pragma once
// The lane of each thread: the one road that gives the thread's turn to its
// oldest waiting message, whoever asks for it (a run's end, a post that
// finds the thread free with messages waiting, the start after the
// repair), and that tries the turn again while the store refuses it.
//
//   TurnLanes lanes({.taker = &dispatch, .timer = &timers, .clock = &clock, .bound = 10min,
//                    .attempt = one_try, .logger = &log});
//   lanes.give_turn(thread_id);  // returns at once; the road runs on the lanes' workers
//   ...
//   lanes.stop();                // no road starts after this; the ones going are joined
//
// A thread has at most one road at a time. A road is queued for one of
// the lanes' few workers, takes one turn after another (TurnTaker) until
// the thread is busy or nothing waits, and ends. Asked again while it
// runs, it takes one more turn before it ends; asked while it is queued
// or pauses, nothing more happens: the road it has will look. A turn the
// store refuses is tried again after a pause that grows (200 ms, twice as
// long each time, 5 s at most) on the timer, never on a worker that
// sleeps; no thread of the OS is started per road or per post.
//
// The bound is each message's own: the road keeps which message was first
// when the store refused its turn, and since when. That message is
// answered with the note that nobody answers it (TurnTaker::give_up) only
// once the store has refused its turn for the whole bound; the message
// after it then gets the whole bound of its own, from its first refusal.
// A message that leaves the list meanwhile (taken back, or its run
// started) takes its clock with it. What the road knows lives only as long
// as the road: the next start begins every message's clock afresh, which
// only ever gives a message more time.
//
// Thread-safe. The taker, the timer and the clock must outlive the lanes;
// stop() (or the destructor) joins the workers before they go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"

namespace orbana::agent {

// What one road does with its thread: one turn, and the note for a message
// whose turn the store refused to the bound. UserDispatch is the one.
class TurnTaker {
 public:
  struct Turn {
    // The store's refusal; success when the turn went, or nothing was due.
    Status status;
    // The message whose turn it was, when the road got as far as reading it.
    std::optional<Uuid> first;
    // A run started: the next message may be due too (the road looks).
    bool started = false;
  };
  // Takes one turn of the thread under its hold, as decide_turn rules.
  virtual Turn take_turn(const ContextPtr& ctx, const Uuid& thread_id) = 0;
  // The message `first` is still the thread's oldest and its turn was
  // refused to the bound for `why`: it leaves the list with the note that
  // nobody answers it. Success also when it left meanwhile; the store's
  // error when it refused the note too (the message still waits).
  virtual Status give_up(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& first, const Error& why) = 0;

 protected:
  ~TurnTaker() = default;
};

class TurnLanes {
 public:
  // The workers the roads share: a few, since each try is short and
  // bounded, and the roads of a thousand threads wait their turn for them
  // rather than each taking a thread of the OS.
  static constexpr std::size_t kWorkers = 4;
  static constexpr std::chrono::milliseconds kFirstPause{200};
  static constexpr std::chrono::seconds kLongestPause{5};

  struct Deps {
    TurnTaker* taker = nullptr;      // required
    TimerService* timer = nullptr;   // required: the pauses
    Clock* clock = nullptr;          // required: the bound is measured on it
    // How long the store may refuse one message's turn before it is given up.
    std::chrono::nanoseconds bound{};
    // One try under a fresh context of its own (an ending's first try is
    // the model); the try's error as it is. Required.
    std::function<Status(const std::function<Status(const ContextPtr&)>& once)> attempt;
    log::Logger* logger = nullptr;   // required
  };
  explicit TurnLanes(Deps deps);
  // Calls stop().
  ~TurnLanes();

  TurnLanes(const TurnLanes&) = delete;
  TurnLanes& operator=(const TurnLanes&) = delete;

  // The thread may be free with messages waiting: its road looks, now or
  // once the road it has ends its try. Returns at once. Does nothing once
  // stopped (the next start gives the turn).
  void give_turn(const Uuid& thread_id);

  // No road starts or tries again after this; a try in progress ends
  // within its own bound (the attempt's) and is joined. Idempotent.
  void stop();

  // Threads with a road now (queued, trying or pausing), and of those the
  // ones that pause.
  std::size_t roads() const;
  std::size_t pausing() const;

 private:
  enum class State { Queued, Trying, Pausing };
  struct Lane {
    State state = State::Queued;
    bool again = false;  // asked while trying: one more turn before it ends
    std::chrono::nanoseconds pause{};
    // The message first when the store refused its turn, and since when.
    std::optional<Uuid> first;
    Clock::MonoTime first_since{};
    TimerHandle resume;
  };
  // One road's run on a worker: turns until the thread is busy, nothing
  // waits, or the store refuses (then a pause on the timer).
  void road(const Uuid& thread_id);
  // What the road does after a refused turn, under mu_ (released around
  // the give-up): false when it paused, true when the next turn may go now.
  bool refused(std::unique_lock<std::mutex>& l, const Uuid& thread_id, const TurnTaker::Turn& turn);
  void end_road(const Uuid& thread_id);  // under mu_
  bool queue(const Uuid& thread_id);     // under mu_

  Deps deps_;
  TaskPool workers_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<Uuid, Lane> lanes_;
};

}  // namespace orbana::agent
