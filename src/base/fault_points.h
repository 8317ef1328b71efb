#pragma once
// Named pauses that let the tests of the built server stop it at a moment
// a kill cannot be timed to hit: a point listed in the environment
// variable ORBANA_FAULT_POINTS (names separated by commas) holds the
// thread that reaches it until that thread's context ends. Unlisted
// points, and every point when the variable is unset, cost one lookup in
// an empty set.
//
//   FaultPoints faults = FaultPoints::from_environment();  // at start-up
//   faults.hold("run.start", run_ctx);  // returns at once unless listed
//
// With ORBANA_FAULT_GATES naming a folder, a point also lets its thread go
// once the file "<folder>/<point>" exists, and makes "<folder>/<point>.held"
// as it begins to hold: a test then orders the held thread against
// another road (a run's end) instead of only killing the server there.
//
// Immutable after construction; safe to share between threads.

#include <set>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orbana {

class FaultPoints {
 public:
  FaultPoints() = default;
  // The points named in `list` (comma-separated; empty names ignored);
  // with `gates`, the folder of the files that let a held point go.
  explicit FaultPoints(std::string_view list, std::string gates = {});

  static FaultPoints from_environment();

  bool armed(std::string_view point) const { return points_.contains(std::string(point)); }
  // Blocks until `ctx` is done, or the point's gate file exists, when
  // `point` is armed.
  void hold(std::string_view point, const ContextPtr& ctx) const;

 private:
  std::set<std::string> points_;
  std::string gates_;
};

}  // namespace orbana
