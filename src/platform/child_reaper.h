#pragma once
// Children nobody watches any more that must still be reaped: the detached
// children (detached.h) whose handles were dropped while they ran. Each
// adopted child has a thread, owned here, that waits on its pidfd and reaps
// it when it exits, so none is left a zombie while the program runs.
//
//   ChildReaper reaper;                        // outlives every handle it backs
//   auto p = spawn_detached(launch, reaper);
//   p = {};                                    // running: the reaper waits for it
//
// Destroying the reaper stops the waiting at once and joins its threads;
// children still running are then neither signalled nor reaped (a program
// that exits leaves them to init). Keep it for as long as the program runs.
// Thread-safe.

#include <sys/types.h>

#include "base/owned_threads.h"
#include "platform/pipe.h"

namespace orbana::platform {

class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Reaps `pid`, a child of ours, once `pidfd` (its pidfd, taken here)
  // reports its exit. Without a waker (no descriptor was left when the
  // reaper was made) the child is not watched.
  void adopt(pid_t pid, UniqueFd pidfd);

 private:
  Waker stop_;
  // After `stop_`: joined while the waker is still there.
  OwnedThreads threads_;
};

}  // namespace orbana::platform
