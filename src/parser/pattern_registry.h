#pragma once
// The mention patterns of every agent role configuration, kept in memory and
// reloaded lazily, and the parser facade that feeds them to the mention
// parser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/agent_role_config.h"
#include "repo/agent_config_repository.h"

namespace orbana::parser {

struct PatternEntry {
  std::string pattern;                 // lower-case
  std::vector<std::string> agent_ids;  // configuration id texts
};

using AgentList = std::vector<std::shared_ptr<const model::AgentRoleConfig>>;

// A role that was removed (kept in the store, so after a restart too).
struct RemovedRole {
  std::string id;  // configuration id text
  std::string name;
};

// Map from lower-cased pattern to the configurations that declared it, and
// the patterns of the roles removed (as the repository keeps them). Stale
// when older than the time to live or empty; a stale map is reloaded by the
// next read. Thread-safe.
class PatternRegistry {
 public:
  static constexpr std::chrono::minutes kTtl{5};

  explicit PatternRegistry(const repo::AgentConfigRepository& repo, const Clock& clock = Clock::system())
      : repo_(repo), clock_(clock) {}

  // Rebuilds the map and the removed roles from the database. On failure
  // the old ones stay.
  Status refresh(const ContextPtr& ctx);
  // Marks the map stale, so the next read reloads it; for a change of a
  // role's patterns, or a role's removal. A refresh that read the database
  // before this call leaves the map stale too.
  void invalidate();
  // The patterns of removed roles that no role in the map declares, each
  // with the removed roles' ids, in pattern order: a line addressed to a
  // removed role is told from one that never named a role.
  std::vector<PatternEntry> removed_patterns() const;
  // The removed role of that id, if it is kept.
  std::optional<RemovedRole> removed_role(std::string_view id) const;
  // Every pattern with all its ids, in pattern order.
  Result<std::vector<PatternEntry>> get_patterns(const ContextPtr& ctx);
  // Only the patterns an allowed agent declared, each with only the allowed
  // agents' ids. Prints its debug lines to standard output.
  Result<std::vector<PatternEntry>> get_patterns_for_agents(const ContextPtr& ctx, const AgentList& allowed);

 private:
  using PatternMap = std::map<std::string, std::vector<std::string>, std::less<>>;

  Status refresh_if_stale(const ContextPtr& ctx);

  const repo::AgentConfigRepository& repo_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;  // guards the four below
  PatternMap patterns_;
  std::optional<Clock::MonoTime> last_refresh_;
  std::uint64_t generation_ = 0;  // counts invalidate() calls
  struct Removed {
    RemovedRole role;
    std::vector<std::string> patterns;  // lower-case
  };
  std::vector<Removed> removed_;  // newest first
};

// Mentions resolved against the registry's patterns.
class Parser {
 public:
  explicit Parser(PatternRegistry& registry) : registry_(registry) {}

  // At most two distinct configuration id texts, in line order.
  Result<std::vector<std::string>> parse(const ContextPtr& ctx, std::string_view text,
                                         std::string_view current_agent_id);
  // As parse, with only the patterns and ids of `allowed`. Prints its debug
  // lines to standard output.
  Result<std::vector<std::string>> parse_for_agents(const ContextPtr& ctx, std::string_view text,
                                                    std::string_view current_agent_id, const AgentList& allowed);
  // The removed roles the text addresses at the start of a line, by the
  // same rules; at most two. Reads memory only: call it after a parse,
  // which brings the map up to date.
  std::vector<RemovedRole> parse_removed(std::string_view text) const;

 private:
  PatternRegistry& registry_;
};

}  // namespace orbana::parser
