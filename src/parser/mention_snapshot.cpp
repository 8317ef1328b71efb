/*
 * Compiles the mention patterns of live and removed roles into two hash indexes and answers from
 * them which roles the line-start mentions of a text address. build() numbers the roles, live ones
 * first, and ids_ and names_ are read by those numbers afterwards. The parse methods share walk(),
 * which goes through the text line by line and has Index::each_match() offer matching keys,
 * longest first, while a callback turns each key into role numbers. allow() turns a list of ids
 * into the sorted role numbers by which parse_for() and entries_for() filter.
 */
#include "parser/mention_snapshot.h"

#include <algorithm>

#include "parser/mention_parser.h"
#include "parser/mention_text.h"

namespace orbana::parser {

namespace {

// FNV-1a, 64 bits: the hash of each prefix of a line comes from the one
// before it by one step, so all prefixes of a line cost one pass.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// The cast keeps a byte from 0x80 up from being sign-extended where char is signed, which would
// flip the upper bits of the hash too. The product wraps modulo 2^64, as FNV needs.
std::uint64_t fnv_step(std::uint64_t h, char c) {
  return (h ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
}

// Must start and step exactly as each_match() does, or a stored key would never equal the hash of
// a line's prefix. The empty string hashes to kFnvOffset, which is also hashes[0] there, so an
// empty pattern can be found.
std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = kFnvOffset;
  for (const char c : s) h = fnv_step(h, c);
  return h;
}

// Pure ASCII is lowered here byte by byte; one byte from 0x80 up sends the whole pattern through
// to_lower(), since a code point's lower-case form may differ in length.
std::string lowered(std::string_view pattern) {
  const bool ascii = std::all_of(pattern.begin(), pattern.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return to_lower(pattern);
  std::string out(pattern);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// (lower-cased pattern, role number) pairs, the patterns viewing strings
// that outlive the build; sorted by pattern, each pattern's roles in the
// order given.
using Pairs = std::vector<std::pair<std::string_view, std::uint32_t>>;

// Stability matters: pairs come in role by role, and roles with the same pattern must stay in that
// order for roles(k) to list them so.
void sort_pairs(Pairs& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

// Gives one key per pattern, in the same order and with duplicates kept, so the result has the
// size that build() checks before it uses given keys.
std::vector<std::string> lowered_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(lowered(p));
  return out;
}

// ---- Index -------------------------------------------------------------------

MentionSnapshot::Index::Index(std::span<const std::pair<std::string_view, std::uint32_t>> sorted) {
  // Keys and roles lie in flat arrays, with key k between start k and start k + 1. The pairs
  // ("@dev", 0), ("@dev", 1), ("@qa", 2) give text_ "@dev@qa", key_start_ 0, 4, 7, roles_ 0, 1, 2
  // and role_start_ 0, 2, 3. Equal keys must be neighbours in the input, or one pattern would
  // become two keys.
  key_start_.push_back(0);
  role_start_.push_back(0);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string_view key = sorted[i].first;
    if (i == 0 || sorted[i - 1].first != key) {
      // A new key closes the role range of the one before it; the first key has none to close.
      if (i > 0) role_start_.push_back(static_cast<std::uint32_t>(roles_.size()));
      // key_start_ already holds the start of this key, so its size less one is the key's number.
      by_hash_.emplace_back(fnv(key), static_cast<std::uint32_t>(key_start_.size() - 1));
      longest_ = std::max(longest_, key.size());
      if (has_length_.size() <= key.size()) has_length_.resize(key.size() + 1, 0);
      has_length_[key.size()] = 1;
      text_ += key;
      key_start_.push_back(static_cast<std::uint32_t>(text_.size()));
    }
    roles_.push_back(sorted[i].second);
  }
  // The last key has no successor to close its role range. With no pairs there is no range, and
  // role_start_ keeps just its leading 0.
  if (!sorted.empty()) role_start_.push_back(static_cast<std::uint32_t>(roles_.size()));
  // find_hashed() searches by_hash_ by bisection, so it has to be in hash order; the key number
  // stored with each hash leads back to the text.
  std::sort(by_hash_.begin(), by_hash_.end());
}

std::string_view MentionSnapshot::Index::key(std::uint32_t k) const {
  return std::string_view(text_).substr(key_start_[k], key_start_[k + 1] - key_start_[k]);
}

std::span<const std::uint32_t> MentionSnapshot::Index::roles(std::uint32_t k) const {
  return std::span<const std::uint32_t>(roles_).subspan(role_start_[k], role_start_[k + 1] - role_start_[k]);
}

std::optional<std::uint32_t> MentionSnapshot::Index::find_hashed(std::uint64_t hash, std::string_view key) const {
  // Key number 0 is the lowest, so the search lands on the first entry with this hash. Comparing
  // the text of each entry that shares it keeps a collision from returning the wrong key.
  auto it = std::lower_bound(by_hash_.begin(), by_hash_.end(), std::pair<std::uint64_t, std::uint32_t>{hash, 0});
  for (; it != by_hash_.end() && it->first == hash; ++it) {
    if (this->key(it->second) == key) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> MentionSnapshot::Index::find(std::string_view lowered) const {
  return find_hashed(fnv(lowered), lowered);
}

// Offers `take` the keys that are prefixes of `line` and end there as a mention, longest first,
// until it returns true. `line` must already be lower-cased, as the keys are. `hashes` is scratch
// space, passed in so that one buffer serves many lines.
template <typename Take>
void MentionSnapshot::Index::each_match(std::string_view line, std::vector<std::uint64_t>& hashes,
                                        Take&& take) const {
  // Without keys has_length_ has no element, and the loop below would still read has_length_[0].
  if (size() == 0) return;
  const std::size_t reach = std::min(longest_, line.size());
  hashes.resize(reach + 1);
  hashes[0] = kFnvOffset;
  for (std::size_t i = 0; i < reach; ++i) hashes[i + 1] = fnv_step(hashes[i], line[i]);
  // Counts down through 0, so an empty key is tried last. The test comes before the decrement
  // because an unsigned n can't go below zero. For "@developer" with keys "@dev", "@qa" and
  // "@developer", lengths 10, 4 and 3 are the ones has_length_ lets through; the others cost no
  // lookup.
  for (std::size_t n = reach + 1; n-- > 0;) {
    if (!has_length_[n] || !ends_mention(line, n)) continue;
    const auto k = find_hashed(hashes[n], line.substr(0, n));
    if (k && take(*k)) return;
  }
}

// ---- building ----------------------------------------------------------------

std::shared_ptr<const MentionSnapshot> MentionSnapshot::build(const std::vector<RoleAddressing>& roles,
                                                             const std::vector<RoleAddressing>& removed) {
  std::shared_ptr<MentionSnapshot> s(new MentionSnapshot());
  s->ids_.reserve(roles.size() + removed.size());
  s->names_.reserve(roles.size() + removed.size());
  // The keys of roles given without them, lowered here; reserved first so
  // that views into them stay good.
  std::size_t to_lower = 0;
  for (const auto* list : {&roles, &removed}) {
    for (const auto& r : *list) {
      if (r.keys.size() != r.patterns.size()) to_lower += r.patterns.size();
    }
  }
  std::vector<std::string> own;
  own.reserve(to_lower);
  // Passes on a role's lower-cased patterns, using its own keys if their number fits. Only the
  // number is compared, so given keys must already be lower-cased the way lowered() does it.
  const auto keys_of = [&](const RoleAddressing& r, const auto& take) {
    if (r.keys.size() == r.patterns.size()) {
      for (const auto& k : r.keys) take(std::string_view(k));
      return;
    }
    for (const auto& p : r.patterns) take(std::string_view(own.emplace_back(lowered(p))));
  };

  Pairs pairs;
  std::size_t total = 0;
  for (const auto& r : roles) total += r.patterns.size();
  pairs.reserve(total);
  for (std::size_t r = 0; r < roles.size(); ++r) {
    s->ids_.push_back(roles[r].id);
    s->names_.push_back(roles[r].name);
    // Counts patterns as declared: "@dev" and "@Dev" of one role count as two here, though they
    // become one key.
    s->entries_of_.push_back(static_cast<std::uint32_t>(roles[r].patterns.size()));
    s->entries_total_ += roles[r].patterns.size();
    keys_of(roles[r], [&](std::string_view k) { pairs.emplace_back(k, static_cast<std::uint32_t>(r)); });
  }
  s->live_roles_ = roles.size();
  sort_pairs(pairs);
  s->live_ = Index(pairs);

  // Removed roles come after live_ is built, because a pattern that a live role holds is left out
  // for them. The cap counts pairs over all removed roles: one that reaches it midway keeps the
  // patterns already taken, and later roles get no number at all.
  Pairs gone_pairs;
  for (const auto& r : removed) {
    if (gone_pairs.size() >= kMaxMentionPatterns) break;
    // Numbers go on from the live roles, so a number below live_roles_ means a live role and the
    // rest are removed ones.
    const auto number = static_cast<std::uint32_t>(s->ids_.size());
    s->ids_.push_back(r.id);
    s->names_.push_back(r.name);
    keys_of(r, [&](std::string_view k) {
      if (gone_pairs.size() == kMaxMentionPatterns || s->live_.find(k)) return;
      gone_pairs.emplace_back(k, number);
    });
  }
  sort_pairs(gone_pairs);
  s->removed_ = Index(gone_pairs);

  // Per role, its distinct patterns by their place in the sorted list.
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> role_key;  // (role, key)
    role_key.reserve(pairs.size());
    // k rises at each change of pattern in the sorted pairs, just as the Index constructor numbers
    // its keys, so these numbers are valid for live_.key() and live_.roles().
    std::uint32_t k = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0 && pairs[i - 1].first != pairs[i].first) ++k;
      role_key.emplace_back(pairs[i].second, k);
    }
    std::sort(role_key.begin(), role_key.end());
    // A role that declared "@dev" and "@Dev" gave the same pair twice; one is kept.
    role_key.erase(std::unique(role_key.begin(), role_key.end()), role_key.end());
    s->role_key_start_.assign(roles.size() + 1, 0);
    s->role_keys_.reserve(role_key.size());
    for (const auto& [r, key] : role_key) {
      s->role_keys_.push_back(key);
      // Counting into slot r + 1 lets the running sum below turn counts into starts. Roles with 2
      // and 1 keys give 0, 2, 1 and then 0, 2, 3: role 0 owns places 0 and 1, role 1 owns place 2.
      ++s->role_key_start_[r + 1];
    }
    for (std::size_t r = 0; r < roles.size(); ++r) s->role_key_start_[r + 1] += s->role_key_start_[r];
  }
  // Only live roles go in, so role_of() finds no removed one and its result is a valid place in
  // entries_of_ and role_key_start_.
  for (std::size_t r = 0; r < s->live_roles_; ++r) s->by_id_.emplace(s->ids_[r], static_cast<std::uint32_t>(r));
  return s;
}

// ---- reading -----------------------------------------------------------------

std::optional<std::uint32_t> MentionSnapshot::role_of(std::string_view id) const {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::size_t MentionSnapshot::pattern_entries_of(std::string_view id) const {
  const auto r = role_of(id);
  return r ? entries_of_[*r] : 0;
}

std::vector<PatternEntry> MentionSnapshot::entries() const {
  std::vector<PatternEntry> out;
  out.reserve(live_.size());
  for (std::uint32_t k = 0; k < live_.size(); ++k) {
    PatternEntry& e = out.emplace_back(PatternEntry{std::string(live_.key(k)), {}});
    for (const auto r : live_.roles(k)) e.agent_ids.push_back(ids_[r]);
  }
  return out;
}

// Unknown ids and those of removed roles stay in `ids` but add no role number. The numbers hold
// for this snapshot only; in another they could mean other roles.
MentionSnapshot::Allowed MentionSnapshot::allow(std::span<const std::string> ids) const {
  Allowed a;
  a.ids.assign(ids.begin(), ids.end());
  std::sort(a.ids.begin(), a.ids.end());
  a.ids.erase(std::unique(a.ids.begin(), a.ids.end()), a.ids.end());
  for (const auto& id : a.ids) {
    if (const auto r = role_of(id)) a.roles.push_back(*r);
  }
  // Order of ids isn't order of role numbers, and the binary searches in parse_for() and
  // entries_for() need the latter.
  std::sort(a.roles.begin(), a.roles.end());
  return a;
}

std::vector<PatternEntry> MentionSnapshot::entries_for(const Allowed& allowed, std::size_t limit,
                                                       std::size_t* count) const {
  std::vector<std::uint32_t> keys;
  for (const auto r : allowed.roles) {
    keys.insert(keys.end(), role_keys_.begin() + role_key_start_[r], role_keys_.begin() + role_key_start_[r + 1]);
  }
  // Several allowed roles may share a key, so the union is made distinct. Key numbers follow the
  // sorted patterns, which puts the entries in pattern order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Taken before the limit applies: with two matching patterns and a limit of 1, the caller gets
  // one entry and a count of 2.
  if (count != nullptr) *count = keys.size();
  std::vector<PatternEntry> out;
  for (std::size_t i = 0; i < keys.size() && i < limit; ++i) {
    PatternEntry& e = out.emplace_back(PatternEntry{std::string(live_.key(keys[i])), {}});
    for (const auto r : live_.roles(keys[i])) {
      if (std::binary_search(allowed.roles.begin(), allowed.roles.end(), r)) e.agent_ids.push_back(ids_[r]);
    }
  }
  return out;
}

// Returns distinct role numbers in order of first mention, at most kMaxA2AMentionTargets. `ids_of`
// fills in the roles a key stands for in this parse; leaving them empty means the key is no
// pattern here.
template <typename IdsOf>
std::vector<std::uint32_t> MentionSnapshot::walk(const Index& index, std::string_view text,
                                                 std::string_view current_agent_id, IdsOf&& ids_of) const {
  std::vector<std::uint32_t> out;
  if (text.empty()) return out;
  const std::string body = strip_code_fences(text);
  std::vector<std::uint32_t> used;  // keys that gave a group
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> hashes;
  std::string lowered;
  std::size_t groups = 0;
  std::string_view rest = body;
  // Counts groups, not roles: "@a1", "@a2" and "@b" on three lines, the first two both for role A,
  // give A alone, and the third line isn't read.
  while (groups < kMaxA2AMentionTargets) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    line.remove_prefix(count_leading_whitespace(line));
    // Lower-casing never yields "@" from anything else: the raw byte decides.
    if (!line.empty() && line.front() == '@') {
      lowered.clear();
      append_lower(lowered, line, index.longest());
      index.each_match(lowered, hashes, [&](std::uint32_t k) {
        // The buffer is shared by all keys and lines, and the callback of parse_for() appends, so
        // leftovers would count as roles of this key.
        ids.clear();
        ids_of(k, ids);
        if (ids.empty()) return false;  // not a pattern here: a shorter one may be
        // Comes after the emptiness test on purpose. A key that stands for the current agent alone
        // still takes the line, so "@dev.team" of that agent doesn't fall through to "@dev" of
        // another.
        std::erase_if(ids, [&](std::uint32_t r) { return ids_[r] == current_agent_id; });
        // True ends the search on this line without using up a group, so a repeated pattern leaves
        // room for a later, different one.
        if (ids.empty() || std::find(used.begin(), used.end(), k) != used.end()) return true;
        used.push_back(k);
        ++groups;
        for (const auto r : ids) {
          if (out.size() < kMaxA2AMentionTargets && std::find(out.begin(), out.end(), r) == out.end()) {
            out.push_back(r);
          }
        }
        return true;
      });
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> MentionSnapshot::parse(std::string_view text, std::string_view current_agent_id) const {
  const auto roles = walk(live_, text, current_agent_id, [&](std::uint32_t k, std::vector<std::uint32_t>& out) {
    const auto rs = live_.roles(k);
    out.assign(rs.begin(), rs.end());
  });
  std::vector<std::string> out;
  for (const auto r : roles) out.push_back(ids_[r]);
  return out;
}

std::vector<std::string> MentionSnapshot::parse_for(std::string_view text, std::string_view current_agent_id,
                                                    const Allowed& allowed) const {
  // With no role allowed each key would come out empty, so this spares the walk.
  if (allowed.roles.empty()) return {};
  const auto roles = walk(live_, text, current_agent_id, [&](std::uint32_t k, std::vector<std::uint32_t>& out) {
    for (const auto r : live_.roles(k)) {
      // A key without an allowed role leaves `out` empty, and walk() goes on to a shorter one:
      // "@dev.ops now" reaches "@dev" if only that role is allowed.
      if (std::binary_search(allowed.roles.begin(), allowed.roles.end(), r)) out.push_back(r);
    }
  });
  std::vector<std::string> out;
  for (const auto r : roles) out.push_back(ids_[r]);
  return out;
}

std::vector<RemovedRole> MentionSnapshot::parse_removed(std::string_view text) const {
  // No agent is excluded here, hence the empty current id. Since removed_ leaves out patterns of
  // live roles, a line that addresses a live role by such a pattern isn't reported under that same
  // pattern.
  const auto roles = walk(removed_, text, "", [&](std::uint32_t k, std::vector<std::uint32_t>& out) {
    const auto rs = removed_.roles(k);
    out.assign(rs.begin(), rs.end());
  });
  std::vector<RemovedRole> out;
  for (const auto r : roles) out.push_back(RemovedRole{ids_[r], names_[r]});
  return out;
}

std::optional<RemovedRole> MentionSnapshot::removed_role(std::string_view id) const {
  // by_id_ doesn't cover removed roles, so their part of ids_ is scanned. A role whose patterns
  // were all left out is still found, as its id was stored before they were checked.
  for (std::size_t r = live_roles_; r < ids_.size(); ++r) {
    if (ids_[r] == id) return RemovedRole{ids_[r], names_[r]};
  }
  return std::nullopt;
}

// Lists what removed_ kept, so patterns that a live role holds or that fell beyond the cap don't
// appear.
std::vector<PatternEntry> MentionSnapshot::removed_patterns() const {
  std::vector<PatternEntry> out;
  out.reserve(removed_.size());
  for (std::uint32_t k = 0; k < removed_.size(); ++k) {
    PatternEntry& e = out.emplace_back(PatternEntry{std::string(removed_.key(k)), {}});
    for (const auto r : removed_.roles(k)) e.agent_ids.push_back(ids_[r]);
  }
  return out;
}

}  // namespace orbana::parser
