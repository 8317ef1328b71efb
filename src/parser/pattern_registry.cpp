#include "parser/pattern_registry.h"

#include <utility>

#include "base/console.h"
#include "model/record_bounds.h"

namespace orbana::parser {

namespace {

RoleAddressing addressing(std::string id, std::string name, std::optional<std::vector<std::string>>&& patterns) {
  return RoleAddressing{std::move(id), std::move(name),
                        patterns ? std::move(*patterns) : std::vector<std::string>{}};
}

}  // namespace

Error too_many_mention_patterns() {
  return Error(ErrorKind::Invalid,
               "too many mention patterns: at most " + std::to_string(kMaxMentionPatterns) + " in all roles",
               &model::kOutOfBounds);
}

PatternRegistry::PatternRegistry(const repo::AgentConfigRepository& repo, const Clock& clock)
    : repo_(repo), clock_(clock), snapshot_(MentionSnapshot::build({}, {})) {}

std::shared_ptr<const MentionSnapshot> PatternRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

Status PatternRegistry::refresh(const ContextPtr& ctx) {
  const std::uint64_t ticket = ++tickets_;
  // The store is read and the snapshot built outside the lock; readers keep
  // the old one meanwhile.
  auto built = [&]() -> Result<std::shared_ptr<const MentionSnapshot>> {
    auto configs = repo_.list_addresses(ctx);
    if (!configs) return tl::unexpected(configs.error());
    auto gone = repo_.list_removed(ctx);
    if (!gone) return tl::unexpected(gone.error());
    std::vector<RoleAddressing> roles;
    roles.reserve(configs->size());
    for (auto& c : *configs) roles.push_back(addressing(c.id.to_string(), std::move(c.name), std::move(c.mention_patterns)));
    std::vector<RoleAddressing> removed;
    removed.reserve(gone->size());
    for (auto& r : *gone) removed.push_back(addressing(r.id.to_string(), std::move(r.name), std::move(r.mention_patterns)));
    return MentionSnapshot::build(roles, removed);
  }();
  std::shared_ptr<const MentionSnapshot> old;  // let go outside the lock
  std::lock_guard lock(mu_);
  if (!built) {
    failed_ = std::max(failed_, ticket);
    return tl::unexpected(built.error());
  }
  ++builds_;
  if (ticket > installed_) {
    old = std::exchange(snapshot_, std::move(*built));
    installed_ = ticket;
    built_at_ = clock_.mono_now();
  }
  return {};
}

bool PatternRegistry::stale() const {
  return !built_at_ || failed_ > installed_ || clock_.mono_now() - *built_at_ > kTtl;
}

Status PatternRegistry::refresh_if_stale(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!stale()) return {};
  }
  return refresh(ctx);
}

Status PatternRegistry::change(const ContextPtr& ctx, const Change& change, const std::function<Status()>& write) {
  std::lock_guard hold(change_mu_);
  bool behind = false;
  {
    std::lock_guard lock(mu_);
    behind = !built_at_ || failed_ > installed_;
  }
  // The count is checked against the store as the last good rebuild saw it.
  if (behind) {
    if (auto st = refresh(ctx); !st) return st;
  }
  const auto snap = snapshot();
  const std::size_t before = snap->pattern_entries_of(change.role_id);
  if (change.patterns > before && snap->pattern_entries() - before + change.patterns > kMaxMentionPatterns) {
    return tl::unexpected(too_many_mention_patterns());
  }
  if (auto st = write(); !st) return st;
  (void)refresh(ctx);
  return {};
}

Result<std::vector<PatternEntry>> PatternRegistry::get_patterns(const ContextPtr&) const {
  return snapshot()->entries();
}

namespace {

std::vector<std::string> allowed_ids(const AgentList& allowed) {
  std::vector<std::string> ids;
  ids.reserve(allowed.size());
  for (const auto& a : allowed) {
    if (a) ids.push_back(a->id.to_string());
  }
  return ids;
}

// The first debug lines of a limited read: the number of patterns in all
// and the allowed ids' first eight characters.
void print_allowed(const MentionSnapshot& snap, const MentionSnapshot::Allowed& allowed) {
  std::vector<std::string> short_ids;
  short_ids.reserve(allowed.ids.size());
  for (const auto& id : allowed.ids) short_ids.push_back(id.substr(0, 8));
  print_line("[DEBUG] GetPatternsForAgents: 全局 patterns 数量=" + std::to_string(snap.pattern_count()) + "\n" +
             "[DEBUG] GetPatternsForAgents: allowedIDs=" + list_text(short_ids) + "\n");
}

}  // namespace

Result<std::vector<PatternEntry>> PatternRegistry::get_patterns_for_agents(const ContextPtr&,
                                                                           const AgentList& allowed) const {
  const auto snap = snapshot();
  const auto ids = allowed_ids(allowed);
  const auto allow = snap->allow(ids);
  print_allowed(*snap, allow);
  return snap->entries_for(allow);
}

Result<std::vector<std::string>> Parser::parse(const ContextPtr&, std::string_view text,
                                               std::string_view current_agent_id) {
  return registry_.snapshot()->parse(text, current_agent_id);
}

Result<std::vector<std::string>> Parser::parse_for_agents(const ContextPtr&, std::string_view text,
                                                          std::string_view current_agent_id,
                                                          const AgentList& allowed) {
  const auto snap = registry_.snapshot();
  const auto ids = allowed_ids(allowed);
  const auto allow = snap->allow(ids);
  print_allowed(*snap, allow);
  std::size_t count = 0;
  const auto shown = snap->entries_for(allow, 10, &count);
  std::string debug = "[DEBUG] ParseForAgents: entries 数量=" + std::to_string(count) + "\n";
  for (const auto& e : shown) {
    debug += "[DEBUG]   pattern=" + e.pattern + ", agentIDs=" + list_text(e.agent_ids) + "\n";
  }
  print_line(debug);
  auto found = snap->parse_for(text, current_agent_id, allow);
  print_line("[DEBUG] ParseForAgents: 解析结果=" + list_text(found) + "\n");
  return found;
}

std::vector<RemovedRole> Parser::parse_removed(std::string_view text) const {
  return registry_.snapshot()->parse_removed(text);
}

}  // namespace orbana::parser
