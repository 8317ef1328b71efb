#pragma once
// A record, on disk, of the process groups of children still running, so
// that a server killed outright (SIGKILL, a crash, the OOM killer) leaves
// enough behind for its next start to kill what it started.
//
// A child spawned with a ledger (ProcessSpec::ledger) gets one small file in
// the ledger's folder from its start until its Process reaps it: the group
// id, the leader's start time and the boot it ran in. A server that exits
// normally leaves no file. At the next start, kill_leftovers() kills every
// process still in a recorded group and removes the records.
//
// A process id can be reused once its process is gone, so a record alone is
// not enough to kill by: a process is killed only when it is in the recorded
// group, started no earlier than the recorded leader, in the same boot, and
// the group's id has not been taken by a new leader. The kill goes through a
// pidfd opened before the process is checked, so a process that ends and
// whose id is reused between the check and the signal is never hit.
//
// Thread safety: note() and the entries it gives may be used from any
// thread; kill_leftovers() is meant for start-up, before children run.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace orbana::platform {

class ChildLedger {
 public:
  // Records live in `dir`, which is created (0700) on first use.
  explicit ChildLedger(std::string dir);

  // Removes its record when destroyed.
  class Entry {
   public:
    explicit Entry(std::string path) : path_(std::move(path)) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    std::string path_;
  };

  // Records the group of `leader`, a child just started as the leader of
  // its own group.
  Result<std::unique_ptr<Entry>> note(pid_t leader) const;

  struct Sweep {
    std::size_t groups = 0;     // records read
    std::size_t processes = 0;  // processes killed
  };
  // Kills what is left of every recorded group and removes the records;
  // records it cannot read are removed too.
  Sweep kill_leftovers() const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// What /proc tells of a process; nullopt when it is gone or unreadable.
struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long start_time = 0;  // clock ticks since boot
};
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace orbana::platform
