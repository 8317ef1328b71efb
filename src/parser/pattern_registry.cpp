#include "parser/pattern_registry.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "base/console.h"
#include "parser/mention_parser.h"

namespace orbana::parser {

namespace {

std::vector<MentionPattern> to_mention_patterns(std::vector<PatternEntry>&& entries) {
  std::vector<MentionPattern> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(MentionPattern{std::move(e.pattern), {}, std::move(e.agent_ids)});
  return out;
}

}  // namespace

Status PatternRegistry::refresh(const ContextPtr& ctx) {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
  }
  // The database is read outside the lock; readers keep the old map meanwhile.
  auto configs = repo_.list_addresses(ctx);
  if (!configs) return tl::unexpected(configs.error());
  auto gone = repo_.list_removed(ctx);
  if (!gone) return tl::unexpected(gone.error());
  PatternMap fresh;
  for (const auto& c : *configs) {
    if (!c.mention_patterns) continue;
    const std::string id = c.id.to_string();
    for (const auto& p : *c.mention_patterns) fresh[to_lower(p)].push_back(id);
  }
  std::vector<Removed> removed;
  removed.reserve(gone->size());
  for (auto& r : *gone) {
    Removed& kept = removed.emplace_back(Removed{{r.id.to_string(), std::move(r.name)}, {}});
    if (r.mention_patterns) {
      for (const auto& p : *r.mention_patterns) kept.patterns.push_back(to_lower(p));
    }
  }
  std::unique_lock lock(mu_);
  patterns_ = std::move(fresh);
  removed_ = std::move(removed);
  // Invalidated during the read: the map may miss that change.
  if (generation == generation_) last_refresh_ = clock_.mono_now();
  return {};
}

void PatternRegistry::invalidate() {
  std::unique_lock lock(mu_);
  ++generation_;
  last_refresh_.reset();
}

std::vector<PatternEntry> PatternRegistry::removed_patterns() const {
  PatternMap by_pattern;
  std::shared_lock lock(mu_);
  for (const auto& r : removed_) {
    for (const auto& p : r.patterns) {
      if (!patterns_.contains(p)) by_pattern[p].push_back(r.role.id);
    }
  }
  std::vector<PatternEntry> out;
  out.reserve(by_pattern.size());
  for (auto& [pattern, ids] : by_pattern) out.push_back(PatternEntry{pattern, std::move(ids)});
  return out;
}

std::optional<RemovedRole> PatternRegistry::removed_role(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : removed_) {
    if (r.role.id == id) return r.role;
  }
  return std::nullopt;
}

Status PatternRegistry::refresh_if_stale(const ContextPtr& ctx) {
  {
    std::shared_lock lock(mu_);
    const bool stale = patterns_.empty() || !last_refresh_ || clock_.mono_now() - *last_refresh_ > kTtl;
    if (!stale) return {};
  }
  return refresh(ctx);
}

Result<std::vector<PatternEntry>> PatternRegistry::get_patterns(const ContextPtr& ctx) {
  if (auto s = refresh_if_stale(ctx); !s) return tl::unexpected(s.error());
  std::shared_lock lock(mu_);
  std::vector<PatternEntry> out;
  out.reserve(patterns_.size());
  for (const auto& [pattern, ids] : patterns_) out.push_back(PatternEntry{pattern, ids});
  return out;
}

Result<std::vector<PatternEntry>> PatternRegistry::get_patterns_for_agents(const ContextPtr& ctx,
                                                                           const AgentList& allowed) {
  if (auto s = refresh_if_stale(ctx); !s) return tl::unexpected(s.error());
  std::shared_lock lock(mu_);
  print_line("[DEBUG] GetPatternsForAgents: 全局 patterns 数量=" + std::to_string(patterns_.size()) + "\n");

  std::set<std::string, std::less<>> allowed_ids;
  for (const auto& a : allowed) {
    if (a) allowed_ids.insert(a->id.to_string());
  }
  std::vector<std::string> short_ids;
  short_ids.reserve(allowed_ids.size());
  for (const auto& id : allowed_ids) short_ids.push_back(id.substr(0, 8));
  print_line("[DEBUG] GetPatternsForAgents: allowedIDs=" + list_text(short_ids) + "\n");

  std::vector<PatternEntry> out;
  for (const auto& [pattern, ids] : patterns_) {
    PatternEntry e{pattern, {}};
    for (const auto& id : ids) {
      if (allowed_ids.contains(id)) e.agent_ids.push_back(id);
    }
    if (!e.agent_ids.empty()) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::string>> Parser::parse(const ContextPtr& ctx, std::string_view text,
                                               std::string_view current_agent_id) {
  auto entries = registry_.get_patterns(ctx);
  if (!entries) return tl::unexpected(entries.error());
  auto patterns = to_mention_patterns(std::move(*entries));
  return parse_a2a_mentions(text, current_agent_id, patterns);
}

Result<std::vector<std::string>> Parser::parse_for_agents(const ContextPtr& ctx, std::string_view text,
                                                          std::string_view current_agent_id,
                                                          const AgentList& allowed) {
  auto entries = registry_.get_patterns_for_agents(ctx, allowed);
  if (!entries) return tl::unexpected(entries.error());
  std::string debug = "[DEBUG] ParseForAgents: entries 数量=" + std::to_string(entries->size()) + "\n";
  for (std::size_t i = 0; i < entries->size() && i < 10; ++i) {
    const auto& e = (*entries)[i];
    debug += "[DEBUG]   pattern=" + e.pattern + ", agentIDs=" + list_text(e.agent_ids) + "\n";
  }
  print_line(debug);
  auto patterns = to_mention_patterns(std::move(*entries));
  auto ids = parse_a2a_mentions(text, current_agent_id, patterns);
  print_line("[DEBUG] ParseForAgents: 解析结果=" + list_text(ids) + "\n");
  return ids;
}

std::vector<RemovedRole> Parser::parse_removed(std::string_view text) const {
  auto patterns = to_mention_patterns(registry_.removed_patterns());
  std::vector<RemovedRole> out;
  for (const auto& id : parse_a2a_mentions(text, "", patterns)) {
    if (auto role = registry_.removed_role(id)) out.push_back(std::move(*role));
  }
  return out;
}

}  // namespace orbana::parser
