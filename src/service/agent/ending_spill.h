#pragma once
// Run endings the store still refused when the server stopped, kept on
// disk until the next start stores them, so a reply the person watched
// stream is not lost to a stop during a store fault.
//
//   EndingSpill spill("/data/run/endings");
//   spill.keep(ending, /*over_swept=*/true);   // at stop, after the last try
//   spill.apply(writer, ctx, logger);          // at start-up, before repair
//
// One file per ending, "<invocation id>.json", in the spill folder. A file
// is written whole to a temporary name in the same folder, synced, renamed
// to its final name and the folder synced: a file with the final name is
// always complete, and a temporary one a kill left is removed at the next
// start (remove_partial). Its content is a head, one line of JSON:
//   {"version": 2, "overSwept": bool, "invocation": {...},
//    "reply": {...} or null, "blocks": [...]}
// with the invocation's stored fields, the reply message's fields and the
// block rows, times as Unix nanoseconds; then, after the line feed, the
// long texts (64 KiB and more) as raw bytes, each written once and named
// in the head by {"at": offset, "bytes": length} in place of its string,
// so a reply of many megabytes is neither escaped nor parsed, and held
// once in the file however many fields repeat it. Files of version 1 (all
// texts in the head) still read. An ending is applied as it would
// have been stored (one conditional transaction), so a file applied twice,
// or one whose run was repaired meanwhile, writes nothing the second time.
// Applied and refused files are removed; a file the store still refuses
// stays for the next try. A file is checked against the run it names
// before it is applied: its name is its run's id, its status a final one,
// its run, reply and blocks belong to the stored run's thread and to that
// run; one that does not match, like an unreadable one, is renamed
// "*.unreadable" and never applied. Only regular files are read (never through a link, never a
// FIFO or a device), up to kMaxFileBytes: anything else is set aside too.
//
// A test names the point "ending.keep" in ORBANA_FAULT_POINTS to hold the
// writing thread once the head is in the temporary file and the rest is
// not: a kill there leaves the partial file remove_partial is for.
//
// Holds only its folder name and the fault points: safe from any number of
// threads; each file is written by the one thread that ends its run.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fault_points.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/content_block.h"
#include "model/invocation.h"
#include "model/message.h"
#include "repo/invocation_repository.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

// One run's ending as stored: `inv` carries its final status, time, output
// and figures; `reply` is the agent message stored with it.
struct StoredEnding {
  model::AgentInvocation inv;
  std::optional<model::Message> reply;
  std::vector<model::InvocationContentBlock> blocks;
};

class EndingSpill {
 public:
  // The largest kept file read back.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

  // `faults` may be null (no test pauses); it must outlive the spill.
  explicit EndingSpill(std::string folder, const FaultPoints* faults = nullptr)
      : folder_(std::move(folder)), faults_(faults) {}

  const std::string& folder() const { return folder_; }

  // Writes `e` durably. `over_swept`: it may replace a "failed" the sweep
  // stored.
  Status keep(const StoredEnding& e, bool over_swept) const;

  // The names of the kept files, in order.
  std::vector<std::string> files() const;
  // Removes what a stop killed while it kept an ending left: the
  // temporary files no ending names. Call it at the start only, before
  // anything keeps an ending; how many it removed.
  std::size_t remove_partial(log::Logger& logger) const;

  // What became of one kept file.
  struct Applied {
    enum class Outcome {
      Stored,           // written; `ending` holds it (the reply with its id and time)
      NoLongerApplies,  // its run had ended meanwhile: removed, nothing written
      SetAside,         // unreadable or not its run's: renamed, never applied
      Refused,          // the store refused it: it stays; `error` says why
    };
    Outcome outcome = Outcome::SetAside;
    std::optional<StoredEnding> ending{};
    Error error{ErrorKind::Internal, ""};
  };
  // A kept file read back, not yet stored.
  struct Kept {
    StoredEnding ending;
    bool over_swept = false;
  };
  // Reads and decodes the kept file `name`, with no store in reach: a
  // large ending takes its time here, never out of a store call's limit.
  // None when it cannot be read (then it is set aside).
  std::optional<Kept> read(const std::string& name, log::Logger& logger) const;
  // Stores `kept`, read from the file `name`, when it matches its run in
  // `runs`; the file is removed once done with. On Stored, `kept`'s ending
  // has moved into the outcome; otherwise it is left for another try.
  Applied store(const std::string& name, Kept& kept, const InvocationWriter& writer,
                const repo::AgentInvocationRepository& runs, const ContextPtr& ctx, log::Logger& logger) const;
  // read() and store() in one.
  Applied apply_one(const std::string& name, const InvocationWriter& writer,
                    const repo::AgentInvocationRepository& runs, const ContextPtr& ctx, log::Logger& logger) const;
  // The run a kept file is named for; none for a name that is no run id.
  static std::optional<Uuid> run_of(std::string_view name);
  // Sets the kept file `name` aside for good ("*.refused"): the store would
  // not take it within its bound. It stays on disk for a person to read.
  void give_up(const std::string& name, log::Logger& logger, const Error& last) const;

  // apply_one over every kept file; returns how many were stored, or the
  // store's last error when it refused one (that file stays; the others
  // are done with). `stored` is called with each ending stored.
  Result<int> apply(const InvocationWriter& writer, const repo::AgentInvocationRepository& runs,
                    const ContextPtr& ctx, log::Logger& logger,
                    const std::function<void(const StoredEnding&)>& stored = nullptr) const;

 private:
  std::string folder_;
  const FaultPoints* faults_;
};

}  // namespace orbana::agent
