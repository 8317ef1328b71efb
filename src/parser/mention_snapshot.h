#pragma once
// One immutable picture of whom every line-start mention names: the
// patterns of every role, and of the removed roles kept, compiled once when
// the roles change and then read by any number of posts at once, without a
// lock and without the store.
//
//   auto snap = MentionSnapshot::build(roles, removed);  // when roles change
//   snap->parse("@Dev please look", "");                  // per post: {dev's id}
//
// Cost: a post is looked at only where a mention can stand (a line that
// begins, after spaces and tabs, with "@"), and such a line only as far as
// the longest pattern reaches: every prefix of that length is looked up by
// a hash of its bytes, so a line costs the same for ten patterns as for a
// hundred thousand. Building costs the patterns' bytes and sorts them once.
//
// The rules are parse_a2a_mentions' (mention_parser.h) over the registry's
// map: each lower-cased pattern stands for the roles that declared it, in
// the roles' order (a role that lists a pattern twice stands twice).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbana::parser {

// The most mention patterns all roles together declare (each entry of each
// role's list counts). Every road that adds patterns to a role refuses
// past it (PatternRegistry::change); it also caps the removed roles'
// patterns a snapshot keeps, newest first. At 128 bytes a pattern this is
// at most 4 MiB of pattern text for each of the two, so a snapshot stays a
// few MiB and its rebuild a few tens of milliseconds.
inline constexpr std::size_t kMaxMentionPatterns = 32'768;

struct PatternEntry {
  std::string pattern;                 // lower-case
  std::vector<std::string> agent_ids;  // configuration id texts
};

// A role that was removed (kept in the store, so after a restart too).
struct RemovedRole {
  std::string id;  // configuration id text
  std::string name;
};

// What a snapshot is built from: one role's address.
struct RoleAddressing {
  std::string id;  // configuration id text
  std::string name;
  std::vector<std::string> patterns;  // as written
  // The patterns lower-cased, one for each, when the caller keeps them
  // between builds (lowered_patterns()); empty: the build lowers them.
  std::vector<std::string> keys;
};

// The patterns lower-cased as a snapshot keys them, in their order.
std::vector<std::string> lowered_patterns(const std::vector<std::string>& patterns);

class MentionSnapshot {
 public:
  // The roles a parse is limited to (made by allow()).
  struct Allowed {
    std::vector<std::uint32_t> roles;  // sorted role numbers
    std::vector<std::string> ids;      // the id texts asked for, sorted, distinct
  };

  // `roles` in the list's order; `removed` newest first, of which only the
  // patterns no role declares address them, up to kMaxMentionPatterns.
  static std::shared_ptr<const MentionSnapshot> build(const std::vector<RoleAddressing>& roles,
                                                      const std::vector<RoleAddressing>& removed);

  // Pattern entries of all roles, and of one (0 for an unknown id): what
  // kMaxMentionPatterns bounds.
  std::size_t pattern_entries() const { return entries_total_; }
  std::size_t pattern_entries_of(std::string_view id) const;
  // Distinct lower-cased patterns of the roles.
  std::size_t pattern_count() const { return live_.size(); }

  // Every pattern with all its ids, in pattern order.
  std::vector<PatternEntry> entries() const;
  Allowed allow(std::span<const std::string> ids) const;
  // Only the patterns an allowed role declared, each with only the allowed
  // roles' ids, in pattern order; at most `limit` of them, and their number
  // in all into `count` when given. Costs the allowed roles' patterns.
  std::vector<PatternEntry> entries_for(const Allowed& allowed, std::size_t limit = SIZE_MAX,
                                        std::size_t* count = nullptr) const;

  // parse_a2a_mentions over every pattern.
  std::vector<std::string> parse(std::string_view text, std::string_view current_agent_id) const;
  // parse_a2a_mentions over entries_for(allowed).
  std::vector<std::string> parse_for(std::string_view text, std::string_view current_agent_id,
                                     const Allowed& allowed) const;
  // The removed roles the text addresses by patterns no role declares, at
  // most two, by the same rules.
  std::vector<RemovedRole> parse_removed(std::string_view text) const;
  std::optional<RemovedRole> removed_role(std::string_view id) const;
  // The removed roles' patterns no role declares, each with their ids.
  std::vector<PatternEntry> removed_patterns() const;

  // Lower-cased patterns, each standing for a list of role numbers, found
  // by the hash of a line's prefix.
  class Index {
   public:
    Index() = default;
    // (key, role number) pairs sorted by key, each key's roles in order.
    explicit Index(std::span<const std::pair<std::string_view, std::uint32_t>> sorted);
    std::size_t size() const { return key_start_.empty() ? 0 : key_start_.size() - 1; }
    std::size_t longest() const { return longest_; }
    std::string_view key(std::uint32_t k) const;
    std::span<const std::uint32_t> roles(std::uint32_t k) const;
    std::optional<std::uint32_t> find(std::string_view lowered) const;
    // Calls take(k) for each pattern k that a lower-cased line begins with
    // and whose match ends a mention, longest first, until take returns
    // true. `hashes` is scratch kept between calls.
    template <typename Take>
    void each_match(std::string_view line, std::vector<std::uint64_t>& hashes, Take&& take) const;

   private:
    std::optional<std::uint32_t> find_hashed(std::uint64_t hash, std::string_view key) const;

    std::string text_;                    // the keys, one after another
    std::vector<std::uint32_t> key_start_;   // size() + 1 offsets into text_
    std::vector<std::uint32_t> role_start_;  // size() + 1 offsets into roles_
    std::vector<std::uint32_t> roles_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash_;  // sorted
    std::vector<char> has_length_;  // whether some key has that many bytes
    std::size_t longest_ = 0;
  };

 private:
  // parse_a2a_mentions over `index`, where ids_of(k, out) puts into `out`
  // the role numbers key k stands for here (none: not a pattern here).
  template <typename IdsOf>
  std::vector<std::uint32_t> walk(const Index& index, std::string_view text, std::string_view current_agent_id,
                                  IdsOf&& ids_of) const;
  std::optional<std::uint32_t> role_of(std::string_view id) const;

  std::vector<std::string> ids_;    // role number -> id text: the roles, then the removed
  std::vector<std::string> names_;  // the same, their names
  std::size_t live_roles_ = 0;      // the first that many numbers are roles
  std::unordered_map<std::string_view, std::uint32_t> by_id_;  // the roles only; views into ids_
  std::vector<std::uint32_t> entries_of_;  // per role, its pattern entries
  std::size_t entries_total_ = 0;
  // Per role, its distinct patterns (keys of live_), sorted.
  std::vector<std::uint32_t> role_key_start_;
  std::vector<std::uint32_t> role_keys_;
  Index live_;
  Index removed_;
};

}  // namespace orbana::parser
