/*
 * Tests the in-memory snapshot of mention patterns that PatternRegistry keeps and Parser reads to
 * turn the lines of a post into role ids. A typical test stores roles through repo_, calls
 * refresh() so the registry reads them, and then compares parses, snapshot contents and the
 * builds() count. Changes reach the registry as a pair, the change itself and a callback that
 * writes it, so a test can hand in a callback that really stores, does nothing, fails or throws.
 * Renaming tables away proves that a step reads no store, and a second registry refreshed from the
 * same store serves as the reference for what memory should hold. The registry and the repository
 * share one fake clock, which tests move by hand to age a snapshot or to order removals.
 */
#include "parser/pattern_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "model/record_bounds.h"
#include "repo/agent_config_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::parser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Ids = std::vector<std::string>;

// Fixture that starts from empty role tables. clock_ is declared before repo_, so it is destroyed
// after the repository that was built with it.
class PatternRegistryTest : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so without this
    // check the deletes below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("DELETE FROM agent_configs");
    exec("DELETE FROM removed_agent_roles");
    // The repository is built here and not as a plain member, because base() is asked for only
    // after the base SetUp has run.
    repo_.emplace(base(), clock_);
  }

  // Stores a configuration; names sort the repository's list order.
  std::shared_ptr<const model::AgentRoleConfig> add(std::string name,
                                                    std::optional<std::vector<std::string>> patterns) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.role = "developer";
    // nullopt and an empty list are both accepted: the first is a role with no pattern list, the
    // second a role with a list that holds nothing. Neither adds an entry to the snapshot.
    c.mention_patterns = std::move(patterns);
    c.created_at = c.updated_at = clock_.now();
    auto s = repo_->create(ctx(), c);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. A
    // failed create is reported, and the caller still gets the configuration.
    EXPECT_TRUE(s) << s.error().message();
    // The move comes after create() has used c, so the returned object equals what was handed to
    // the store, id included.
    return std::make_shared<const model::AgentRoleConfig>(std::move(c));
  }

  static std::string id(const std::shared_ptr<const model::AgentRoleConfig>& c) { return c->id.to_string(); }

  // A change that leaves the role `id` with `n` patterns.
  static PatternRegistry::Change put(std::string id, std::size_t n) {
    PatternRegistry::Change c;
    c.address.id = std::move(id);
    c.address.name = "changed";
    c.role = "developer";
    // Every role made this way starts at "@changed-0", so two of them declare the same strings.
    // The bound tests still add their counts up, since the bound counts declarations and not
    // distinct patterns.
    for (std::size_t i = 0; i < n; ++i) c.address.patterns.push_back("@changed-" + std::to_string(i));
    return c;
  }

  // Makes entries comparable whatever order the patterns come in, while the order of ids inside a
  // pattern is kept and so still checked.
  static std::map<std::string, Ids> as_map(const std::vector<PatternEntry>& entries) {
    std::map<std::string, Ids> m;
    for (const auto& e : entries) m[e.pattern] = e.agent_ids;
    return m;
  }

  FakeClock clock_;
  std::optional<repo::AgentConfigRepository> repo_;
};

TEST_P(PatternRegistryTest, MapHoldsLowerCasedPatternsInListOrder) {
  // Both spellings fold to "@dev", and the role is not merged with itself: its id stands twice
  // under that pattern.
  auto a = add("a", std::vector<std::string>{"@Dev", "@dev"});
  auto b = add("b", std::vector<std::string>{"@DEV", "@qa"});
  add("@named", std::nullopt);                  // a name is not a pattern
  add("c", std::vector<std::string>{});

  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  auto got = registry.get_patterns(ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(as_map(*got), (std::map<std::string, Ids>{{"@dev", {id(a), id(a), id(b)}}, {"@qa", {id(b)}}}));
  // Counts declarations, two from a and two from b, although the map has only two keys. This is
  // the number that the bound on all roles is compared with.
  EXPECT_EQ(registry.snapshot()->pattern_entries(), 4u);
  EXPECT_EQ(registry.snapshot()->pattern_entries_of(id(a)), 2u);
}

// A post reads the snapshot in memory and never the store, however many
// posts come and whatever the store holds; only a rebuild reads the store,
// and the background one only once the snapshot is older than five
// minutes, or when the last rebuild failed.
TEST_P(PatternRegistryTest, PostsReadTheSnapshotAndOnlyRebuildsReadTheStore) {
  auto a = add("a", std::vector<std::string>{"@a"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  // Parsing before any build succeeds with an empty result; it is not an error and does not
  // trigger a build.
  EXPECT_EQ(parser.parse(ctx(), "@a", "").value(), Ids{}) << "nothing built yet: no mention, and no read";
  EXPECT_EQ(registry.builds(), 0u);
  ASSERT_TRUE(registry.refresh_if_stale(ctx()));
  ASSERT_EQ(registry.builds(), 1u);
  ASSERT_EQ(parser.parse(ctx(), "@a", "").value(), Ids{id(a)});

  auto b = add("b", std::vector<std::string>{"@b"});
  // With the table gone under its name, a read of the store would fail, so the parses below can
  // only succeed from memory.
  exec("ALTER TABLE agent_configs RENAME TO agent_configs_away");
  for (int i = 0; i < 100; ++i) {
    // b is stored but was added after the build, so its line names nobody until the next rebuild.
    ASSERT_EQ(parser.parse(ctx(), "@b\n@a", "").value(), Ids{id(a)});
    ASSERT_EQ(parser.parse_for_agents(ctx(), "@a", "", {a}).value(), Ids{id(a)});
  }
  EXPECT_EQ(registry.builds(), 1u) << "posts never rebuild";

  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(registry.refresh_if_stale(ctx())) << "a snapshot exactly five minutes old is still fresh";
  // The age limit is exclusive: at exactly five minutes the call above returned without reading,
  // and one millisecond more makes it read the store and fail on the missing table.
  clock_.advance(std::chrono::milliseconds(1));
  auto failed = registry.refresh_if_stale(ctx());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("failed to list agent configs: "));
  EXPECT_EQ(parser.parse(ctx(), "@a", "").value(), Ids{id(a)}) << "the old snapshot still serves";

  exec("ALTER TABLE agent_configs_away RENAME TO agent_configs");
  ASSERT_TRUE(registry.refresh_if_stale(ctx())) << "a failed rebuild is tried again";
  // builds() counts only rebuilds that succeeded: the first refresh and this one give 2, and the
  // failed attempt in between adds nothing.
  EXPECT_EQ(registry.builds(), 2u);
  EXPECT_EQ(parser.parse(ctx(), "@a\n@b", "").value(), (Ids{id(a), id(b)}));
  ASSERT_TRUE(registry.refresh_if_stale(ctx()));
  EXPECT_EQ(registry.builds(), 2u) << "fresh again";
}

// A change is applied to the inputs the registry keeps and costs no read of
// the store: with the store gone, the next post still sees it, and the
// roles stand in the store's list order (system roles first, then by role,
// then by name), which decides whom a pattern two roles declare names
// first. A removal makes the role a removed one, as the store keeps it,
// newest first and only the newest kRemovedKept.
TEST_P(PatternRegistryTest, ChangesAreSeenAtOnceWithoutReadingTheStore) {
  auto b = add("b", std::vector<std::string>{"@dev"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  ASSERT_TRUE(registry.refresh(ctx()));
  exec("ALTER TABLE agent_configs RENAME TO agent_configs_away");
  exec("ALTER TABLE removed_agent_roles RENAME TO removed_agent_roles_away");
  // A write that reports success and stores nothing. It lets change() run while the tables are
  // away, so whatever a parse sees afterwards came from the registry's own memory.
  const auto stored = [] { return Status{}; };
  // The ASSERT returns only from this lambda; a failure marks the test as failed but the steps go
  // on.
  const auto change = [&](PatternRegistry::Change c) { ASSERT_TRUE(registry.change(ctx(), c, stored)); };
  const auto role = [](std::string id, std::string name, std::string role, bool system,
                       std::vector<std::string> patterns) {
    PatternRegistry::Change c;
    c.address = RoleAddressing{std::move(id), std::move(name), std::move(patterns)};
    c.role = std::move(role);
    c.is_system = system;
    return c;
  };
  const std::string a = Uuid::random().to_string();
  const std::string sys = Uuid::random().to_string();
  const std::string qa = Uuid::random().to_string();
  struct Step {
    const char* name;
    PatternRegistry::Change change;
    Ids dev;  // whom "@dev" names after it
  };
  // The steps build on each other, and a parse gives no more than two ids here. After the second
  // step three roles declare "@dev", in the order a, b, qa, and qa is left out. The system role
  // then goes in front and pushes b out; b renamed to "0b" sorts before a and gives sys, b;
  // removing the system role leaves b, a; when b drops the pattern, qa moves up to give a, qa.
  const Step steps[] = {
      {"a new role whose name sorts first", role(a, "a", "developer", false, {"@Dev"}), {a, id(b)}},
      {"a role of a later role", role(qa, "0", "tester", false, {"@dev"}), {a, id(b)}},
      {"a system role comes first", role(sys, "z", "zz", true, {"@DEV", "@sys"}), {sys, a}},
      {"a rename moves the role", role(id(b), "0b", "developer", false, {"@dev"}), {sys, id(b)}},
      {"a system role removed", PatternRegistry::Change::removal(sys), {id(b), a}},
      {"a role that drops the pattern", role(id(b), "0b", "developer", false, {"@b"}), {a, qa}},
      {"an unknown id removed", PatternRegistry::Change::removal(Uuid::random().to_string()), {a, qa}},
  };
  for (const auto& step : steps) {
    const auto builds = registry.builds();
    change(step.change);
    // One change costs one rebuild, also for the removal of an id that the registry does not know.
    EXPECT_EQ(registry.builds(), builds + 1) << step.name;
    EXPECT_EQ(parser.parse(ctx(), "@dev hi", "").value(), step.dev) << step.name;
  }
  // "@sys" belongs to a removed role, so parse() passes it over; only parse_removed() below still
  // recognises it, ignoring case.
  EXPECT_EQ(parser.parse(ctx(), "@b\n@sys", "").value(), Ids{id(b)});
  const auto gone = registry.removed_role(sys);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "z");
  ASSERT_EQ(parser.parse_removed("@SYS are you there").size(), 1u);
  EXPECT_EQ(parser.parse_removed("@sys").front().id, sys);
  // qa and a still declare "@dev", and a pattern held by a living role is not reported as removed,
  // although the removed system role declared it too.
  EXPECT_TRUE(parser.parse_removed("@dev").empty()) << "a living role's pattern";

  // The role comes back under its id: no longer a removed one.
  change(role(sys, "z", "zz", true, {"@sys"}));
  EXPECT_EQ(parser.parse(ctx(), "@sys", "").value(), Ids{sys});
  EXPECT_FALSE(registry.removed_role(sys));
  // Only the newest kRemovedKept removals are kept, newest first.
  for (std::size_t i = 0; i <= repo::AgentConfigRepository::kRemovedKept; ++i) {
    const std::string gone_id = Uuid::random().to_string();
    change(role(gone_id, "gone", "developer", false, {"@gone" + std::to_string(i), "@both"}));
    change(PatternRegistry::Change::removal(gone_id));
  }
  EXPECT_TRUE(parser.parse_removed("@gone0").empty()) << "the oldest is no longer kept";
  EXPECT_EQ(parser.parse_removed("@gone1").size(), 1u);
  const auto both = parser.parse_removed("@both");
  // Many kept roles declared "@both", yet two come back, the same limit as for living roles.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.front().id, parser.parse_removed("@gone" + std::to_string(repo::AgentConfigRepository::kRemovedKept))
                                 .front()
                                 .id)
      << "the newest removal is named first";
  // Gives the tables back the names that the deletes in SetUp use.
  exec("ALTER TABLE agent_configs_away RENAME TO agent_configs");
  exec("ALTER TABLE removed_agent_roles_away RENAME TO removed_agent_roles");
}

// Changes written to the store through the registry leave it with what a
// registry that reads the store afterwards builds.
TEST_P(PatternRegistryTest, ChangesKeptInMemoryMatchTheStore) {
  auto dev = add("dev", std::vector<std::string>{"@dev", "@all"});
  auto gone = add("gone", std::vector<std::string>{"@gone", "@all"});
  auto m = add("m", std::vector<std::string>{"@all"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  // The same configuration goes into the change and into the store write, which is what makes the
  // final comparison with a fresh read meaningful. c is a parameter held by value, so the
  // callback's reference to it stays valid until change() returns.
  const auto write = [&](model::AgentRoleConfig c, bool create) {
    ASSERT_TRUE(registry.change(ctx(), PatternRegistry::Change::put(c),
                                [&] { return create ? repo_->create(ctx(), c) : repo_->update(ctx(), c); }));
  };
  const auto remove = [&](const Uuid& id) {
    // A second passes before each removal so that the two stored removal times differ and newest
    // first has one meaning when the store is read back.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(registry.change(ctx(), PatternRegistry::Change::removal(id.to_string()),
                                [&] { return repo_->remove(ctx(), id); }));
  };
  model::AgentRoleConfig c;
  c.id = Uuid::random();
  c.name = "a";
  c.role = "developer";
  c.mention_patterns = std::vector<std::string>{"@All", "@a"};
  c.created_at = c.updated_at = clock_.now();
  write(c, true);
  model::AgentRoleConfig s = c;
  s.id = Uuid::random();
  s.name = "zz";
  s.role = "zz";
  // The role text "zz" would sort last; being a system role puts it first all the same.
  s.is_system = true;
  s.mention_patterns = std::vector<std::string>{"@all", "@sys"};
  write(s, true);
  model::AgentRoleConfig renamed = *dev;
  renamed.name = "0dev";
  write(renamed, false);
  remove(gone->id);
  remove(c.id);
  // Comes back under the id that was just removed, with other patterns. It must stop counting as
  // removed, so "@gone" ends up in neither the living nor the removed patterns.
  model::AgentRoleConfig back = *gone;
  back.mention_patterns = std::vector<std::string>{"@back"};
  write(back, true);

  PatternRegistry fresh(*repo_, clock_);
  ASSERT_TRUE(fresh.refresh(ctx()));
  const auto kept = registry.snapshot();
  const auto read = fresh.snapshot();
  EXPECT_EQ(as_map(kept->entries()), as_map(read->entries()));
  EXPECT_EQ(as_map(kept->removed_patterns()), as_map(read->removed_patterns()));
  // The system role leads, then dev under its new name "0dev", then m. The role named "a" and the
  // old "gone" also declared the pattern, but one is removed and the other came back without it. A
  // missing key would yield an empty list here and fail the comparison.
  EXPECT_EQ(as_map(kept->entries())["@all"], (Ids{s.id.to_string(), id(dev), id(m)}));
  EXPECT_EQ(as_map(kept->removed_patterns())["@a"], Ids{c.id.to_string()});
}

// Every change goes through the registry one at a time: the bound in all
// roles is checked before the write, a refused change writes nothing, and
// the snapshot holds the change when change() returns.
TEST_P(PatternRegistryTest, ChangesKeepTheBoundInAllRolesAndRebuildAtOnce) {
  // Roles whose patterns fill the bound but for one.
  std::vector<std::shared_ptr<const model::AgentRoleConfig>> full;
  std::size_t stored = 0;
  // Fills roles up to kMaxListItems patterns each until one less than the bound is stored. With
  // the bound of 32768 that the refusal text names, that is 32767 entries.
  for (int r = 0; stored < kMaxMentionPatterns - 1; ++r) {
    std::vector<std::string> patterns;
    for (; patterns.size() < model::kMaxListItems && stored < kMaxMentionPatterns - 1; ++stored) {
      patterns.push_back("@r" + std::to_string(r) + "-" + std::to_string(patterns.size()));
    }
    full.push_back(add("r" + std::to_string(r), std::move(patterns)));
  }
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  int writes = 0;
  const auto write = [&] {
    ++writes;
    return Status{};
  };
  struct Case {
    const char* name;
    std::string role;
    std::size_t patterns;  // after the change
    bool refused;
  };
  const std::string fresh = Uuid::random().to_string();
  // The cases run in order on one registry and build on each other. From 32767, two patterns would
  // give 32769 and are refused, while one gives 32768 and fits. The update after it runs at the
  // full bound and passes because it adds nothing; the last two only make room.
  const Case cases[] = {
      {"a new role with two patterns passes the bound", fresh, 2, true},
      {"a new role with one pattern fills it", fresh, 1, false},
      {"an update that keeps its count", id(full[0]), model::kMaxListItems, false},
      {"an update that shrinks", id(full[0]), 3, false},
      {"a removal", id(full[1]), 0, false},
  };
  for (const auto& c : cases) {
    const int before = writes;
    // In this table a count of 0 stands for a removal, not for a role with an empty list.
    auto st = registry.change(ctx(), c.patterns == 0 ? PatternRegistry::Change::removal(c.role) : put(c.role, c.patterns),
                              write);
    EXPECT_EQ(!st, c.refused) << c.name;
    // Counting the calls shows that the bound is checked before the write: a refused change never
    // reaches its callback.
    EXPECT_EQ(writes - before, c.refused ? 0 : 1) << c.name;
    if (c.refused) {
      EXPECT_EQ(st.error().message(), "too many mention patterns: at most 32768 in all roles") << c.name;
      EXPECT_TRUE(model::is_out_of_bounds(st.error())) << c.name;
    }
  }

  // The writes above stored nothing: the store as it is again.
  ASSERT_TRUE(registry.refresh(ctx()));
  // The accepted cases lived only in the registry's memory, since their writes stored nothing. The
  // refresh replaced them with the store's content, back to one below the bound.
  ASSERT_EQ(registry.snapshot()->pattern_entries(), kMaxMentionPatterns - 1);
  // The write that really stores: the next post sees it, no time passing.
  auto late = std::make_shared<model::AgentRoleConfig>();
  late->id = Uuid::random();
  late->name = "late";
  late->role = "developer";
  late->mention_patterns = std::vector<std::string>{"@late"};
  late->created_at = late->updated_at = clock_.now();
  ASSERT_TRUE(registry.change(ctx(), PatternRegistry::Change::put(*late), [&] { return repo_->create(ctx(), *late); }));
  EXPECT_EQ(parser.parse(ctx(), "@late go", "").value(), Ids{id(late)});
  EXPECT_EQ(registry.snapshot()->pattern_entries(), kMaxMentionPatterns);
  // 32768 entries are held now, so a single further pattern is refused.
  auto past = registry.change(ctx(), put(Uuid::random().to_string(), 1), write);
  ASSERT_FALSE(past) << "the store at the bound refuses one more";

  // A write's own error comes back as it is.
  auto broken = registry.change(ctx(), PatternRegistry::Change::removal(id(late)),
                                []() -> Status { return tl::unexpected(Error(ErrorKind::Internal, "disk")); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "disk");
  // The removal takes effect in memory only after its write has succeeded, so the role still
  // answers.
  EXPECT_EQ(parser.parse(ctx(), "@late go", "").value(), Ids{id(late)}) << "a failed write changes nothing";
}

// A batch of changes written to the store pays one rebuild for all of them
// and leaves the snapshot the same changes one by one leave, and the one a
// read of the store builds. While its writes go, posts read the snapshot
// from before the batch: never part of it.
TEST_P(PatternRegistryTest, ABatchRebuildsOnceAndLeavesWhatTheChangesOneByOneLeave) {
  auto dev = add("dev", std::vector<std::string>{"@dev", "@all"});
  auto gone = add("gone", std::vector<std::string>{"@gone", "@all"});
  auto m = add("m", std::vector<std::string>{"@all"});
  PatternRegistry batched(*repo_, clock_);
  PatternRegistry one_by_one(*repo_, clock_);
  ASSERT_TRUE(batched.refresh(ctx()));
  ASSERT_TRUE(one_by_one.refresh(ctx()));
  Parser parser(batched);

  std::vector<model::AgentRoleConfig> fresh;
  for (int i = 0; i < 5; ++i) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "new" + std::to_string(i);
    // The fifth role is a system role with the last role text, and it is written last. It must
    // still come first in the list order.
    c.role = i == 4 ? "zz" : "developer";
    c.is_system = i == 4;
    c.mention_patterns = std::vector<std::string>{"@New" + std::to_string(i), "@all"};
    c.created_at = c.updated_at = clock_.now();
    fresh.push_back(c);
  }
  model::AgentRoleConfig renamed = *dev;
  renamed.name = "0dev";
  renamed.mention_patterns = std::vector<std::string>{"@dev", "@all", "@dev2"};
  model::AgentRoleConfig shrunk = *m;
  shrunk.mention_patterns = std::vector<std::string>{};

  std::vector<PatternRegistry::Write> writes;
  std::vector<PatternRegistry::Change> changes;
  int mid_batch_posts = 0;
  const auto in_order = [&](PatternRegistry::Change c, std::function<Status()> store) {
    // Copied here before the move below, so the same changes can be replayed one by one on the
    // other registry.
    changes.push_back(c);
    writes.push_back({std::move(c), [&, store = std::move(store)] {
                        // A post while the batch writes sees none of it.
                        ++mid_batch_posts;
                        EXPECT_EQ(parser.parse(ctx(), "@new0\n@new4", "").value(), Ids{});
                        // The expected ids stay the same through the batch, even once dev is
                        // renamed and gone is removed in the store. m declares "@all" as well but
                        // is third, past the two ids a parse gives here.
                        EXPECT_EQ(parser.parse(ctx(), "@all", "").value(), (Ids{id(dev), id(gone)}));
                        return store();
                      }});
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // i is captured by value because the callback runs only in change_all(), after this loop has
    // ended; the role list is captured by reference and outlives the call.
    in_order(PatternRegistry::Change::put(fresh[i]), [&, i] { return repo_->create(ctx(), fresh[i]); });
  }
  in_order(PatternRegistry::Change::put(renamed), [&] { return repo_->update(ctx(), renamed); });
  in_order(PatternRegistry::Change::removal(id(gone)), [&] {
    clock_.advance(std::chrono::seconds(1));
    return repo_->remove(ctx(), gone->id);
  });
  in_order(PatternRegistry::Change::put(shrunk), [&] { return repo_->update(ctx(), shrunk); });
  for (std::size_t i = 3; i < fresh.size(); ++i) {
    in_order(PatternRegistry::Change::put(fresh[i]), [&, i] { return repo_->create(ctx(), fresh[i]); });
  }

  const auto builds = batched.builds();
  auto done = batched.change_all(ctx(), std::move(writes));
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->size(), changes.size());
  for (const Status& st : *done) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(mid_batch_posts, static_cast<int>(changes.size()));
  EXPECT_EQ(batched.builds(), builds + 1) << "one rebuild for the whole batch";

  // The same changes one by one, over the store the batch wrote.
  const auto alone = one_by_one.builds();
  // one_by_one was refreshed before the batch, so it starts from the same roles. Its writes do
  // nothing because the batch has already stored these changes.
  for (const auto& c : changes) ASSERT_TRUE(one_by_one.change(ctx(), c, [] { return Status{}; }));
  EXPECT_EQ(one_by_one.builds(), alone + changes.size());
  PatternRegistry read(*repo_, clock_);
  ASSERT_TRUE(read.refresh(ctx()));
  const auto kept = batched.snapshot();
  for (const PatternRegistry* other : {&one_by_one, &read}) {
    const auto want = other->snapshot();
    EXPECT_EQ(as_map(kept->entries()), as_map(want->entries()));
    EXPECT_EQ(as_map(kept->removed_patterns()), as_map(want->removed_patterns()));
    EXPECT_EQ(kept->pattern_entries(), want->pattern_entries());
  }
  // The system role comes first, then dev as "0dev", then the other new roles by name. gone was
  // removed and m now has an empty list, so neither is named.
  EXPECT_EQ(as_map(kept->entries())["@all"],
            (Ids{fresh[4].id.to_string(), id(dev), fresh[0].id.to_string(), fresh[1].id.to_string(),
                 fresh[2].id.to_string(), fresh[3].id.to_string()}));
  EXPECT_EQ(parser.parse(ctx(), "@new0\n@NEW4", "").value(), (Ids{fresh[0].id.to_string(), fresh[4].id.to_string()}));
  EXPECT_EQ(parser.parse_removed("@gone").size(), 1u);
}

// The bound is checked over the whole batch before anything is written: a
// batch that ends past it writes nothing, even where its first changes
// alone would fit; one that ends within it passes, in whatever order its
// changes come. A change that adds is checked once more against the store
// as the writes before it left it, so a failed write that was to make room
// cannot carry the store past the bound.
TEST_P(PatternRegistryTest, TheBoundIsCheckedOverTheWholeBatch) {
  // Two roles of 8 and the rest of the bound but for 10 in others.
  auto big = add("big", std::vector<std::string>{});
  auto eight = add("eight", std::vector<std::string>{});
  std::vector<std::string> patterns;
  std::size_t stored = 0;
  // Stores the bound less 18 entries, 32750 of 32768. Both named roles are stored empty; the 8
  // patterns of "eight" are added below by a change that writes nothing, which brings the registry
  // to 32758.
  for (int r = 0; stored < kMaxMentionPatterns - 10 - 8; ++r) {
    patterns.clear();
    for (; patterns.size() < model::kMaxListItems && stored < kMaxMentionPatterns - 10 - 8; ++stored) {
      patterns.push_back("@f" + std::to_string(r) + "-" + std::to_string(patterns.size()));
    }
    add("f" + std::to_string(r), patterns);
  }
  const std::string eight_id = id(eight);
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  ASSERT_TRUE(registry.change(ctx(), put(eight_id, 8), [] { return Status{}; }));
  ASSERT_EQ(registry.snapshot()->pattern_entries(), kMaxMentionPatterns - 10);

  const Status ok{};
  const Status broken = tl::unexpected(Error(ErrorKind::Internal, "disk"));
  const std::string refusal = "too many mention patterns: at most 32768 in all roles";
  struct Step {
    std::string role;
    std::size_t patterns;  // after the change
    Status write;          // what its write returns
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool refused;                    // the whole batch
    std::vector<std::string> status;  // each step's outcome: "" written, else the error's text
    std::size_t entries;              // in all after it
  };
  const std::string a = Uuid::random().to_string();
  const std::string b = Uuid::random().to_string();
  // Traced from 32758. Two times 6 gives 32770, so nothing is written, though the first 6 alone
  // would fit. 15 more and 5 fewer gives exactly 32768. If that shrink fails, 15 more would be
  // 32773, so the growth is refused too, although it stands first in the batch. With 5 and 5 the
  // total is 32768 even without the shrink.
  const Case cases[] = {
      {"two new roles that fit one by one only in part", {{a, 6, ok}, {b, 6, ok}}, true, {}, kMaxMentionPatterns - 10},
      {"a role that grows first, one that shrinks after",
       {{a, 15, ok}, {eight_id, 3, ok}},
       false,
       {"", ""},
       kMaxMentionPatterns},
      {"the shrink's write fails: the growth is refused on its own",
       {{a, 15, ok}, {eight_id, 3, broken}},
       false,
       {refusal, "disk"},
       kMaxMentionPatterns - 10},
      {"the shrink's write fails, the growth still fits",
       {{a, 5, ok}, {eight_id, 3, broken}, {b, 5, ok}},
       false,
       {"", "disk", ""},
       kMaxMentionPatterns},
      {"a batch that adds none passes at the bound", {{eight_id, 8, ok}, {id(big), 0, ok}}, false, {"", ""},
       kMaxMentionPatterns - 10},
  };
  for (const auto& c : cases) {
    // A new registry for each case: the writes store nothing, so a refresh and the same change
    // bring back the start of 32758 whatever the case before it did.
    PatternRegistry fresh(*repo_, clock_);
    ASSERT_TRUE(fresh.refresh(ctx()));
    ASSERT_TRUE(fresh.change(ctx(), put(eight_id, 8), [] { return Status{}; }));
    std::vector<PatternRegistry::Write> writes;
    int written = 0;
    for (const auto& step : c.steps) {
      // An empty list here stays a put with no patterns, not a removal. The outcome is copied into
      // the callback, and the counter is shared by reference across the batch.
      writes.push_back({put(step.role, step.patterns), [&written, w = step.write] {
                          ++written;
                          return w;
                        }});
    }
    const auto builds = fresh.builds();
    auto done = fresh.change_all(ctx(), std::move(writes));
    EXPECT_EQ(fresh.snapshot()->pattern_entries(), c.entries) << c.name;
    if (c.refused) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().message(), refusal) << c.name;
      EXPECT_TRUE(model::is_out_of_bounds(done.error())) << c.name;
      EXPECT_EQ(written, 0) << c.name << ": nothing written";
      EXPECT_EQ(fresh.builds(), builds) << c.name;
      continue;
    }
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    std::vector<std::string> got;
    // The statuses come in the order of the batch as it was given, so they can be compared with
    // the steps one for one.
    for (const Status& st : *done) got.push_back(st ? "" : st.error().message());
    EXPECT_EQ(got, c.status) << c.name;
    const bool any = std::find(got.begin(), got.end(), "") != got.end();
    // Where the growth is refused and the shrink fails, nothing was written, so the snapshot is
    // not rebuilt at all.
    EXPECT_EQ(fresh.builds(), builds + (any ? 1 : 0)) << c.name << ": one rebuild when anything was written";
  }
}

// A write that fails in the middle of a batch leaves its change out and
// the others in: the snapshot holds what the store holds, rebuilt once.
// One that throws leaves the snapshot with what was written before it.
TEST_P(PatternRegistryTest, AFailedWriteInTheMiddleLeavesTheSnapshotTrueToTheStore) {
  auto keep = add("keep", std::vector<std::string>{"@keep"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  ASSERT_TRUE(registry.refresh(ctx()));
  std::vector<model::AgentRoleConfig> roles;
  for (int i = 0; i < 5; ++i) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "r" + std::to_string(i);
    c.role = "developer";
    c.mention_patterns = std::vector<std::string>{"@r" + std::to_string(i)};
    c.created_at = c.updated_at = clock_.now();
    roles.push_back(c);
  }
  const auto batch = [&](std::size_t failing, bool throws) {
    std::vector<PatternRegistry::Write> writes;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      // The return type is spelled out because the branches return different types, a Status and
      // an unexpected error, which a lambda cannot deduce.
      writes.push_back({PatternRegistry::Change::put(roles[i]), [&, i, failing, throws]() -> Status {
                          if (i != failing) return repo_->create(ctx(), roles[i]);
                          if (throws) throw std::runtime_error("lost");
                          return tl::unexpected(Error(ErrorKind::Internal, "disk"));
                        }});
    }
    return writes;
  };
  // Compares the living patterns with those of a registry that has just read the store, so an
  // expectation does not have to list what was written.
  const auto same_as_the_store = [&] {
    PatternRegistry read(*repo_, clock_);
    ASSERT_TRUE(read.refresh(ctx()));
    EXPECT_EQ(as_map(registry.snapshot()->entries()), as_map(read.snapshot()->entries()));
  };

  auto builds = registry.builds();
  auto done = registry.change_all(ctx(), batch(2, false));
  ASSERT_TRUE(done);
  // A failed write does not stop the batch: the changes after it are still written and report
  // their own success.
  for (std::size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(static_cast<bool>((*done)[i]), i != 2) << i;
  EXPECT_EQ((*done)[2].error().message(), "disk");
  EXPECT_EQ(registry.builds(), builds + 1);
  EXPECT_EQ(parser.parse(ctx(), "@r1\n@r2\n@r3", "").value(), (Ids{roles[1].id.to_string(), roles[3].id.to_string()}));
  same_as_the_store();

  // Deletes behind the registry's back so that the same roles can be created again. The registry
  // learns of it only through the refresh, which counts as a build, so the count is taken again
  // after it.
  exec("DELETE FROM agent_configs WHERE id <> ?", keep->id.to_string());
  ASSERT_TRUE(registry.refresh(ctx()));
  builds = registry.builds();
  EXPECT_THROW((void)registry.change_all(ctx(), batch(3, true)), std::runtime_error);
  // The exception reaches the caller, but what was written before it is built into the snapshot
  // first: "@r2" is known below and "@r3" is not.
  EXPECT_EQ(registry.builds(), builds + 1);
  EXPECT_EQ(parser.parse(ctx(), "@r2\n@r3\n@keep", "").value(), (Ids{roles[2].id.to_string(), id(keep)}));
  same_as_the_store();
  // Would fail or hang if the exception had left the registry locked or still holding the lost
  // change. The create succeeds because the throwing callback never stored this role.
  EXPECT_TRUE(registry.change(ctx(), PatternRegistry::Change::put(roles[3]), [&] { return repo_->create(ctx(), roles[3]); }))
      << "the registry takes changes again";
}

// A removed role's patterns still tell a line addressed to it from one that
// names no role, for a registry built later over the same store (a
// restart) as for the one that saw it go, until a role declares them again;
// only the newest removed roles are kept.
TEST_P(PatternRegistryTest, RemovedRolesAreKnownByTheirPatterns) {
  auto temp = add("Temp", std::vector<std::string>{"@Temp"});
  // Learns of the removal through its own change, while the registry below learns of it only by
  // reading the store. Both must give the same answers.
  PatternRegistry seen_go(*repo_, clock_);
  ASSERT_TRUE(seen_go.refresh(ctx()));
  ASSERT_TRUE(seen_go.change(ctx(), PatternRegistry::Change::removal(id(temp)),
                             [&] { return repo_->remove(ctx(), temp->id); }));
  PatternRegistry restarted(*repo_, clock_);
  ASSERT_TRUE(restarted.refresh(ctx()));
  for (PatternRegistry* registry : {&seen_go, &restarted}) {
    Parser parser(*registry);
    ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{});
    const auto removed = [&](std::string_view text) {
      Ids names;
      for (const auto& r : parser.parse_removed(text)) names.push_back(r.name + "/" + r.id);
      return names;
    };
    EXPECT_EQ(removed("  @TEMP are you there?"), Ids{"Temp/" + id(temp)});
    EXPECT_EQ(removed("please ask @temp"), Ids{}) << "not at a line's start";
    // A longer word that merely starts with "@temp" does not match; the pattern has to end where
    // the word ends.
    EXPECT_EQ(removed("@temporary"), Ids{});
    // Patterns that no role has declared are not reported, so ordinary words with an @ are not
    // taken for removed roles.
    EXPECT_EQ(removed("@Override\n@everyone"), Ids{});
  }

  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  const auto removed = [&](std::string_view text) { return parser.parse_removed(text).size(); };
  // Another role, with its own id, takes over the pattern. The first Temp is still removed, but
  // its pattern now belongs to a living role.
  auto again = add("Temp 2", std::vector<std::string>{"@temp"});
  ASSERT_TRUE(registry.refresh(ctx()));
  ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{id(again)});
  EXPECT_EQ(removed("@temp hi"), 0u) << "a living role's pattern";

  // Together with the first Temp and the removal after the loop this makes kRemovedKept + 2
  // removals, so two fall out: the first Temp and "@gone0". The clock moves before each one to
  // give them distinct times.
  for (std::size_t i = 0; i < repo::AgentConfigRepository::kRemovedKept; ++i) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(repo_->remove(ctx(), add("gone", std::vector<std::string>{"@gone" + std::to_string(i)})->id));
  }
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo_->remove(ctx(), again->id));
  ASSERT_TRUE(registry.refresh(ctx()));
  ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{});
  // Exactly one, the role "Temp 2". The first Temp declared the same pattern and would make it two
  // if it were still kept.
  EXPECT_EQ(removed("@temp hi"), 1u) << "the newest removal";
  EXPECT_EQ(removed("@gone0"), 0u) << "the oldest removed role is no longer kept";
  EXPECT_EQ(removed("@gone1"), 1u);
  // The limit holds in the table itself, not only in what the registry loads from it.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM removed_agent_roles"),
            static_cast<std::int64_t>(repo::AgentConfigRepository::kRemovedKept));
}

TEST_P(PatternRegistryTest, ForAgentsKeepsOnlyAllowedIds) {
  auto a = add("a", std::vector<std::string>{"@dev"});
  auto b = add("b", std::vector<std::string>{"@dev", "@b"});
  auto c = add("c", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));

  auto got = registry.get_patterns_for_agents(ctx(), {a, c});
  ASSERT_TRUE(got) << got.error().message();
  // A pattern keeps only its allowed ids, and one left with none is dropped: "@dev" loses b, and
  // "@b" is missing altogether.
  EXPECT_EQ(as_map(*got), (std::map<std::string, Ids>{{"@dev", {id(a)}}, {"@qa", {id(c)}}}));
  EXPECT_EQ(as_map(registry.get_patterns_for_agents(ctx(), {b}).value()),
            (std::map<std::string, Ids>{{"@b", {id(b)}}, {"@dev", {id(b)}}}));

  Parser parser(registry);
  // The ids follow the lines of the text, not the list order: "@qa" comes first, so c stands
  // before b.
  EXPECT_EQ(parser.parse_for_agents(ctx(), "@qa\n@dev", "", {b, c}).value(), (Ids{id(c), id(b)}));
  // Filtering for some roles does not narrow the shared snapshot: an ordinary parse still names
  // both.
  EXPECT_EQ(parser.parse(ctx(), "@dev", "").value(), (Ids{id(a), id(b)}));
}

TEST_P(PatternRegistryTest, ForAgentsPrintsDebugLines) {
  auto a = add("a", std::vector<std::string>{"@dev"});
  add("b", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  Parser parser(registry);

  ::testing::internal::CaptureStdout();
  // An empty list of allowed roles means nobody, not everybody. The first debug line still counts
  // the 2 patterns there were before filtering.
  auto none = parser.parse_for_agents(ctx(), "@dev", "", {});
  // The capture ends before the checks, because the message of a failing check goes to stdout as
  // well and would be swallowed.
  const std::string empty_out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.value(), Ids{});
  EXPECT_EQ(empty_out,
            "[DEBUG] GetPatternsForAgents: 全局 patterns 数量=2\n"
            "[DEBUG] GetPatternsForAgents: allowedIDs=[]\n"
            "[DEBUG] ParseForAgents: entries 数量=0\n"
            "[DEBUG] ParseForAgents: 解析结果=[]\n");

  ::testing::internal::CaptureStdout();
  auto got = parser.parse_for_agents(ctx(), "@dev", "", {a});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got.value(), Ids{id(a)});
  // The allowed ids are printed cut to their first 8 characters, while the entry and result lines
  // print them in full.
  EXPECT_EQ(out, "[DEBUG] GetPatternsForAgents: 全局 patterns 数量=2\n"
                 "[DEBUG] GetPatternsForAgents: allowedIDs=[" + id(a).substr(0, 8) + "]\n"
                 "[DEBUG] ParseForAgents: entries 数量=1\n"
                 "[DEBUG]   pattern=@dev, agentIDs=[" + id(a) + "]\n"
                 "[DEBUG] ParseForAgents: 解析结果=[" + id(a) + "]\n");
}

TEST_P(PatternRegistryTest, FiveLineExampleThroughTheDatabase) {
  auto d = add("d", std::vector<std::string>{"@dev"});
  auto e = add("e", std::vector<std::string>{"@Developer"});
  auto q = add("q", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  Parser parser(registry);
  // Line by line: "Done." names nobody. The indented "@Developer" names e and not d, although
  // "@dev" is its beginning. "@qa" would name q, but q's id is the third argument and is left out.
  // "@dev." names d, as the full stop ends the word. The last line names e again, which is not
  // repeated.
  const std::string text = "Done.\n  @Developer please check\n@qa thanks\n@dev.\n@developer again";
  EXPECT_EQ(parser.parse(ctx(), text, id(q)).value(), (Ids{id(e), id(d)}));
}

// Readers never see a half-built snapshot while rebuilds replace it under
// them.
TEST_P(PatternRegistryTest, ParallelParsesDuringRebuilds) {
  auto a = add("a", std::vector<std::string>{"@a"});
  auto b = add("b", std::vector<std::string>{"@b"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  Parser parser(registry);
  // The threads only count mismatches, and the main thread checks the total once they have all
  // been joined.
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    while (!done) {
      if (!registry.refresh(ctx())) ++wrong;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = parser.parse(ctx(), "@b\n@a", "");
        // The line order of the text, b before a, is the reverse of the list order, so a result
        // that is empty, partial or in another order is counted.
        if (!got || *got != Ids{id(b), id(a)}) ++wrong;
      }
    });
  }
  // The parsing threads are joined first so that rebuilds go on for as long as they read. done
  // must be set before the rebuilder is joined, or its loop would never end.
  for (auto& t : threads) t.join();
  done = true;
  rebuilder.join();
  EXPECT_EQ(wrong.load(), 0);
  // The refresh before the threads is build 1, so more than one shows that the rebuilder really
  // replaced the snapshot.
  EXPECT_GT(registry.builds(), 1u);
}

// The tests above are parameterised, and gtest runs such tests only for a suite that has been
// instantiated.
ORBANA_REPO_TEST_SUITE(PatternRegistryTest);

}  // namespace
}  // namespace orbana::parser
