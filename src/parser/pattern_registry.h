#pragma once
// The mention patterns of every agent role configuration, kept in memory and
// reloaded lazily, and the parser facade that feeds them to the mention
// parser.

#include <chrono>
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

// Map from lower-cased pattern to the configurations that declared it. Stale
// when older than the time to live or empty; a stale map is reloaded by the
// next read. Thread-safe.
class PatternRegistry {
 public:
  static constexpr std::chrono::minutes kTtl{5};

  explicit PatternRegistry(const repo::AgentConfigRepository& repo, const Clock& clock = Clock::system())
      : repo_(repo), clock_(clock) {}

  // Rebuilds the map from the database. On failure the old map stays.
  Status refresh(const ContextPtr& ctx);
  // Marks the map stale, so the next read reloads it; for a change of a
  // role's patterns. A refresh that read the database before this call
  // leaves the map stale too.
  void invalidate();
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
  mutable std::shared_mutex mu_;  // guards the three below
  PatternMap patterns_;
  std::optional<Clock::MonoTime> last_refresh_;
  std::uint64_t generation_ = 0;  // counts invalidate() calls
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

 private:
  PatternRegistry& registry_;
};

}  // namespace orbana::parser
