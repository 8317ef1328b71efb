#pragma once
// The mention patterns of every agent role configuration, compiled into one
// shared snapshot that is rebuilt when the roles change and read by every
// post, and the parser facade that reads it.
//
//   PatternRegistry registry(repo);
//   registry.refresh(ctx);                          // at start-up
//   registry.change(ctx, PatternRegistry::Change::put(role),
//                   [&] { return repo.update(ctx, role); });
//   registry.change_all(ctx, std::move(writes));     // many roles, one rebuild
//   Parser(registry).parse(ctx, "@dev look", "");   // reads memory only
//
// Readers take the current snapshot (a shared pointer copied under a short
// lock) and never wait for a rebuild nor read the store: a rebuild
// compiles a new snapshot beside the old one, then swaps it in. Every road
// that changes a role's name or patterns (create, update, import, sync,
// removal) goes through change(), or change_all() for many roles at once,
// which keeps the bound of kMaxMentionPatterns and rebuilds before it
// returns, so the writer's next post sees its change. A change costs no read of the store: the registry
// keeps its snapshot's inputs (every role's address in the store's list
// order, and the removed roles) and applies the change to them. refresh()
// reads the store and replaces those inputs; refresh_if_stale() is for a
// background job: it brings in what reached the store some other way, and
// heals a rebuild that failed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/agent_role_config.h"
#include "parser/mention_snapshot.h"
#include "repo/agent_config_repository.h"

namespace orbana::parser {

using AgentList = std::vector<std::shared_ptr<const model::AgentRoleConfig>>;

// The refusal of a change past kMaxMentionPatterns (Invalid, code
// model::kOutOfBounds, as the records' own bounds).
Error too_many_mention_patterns();

class PatternRegistry {
 public:
  // How old the last read of the store may grow before refresh_if_stale()
  // reads it again (changes made here do not make it younger).
  static constexpr std::chrono::minutes kTtl{5};

  explicit PatternRegistry(const repo::AgentConfigRepository& repo, const Clock& clock = Clock::system());

  // The current snapshot, never null (empty before the first build).
  std::shared_ptr<const MentionSnapshot> snapshot() const;

  // Reads every role and the removed roles kept, makes them the inputs,
  // builds a snapshot and puts it in place; it waits for a change under
  // way. On failure the old snapshot and inputs stay, and the registry is
  // stale until a read succeeds.
  Status refresh(const ContextPtr& ctx);
  // refresh() when never read, when a read failed since the last one that
  // succeeded, or when the last good read is older than kTtl.
  Status refresh_if_stale(const ContextPtr& ctx);

  // One role as a change leaves it: its address, and where the store's
  // list puts it (system roles first, then by role, then by name); or its
  // removal.
  struct Change {
    RoleAddressing address;  // a removal needs only the id
    bool is_system = false;
    std::string role;
    bool removed = false;

    static Change put(const model::AgentRoleConfig& c);
    static Change removal(std::string id);
  };
  // Stores a change of one role through `write` and rebuilds from the
  // inputs kept in memory, with no read of the store. Changes go one at a
  // time, so the bound's check and the write are one step: a change that
  // adds patterns past kMaxMentionPatterns in all roles is refused
  // (too_many_mention_patterns()) and nothing is written. A change that
  // adds none is never refused. The write's error is returned as it is,
  // and then nothing changes here. A removal keeps the role as a removed
  // one, as the store does. A failed rebuild after a good write is not an
  // error of the change (the registry stays stale and the next refresh
  // heals it).
  Status change(const ContextPtr& ctx, const Change& change, const std::function<Status()>& write);

  // One change of a batch and the write that stores it.
  struct Write {
    Change change;
    std::function<Status()> write;
  };
  // change() for many roles, with one rebuild for all of them (a rebuild
  // costs every pattern stored, so a road that writes a hundred roles must
  // not pay a hundred). The bound is checked over the whole batch first: a
  // batch whose roles, once all written, hold more patterns than now and
  // more than kMaxMentionPatterns is refused as a whole
  // (too_many_mention_patterns()) and nothing is written. Otherwise every
  // write is tried, a failed one leaving its change out and the rest going
  // on; the roles whose changes add no patterns are written first, so that
  // each change that adds is checked once more, as change() checks it,
  // against the store as the writes before it left it, and a write that
  // failed cannot carry the store past the bound. Changes of one role keep
  // their order. Then the snapshot is rebuilt once from what was written,
  // so it holds what the store holds, also after a failure part way (and
  // when a write throws, before the exception goes on). Posts read the
  // snapshot before the batch until the rebuild swaps it. Returns each
  // write's status in the order given (a change refused on its own holds
  // the bound's refusal), or the refusal of the whole batch.
  Result<std::vector<Status>> change_all(const ContextPtr& ctx, std::vector<Write> writes);

  // Snapshots built so far.
  std::uint64_t builds() const { return builds_.load(); }

  // The removed roles' patterns that no role declares, each with their
  // ids, in pattern order.
  std::vector<PatternEntry> removed_patterns() const { return snapshot()->removed_patterns(); }
  std::optional<RemovedRole> removed_role(std::string_view id) const { return snapshot()->removed_role(id); }
  // Every pattern with all its ids, in pattern order.
  Result<std::vector<PatternEntry>> get_patterns(const ContextPtr& ctx) const;
  // Only the patterns an allowed agent declared, each with only the allowed
  // agents' ids. Prints its debug lines to standard output.
  Result<std::vector<PatternEntry>> get_patterns_for_agents(const ContextPtr& ctx, const AgentList& allowed) const;

 private:
  bool stale() const;                            // under mu_
  Status refresh_held(const ContextPtr& ctx);    // under change_mu_
  // Builds from roles_ and removed_ and puts the snapshot in place.
  // `read`: built from a read of the store.
  void install(std::uint64_t ticket, std::shared_ptr<const MentionSnapshot> built, bool read);
  void apply(Change&& change);                                  // under change_mu_
  std::shared_ptr<const MentionSnapshot> build_inputs() const;  // under change_mu_

  // Where a role stands in the store's list.
  struct Place {
    bool is_system = false;
    std::string role;
  };

  const repo::AgentConfigRepository& repo_;
  const Clock& clock_;
  std::mutex change_mu_;  // one change at a time: its check, write and rebuild
  // The snapshot's inputs, guarded by change_mu_: the roles in the store's
  // list order (places_ beside them), and the removed roles kept, newest
  // first, those whose id is a role again included (the store keeps and
  // counts them too, and the snapshot passes them over).
  std::vector<RoleAddressing> roles_;
  std::vector<Place> places_;
  std::vector<RoleAddressing> removed_;
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<std::uint64_t> builds_{0};
  mutable std::mutex mu_;  // guards the five below; held only to copy or swap
  std::shared_ptr<const MentionSnapshot> snapshot_;
  std::uint64_t installed_ = 0;  // ticket of the snapshot in place
  std::uint64_t failed_ = 0;     // ticket of the newest failed read of the store
  std::uint64_t read_ = 0;       // ticket of the newest good read of the store
  std::optional<Clock::MonoTime> read_at_;
};

// Mentions resolved against the registry's snapshot; reads memory only.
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
  // same rules; at most two.
  std::vector<RemovedRole> parse_removed(std::string_view text) const;

 private:
  PatternRegistry& registry_;
};

}  // namespace orbana::parser
