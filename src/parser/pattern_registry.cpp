/*
 * Holds the mention patterns of all roles in memory, turns them into immutable snapshots and
 * answers mention lookups from the current one. A refresh replaces the inputs from the store,
 * while a change runs the caller's write and then edits the same inputs, so both end in
 * build_inputs() and install(). Two locks split the work: change_mu_ is held for a whole refresh
 * or change, mu_ just long enough to copy or swap the pointer and its tickets. Code that needs
 * both takes change_mu_ first. Lookups take one snapshot and work on it to the end, even if a
 * newer one is installed meanwhile.
 */
#include "parser/pattern_registry.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/console.h"
#include "model/record_bounds.h"

namespace orbana::parser {

namespace {

// With its keys lowered once: each build after takes them as they are.
RoleAddressing addressing(std::string id, std::string name, std::optional<std::vector<std::string>>&& patterns) {
  RoleAddressing out{std::move(id), std::move(name), patterns ? std::move(*patterns) : std::vector<std::string>{}, {}};
  // Reads out.patterns because the argument has been moved from by now; a missing list has become
  // an empty one, which gives no keys.
  out.keys = lowered_patterns(out.patterns);
  return out;
}

}  // namespace

Error too_many_mention_patterns() {
  return Error(ErrorKind::Invalid,
               "too many mention patterns: at most " + std::to_string(kMaxMentionPatterns) + " in all roles",
               &model::kOutOfBounds);
}

// Starting from an empty snapshot lets readers use the pointer without a null check. read_at_
// stays unset, so the first change or stale check reads the store.
PatternRegistry::PatternRegistry(const repo::AgentConfigRepository& repo, const Clock& clock)
    : repo_(repo), clock_(clock), snapshot_(MentionSnapshot::build({}, {})) {}

PatternRegistry::Change PatternRegistry::Change::put(const model::AgentRoleConfig& c) {
  Change out;
  out.address = addressing(c.id.to_string(), c.name, std::optional<std::vector<std::string>>(c.mention_patterns));
  out.is_system = c.is_system;
  out.role = c.role;
  return out;
}

// The name and patterns stay empty because apply() takes them from the row it already holds under
// this id.
PatternRegistry::Change PatternRegistry::Change::removal(std::string id) {
  Change out;
  out.address.id = std::move(id);
  out.removed = true;
  return out;
}

std::shared_ptr<const MentionSnapshot> PatternRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::shared_ptr<const MentionSnapshot> PatternRegistry::build_inputs() const {
  // The store lists a removed role only while its id is no role again.
  std::unordered_set<std::string_view> live;
  // The set holds views into the ids of roles_, which stay valid because change_mu_ keeps roles_
  // unchanged during the build.
  live.reserve(roles_.size());
  for (const auto& r : roles_) live.insert(r.id);
  // In the usual case no removed id is a role again, and the inputs go to the build without
  // copying the removed roles.
  if (std::none_of(removed_.begin(), removed_.end(), [&](const auto& r) { return live.contains(r.id); })) {
    return MentionSnapshot::build(roles_, removed_);
  }
  std::vector<RoleAddressing> shown;
  for (const auto& r : removed_) {
    if (!live.contains(r.id)) shown.push_back(r);
  }
  return MentionSnapshot::build(roles_, shown);
}

// Locals are destroyed in reverse order, so `old` has to be declared before the lock: if this was
// the last reference, the whole snapshot is freed after mu_ is released and readers do not wait
// for it.
void PatternRegistry::install(std::uint64_t ticket, std::shared_ptr<const MentionSnapshot> built, bool read) {
  std::shared_ptr<const MentionSnapshot> old;  // let go outside the lock
  std::lock_guard lock(mu_);
  ++builds_;
  // A rebuild after a change passes read as false and leaves read_at_ alone, so steady changes
  // cannot put off the periodic read of the store.
  if (read && ticket > read_) {
    read_ = ticket;
    read_at_ = clock_.mono_now();
  }
  if (ticket > installed_) {
    old = std::exchange(snapshot_, std::move(built));
    installed_ = ticket;
  }
}

Status PatternRegistry::refresh(const ContextPtr& ctx) {
  std::lock_guard hold(change_mu_);
  // change_all() calls refresh_held() directly, since it already holds change_mu_ and a std::mutex
  // cannot be locked twice by one thread.
  return refresh_held(ctx);
}

Status PatternRegistry::refresh_held(const ContextPtr& ctx) {
  const std::uint64_t ticket = ++tickets_;
  // With the keys the store sorts by, so that a change later puts its role
  // where the store would; without the prompts.
  auto configs = repo_.list_addresses(ctx);
  Result<std::vector<repo::RemovedAgentRole>> gone = configs ? repo_.list_removed(ctx)
                                                             : tl::unexpected(configs.error());
  // Both reads must succeed before any input is touched, so a failure leaves roles_, places_ and
  // removed_ matching each other. With a good read at ticket 3 and a failed one at 4, failed_ >
  // read_ makes the registry stale until a good read takes ticket 5 or later.
  if (!configs || !gone) {
    std::lock_guard lock(mu_);
    failed_ = std::max(failed_, ticket);
    return tl::unexpected(configs ? gone.error() : configs.error());
  }
  roles_.clear();
  places_.clear();
  roles_.reserve(configs->size());
  places_.reserve(configs->size());
  for (auto& c : *configs) {
    places_.push_back(Place{c.is_system, std::move(c.role)});
    roles_.push_back(addressing(c.id.to_string(), std::move(c.name), std::move(c.mention_patterns)));
  }
  removed_.clear();
  removed_.reserve(gone->size());
  for (auto& r : *gone) removed_.push_back(addressing(r.id.to_string(), std::move(r.name), std::move(r.mention_patterns)));
  // Readers keep the old snapshot while the new one is built.
  install(ticket, build_inputs(), true);
  return {};
}

bool PatternRegistry::stale() const {
  // The first test also guards the dereference of read_at_. An age of exactly kTtl still counts as
  // fresh.
  return !read_at_ || failed_ > read_ || clock_.mono_now() - *read_at_ > kTtl;
}

Status PatternRegistry::refresh_if_stale(const ContextPtr& ctx) {
  {
    // The inner scope releases mu_ before refresh(), which locks it again when it installs or
    // records a failure.
    std::lock_guard lock(mu_);
    if (!stale()) return {};
  }
  return refresh(ctx);
}

// Repeats in memory what the store's write did to its lists, so the next build needs no read.
// roles_ and places_ are parallel, and each insert or erase must hit both at the same index.
void PatternRegistry::apply(Change&& change) {
  const auto at = [&](std::string_view id) {
    return static_cast<std::size_t>(
        std::find_if(roles_.begin(), roles_.end(), [&](const auto& r) { return r.id == id; }) - roles_.begin());
  };
  // An unknown id gives roles_.size(), which is how a new role is told from a stored one.
  const std::size_t i = at(change.address.id);
  const bool found = i < roles_.size();
  if (change.removed) {
    // As the store: the id's older removal goes, the row as it was becomes
    // the newest removal, and only the newest kRemovedKept stay.
    std::erase_if(removed_, [&](const auto& r) { return r.id == change.address.id; });
    if (found) {
      // The row is moved out before it is erased, so the removed role keeps the name and patterns
      // it last had here.
      removed_.insert(removed_.begin(), std::move(roles_[i]));
      roles_.erase(roles_.begin() + static_cast<std::ptrdiff_t>(i));
      places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (removed_.size() > repo::AgentConfigRepository::kRemovedKept) {
      removed_.resize(repo::AgentConfigRepository::kRemovedKept);
    }
    return;
  }
  Place place{change.is_system, std::move(change.role)};
  // With the same sort key only the patterns can differ, so the row is replaced where it stands;
  // reinserting it would move it behind its equals.
  if (found && places_[i].is_system == place.is_system && places_[i].role == place.role &&
      roles_[i].name == change.address.name) {
    roles_[i] = std::move(change.address);  // its row keeps its place among equals
    return;
  }
  if (found) {
    roles_.erase(roles_.begin() + static_cast<std::ptrdiff_t>(i));
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // The store's order: system roles first, then by role, then by name, in
  // bytes; a row among equals goes after them, as a new row does.
  const auto before = [&](std::size_t k) {
    if (place.is_system != places_[k].is_system) return place.is_system;
    if (place.role != places_[k].role) return place.role < places_[k].role;
    return change.address.name < roles_[k].name;
  };
  std::size_t lo = 0;
  std::size_t hi = roles_.size();
  // Finds the first row that must come after the new one. For equal roles named a, b, b, c and a
  // new b: mid 2 is not after it, so lo becomes 3; mid 3 is, so hi becomes 3, and the row goes in
  // behind both b's.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  roles_.insert(roles_.begin() + static_cast<std::ptrdiff_t>(lo), std::move(change.address));
  places_.insert(places_.begin() + static_cast<std::ptrdiff_t>(lo), std::move(place));
}

Status PatternRegistry::change(const ContextPtr& ctx, const Change& change, const std::function<Status()>& write) {
  std::vector<Write> one;
  one.push_back(Write{change, write});
  auto done = change_all(ctx, std::move(one));
  if (!done) return tl::unexpected(done.error());
  // One write gives exactly one status, so front() exists whenever the batch was not refused as a
  // whole.
  return std::move(done->front());
}

Result<std::vector<Status>> PatternRegistry::change_all(const ContextPtr& ctx, std::vector<Write> writes) {
  // Held while the write callbacks run, so a callback must not call refresh() or a change function
  // of this registry, or it would lock the mutex again. Taking snapshot() there is fine.
  std::lock_guard hold(change_mu_);
  bool behind = false;
  {
    std::lock_guard lock(mu_);
    // Age alone does not force a read here, unlike in stale().
    behind = !read_at_ || failed_ > read_;
  }
  // The count is checked against the store as the last good read saw it,
  // with every change since.
  if (behind) {
    if (auto st = refresh_held(ctx); !st) return tl::unexpected(st.error());
  }
  // Pattern entries of the batch's roles as the store holds them now
  // (`stored`, keyed by views into `writes`, which stay put), and of all
  // roles.
  std::unordered_map<std::string_view, std::size_t> stored;
  stored.reserve(writes.size());
  // A role not yet stored keeps the 0 set here, and a repeated id keeps its single entry.
  for (const auto& w : writes) stored.emplace(w.change.address.id, 0);
  std::size_t stored_total = 0;
  for (const auto& r : roles_) {
    stored_total += r.patterns.size();
    if (auto at = stored.find(r.id); at != stored.end()) at->second = r.patterns.size();
  }
  const auto entries_after = [](const Change& c) { return c.removed ? std::size_t{0} : c.address.patterns.size(); };
  std::unordered_map<std::string_view, std::size_t> planned;
  std::unordered_set<std::string_view> adding;  // roles a change of the batch adds patterns to
  std::size_t planned_total = stored_total;
  // Plays the batch through without writing. A role with 5 patterns changed to 8 and then to 2
  // moves a total of 100 to 103 and then 97, and it counts as adding because one step grew.
  // Subtracting before adding keeps the unsigned total from wrapping.
  for (const auto& w : writes) {
    const std::string_view id = w.change.address.id;
    auto at = planned.find(id);
    if (at == planned.end()) at = planned.emplace(id, stored.at(id)).first;
    const std::size_t after = entries_after(w.change);
    if (after > at->second) adding.insert(id);
    planned_total = planned_total - at->second + after;
    at->second = after;
  }
  // Both conditions are needed: a store already over the bound can still be edited or shrunk, as
  // from 32,770 entries to 32,769.
  if (planned_total > stored_total && planned_total > kMaxMentionPatterns) {
    return tl::unexpected(too_many_mention_patterns());
  }

  // Grouping goes by role, not by single change, so a role's changes stay in order. If A grows, B
  // shrinks and A shrinks again, the order is 1, 0, 2.
  std::vector<std::size_t> order;
  order.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!adding.contains(writes[i].change.address.id)) order.push_back(i);
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (adding.contains(writes[i].change.address.id)) order.push_back(i);
  }
  std::vector<Status> done(writes.size());
  bool applied = false;
  const auto write_in_order = [&] {
    for (const std::size_t i : order) {
      const Change& c = writes[i].change;
      std::size_t& now = stored.at(c.address.id);
      const std::size_t after = entries_after(c);
      // Suppose the total is 32,760, B is to drop 10 entries and A to add 15. The plan ends at
      // 32,765 and passes, but if B's write fails, A would reach 32,775 and is refused here.
      if (after > now && stored_total - now + after > kMaxMentionPatterns) {
        done[i] = tl::unexpected(too_many_mention_patterns());
        continue;
      }
      done[i] = writes[i].write();
      if (!done[i]) continue;
      stored_total = stored_total - now + after;
      now = after;
      // Applies a copy, because `stored` and `adding` hold views into the ids inside `writes`.
      apply(Change(c));
      applied = true;
    }
  };
  // Whatever was written is in the snapshot, however the writes end.
  try {
    write_in_order();
  } catch (...) {
    // Writes that succeeded before the throw are already in the store and in the inputs, so they
    // are published before the exception goes on.
    if (applied) install(++tickets_, build_inputs(), false);
    throw;
  }
  if (applied) install(++tickets_, build_inputs(), false);
  return done;
}

Result<std::vector<PatternEntry>> PatternRegistry::get_patterns(const ContextPtr&) const {
  return snapshot()->entries();
}

namespace {

std::vector<std::string> allowed_ids(const AgentList& allowed) {
  std::vector<std::string> ids;
  ids.reserve(allowed.size());
  for (const auto& a : allowed) {
    // Null entries in the list are skipped.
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
  // The role numbers in Allowed belong to the snapshot that made them, so allow() and
  // entries_for() must use the same one.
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
  // Lists at most ten patterns in the debug text while count gets the full number: with 25 allowed
  // patterns the text says 25 and shows ten.
  const auto shown = snap->entries_for(allow, 10, &count);
  std::string debug = "[DEBUG] ParseForAgents: entries 数量=" + std::to_string(count) + "\n";
  for (const auto& e : shown) {
    debug += "[DEBUG]   pattern=" + e.pattern + ", agentIDs=" + list_text(e.agent_ids) + "\n";
  }
  print_line(debug);
  // Matches against all patterns of the allowed roles; the limit of ten applies to the debug text
  // alone.
  auto found = snap->parse_for(text, current_agent_id, allow);
  print_line("[DEBUG] ParseForAgents: 解析结果=" + list_text(found) + "\n");
  return found;
}

std::vector<RemovedRole> Parser::parse_removed(std::string_view text) const {
  return registry_.snapshot()->parse_removed(text);
}

}  // namespace orbana::parser
