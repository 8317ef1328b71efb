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
// always complete. Its content is one JSON object:
//   {"version": 1, "overSwept": bool, "invocation": {...},
//    "reply": {...} or null, "blocks": [...]}
// with the invocation's stored fields, the reply message's fields and the
// block rows, times as Unix nanoseconds. An ending is applied as it would
// have been stored (one conditional transaction), so a file applied twice,
// or one whose run was repaired meanwhile, writes nothing the second time.
// Applied and refused files are removed; a file the store still refuses
// stays for the next try. A file is checked against the run it names
// before it is applied: its name is its run's id, its status a final one,
// and its run, reply and blocks belong to the stored run's thread and to
// that run; one that does not match, like an unreadable one, is renamed
// "*.unreadable" and never applied.
//
// Holds only its folder name: safe from any number of threads; each file
// is written by the one thread that ends its run.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
  explicit EndingSpill(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }

  // Writes `e` durably. `over_swept`: it may replace a "failed" the sweep
  // stored.
  Status keep(const StoredEnding& e, bool over_swept) const;

  // Stores every kept ending that matches its run in `runs`; returns how
  // many were stored, or the store's last error when it refused a file
  // (that file stays; the others are done with). `stored` is called with
  // each ending stored.
  Result<int> apply(const InvocationWriter& writer, const repo::AgentInvocationRepository& runs,
                    const ContextPtr& ctx, log::Logger& logger,
                    const std::function<void(const StoredEnding&)>& stored = nullptr) const;

 private:
  std::string folder_;
};

}  // namespace orbana::agent
