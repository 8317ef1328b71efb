/*
 * Exercises the role configuration service through repositories built on the fixture's database,
 * checking what a call returns, what the service then serves from its cache and what is stored in
 * the table. The first fixture builds a service without role links and the second adds the binding
 * and template repositories that copying and guarded removal work on. Tests of mention patterns
 * replace the service with one tied to a pattern registry and parse text to see which roles it
 * addresses. Stored rows are read through the repository, past the service's cache, so a stale
 * cache and a missing write show up as different failures.
 */
#include "service/agent/config_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/workflow_template_repository.h"
#include "repo/test_repo_fixture.h"
#include "model/record_bounds.h"
#include "parser/pattern_registry.h"
#include "repo/secret_box.h"

namespace orbana::agent {
namespace {

using repo::testing::RepoTest;
using namespace std::chrono_literals;

// Records every call, how many overlapped, and answers per agent.
class RecordingGenerator final : public ConfigGenerator {
 public:
  // Runs on several threads at once, so the counters are atomic and the vectors are filled under
  // mu_. The position a call takes in calls_ decides both how long it sleeps and the counts it
  // returns, which lets a test match a result to the very call that made it.
  Result<GeneratedCounts> generate_agent_config(const ContextPtr&, const Uuid& agent_id,
                                                std::string_view cli_type) override {
    // Increment and read are one atomic step, so each overlapping call sees a different number and
    // the highest one seen is the true overlap.
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen with the current value, so
    // the loop ends either when this thread has stored its number or when another has stored one
    // at least as high.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    std::size_t pos = 0;
    {
      // Reading the size and appending must happen under one lock, or two calls could take the
      // same position. The lock is released before the sleep; held across it, the lock would make
      // the calls wait for one another to record themselves.
      std::lock_guard lock(mu_);
      pos = calls_.size();
      calls_.push_back(agent_id);
      cli_types_.emplace_back(cli_type);
    }
    // Later calls finish first, so arrival order differs from id order.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 - 20 * static_cast<int>(pos)));
    // Comes before the failure check so that a failing call leaves the count too; otherwise later
    // calls would appear to overlap with it.
    --in_flight_;
    if (agent_id == failing) return fail("生成失败: disk full");
    // The counts are five consecutive numbers starting at position + 1: the third call has
    // position 2 and returns 3, 4, 5, 6, 7. Neither a swapped field nor another call's result can
    // pass for the right one.
    const auto n = static_cast<std::int64_t>(pos);
    return GeneratedCounts{n + 1, n + 2, n + 3, n + 4, n + 5};
  }

  // The one id whose generation fails. Tests that leave it unset get a success for each of their
  // random ids.
  Uuid failing;
  // Calls between their entry and the end of their sleep; max_in_flight_ keeps the highest value
  // this has reached.
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  // Guards calls_ and cli_types_ while a batch runs. The tests read both without it, after the
  // batch call has returned.
  std::mutex mu_;
  std::vector<Uuid> calls_;
  std::vector<std::string> cli_types_;
};

// Base fixture: a service with neither role links nor a pattern registry, so its removals leave
// bindings alone and its changes rebuild no patterns. A test that needs either replaces svc_ in
// its own body or in a derived SetUp.
class ConfigServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before base() is used. The pointers then stay null, and resetting them in
    // TearDown does nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two plug-ins only. The third CLI type, open_code_acp, is left unregistered, so that a test
    // can show it is accepted without a plug-in.
    registry_.register_plugin({"claude_code", "ClaudeCode", "", nullptr, ".claude", "claude"});
    registry_.register_plugin({"open_code", "OpenCode", "", nullptr, ".opencode", "opencode"});
    repo_ = std::make_unique<repo::AgentConfigRepository>(base());
    base_repo_ = std::make_unique<repo::BaseAgentRepository>(base(), box_);
    svc_ = std::make_unique<ConfigService>(*repo_, *base_repo_, registry_);
  }
  void TearDown() override {
    // The service keeps references to both repositories, so it goes before them, and they go
    // before the base fixture takes down what they were built on.
    svc_.reset();
    base_repo_.reset();
    repo_.reset();
    RepoTest::TearDown();
  }

  // Creates through the current svc_, so the record is cached and, where a registry is attached,
  // its patterns are taken in. An empty system prompt is filled in from the name. A failure is
  // recorded without ending the test and yields null, which the caller must check before relying
  // on the record.
  ConfigPtr create(CreateAgentRequest req) {
    if (req.system_prompt.empty()) req.system_prompt = "you are " + req.name;
    auto c = svc_->create(ctx(), req);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  // Reads the row through the repository, so the answer is what was written and not what the
  // service has cached. A failed read is recorded and yields an empty record, so the caller's
  // comparison can still run.
  model::AgentRoleConfig stored(const Uuid& id) {
    auto c = repo_->find_by_id(ctx(), id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : model::AgentRoleConfig{};
  }
  // Stores a base agent directly and returns its id even when the write fails; the failure is
  // recorded here.
  Uuid insert_base_agent(const std::string& name) {
    model::BaseAgent a;
    a.id = Uuid::random();
    a.name = name;
    a.type = "claude_code";
    EXPECT_TRUE(base_repo_->create(ctx(), a));
    return a.id;
  }

  // Members are destroyed in reverse order of declaration. box_ and registry_ stand first so that
  // they outlast the repository built with the one and the service that refers to the other.
  repo::SecretBox box_{repo::SecretBox::Key{9}};
  AdapterRegistry registry_;
  std::unique_ptr<repo::AgentConfigRepository> repo_;
  std::unique_ptr<repo::BaseAgentRepository> base_repo_;
  std::unique_ptr<ConfigService> svc_;
};

TEST_P(ConfigServiceTest, CreateAndUpdateApplyTheRoleDefaultAndReplaceEveryField) {
  // The role is left out on purpose: the empty text must become "agent" both in the returned
  // record and in the row.
  const auto c = create({.name = "dev", .max_tokens = 100, .mention_patterns = std::vector<std::string>{"dev", "开发"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->role, "agent");
  EXPECT_EQ(stored(c->id).role, "agent");
  EXPECT_FALSE(c->is_system);

  // Patterns and max tokens are omitted here although the role had two patterns and 100 tokens. An
  // update replaces fields rather than merging them, so both must end up cleared.
  auto u1 = svc_->update(ctx(), c->id, {.name = "dev", .role = "reviewer", .system_prompt = "p"});
  ASSERT_TRUE(u1);
  EXPECT_EQ((*u1)->role, "reviewer");
  // An update that leaves the patterns out clears them; max tokens too.
  EXPECT_FALSE((*u1)->mention_patterns.has_value());
  EXPECT_EQ((*u1)->max_tokens, 0);
  EXPECT_FALSE(stored(c->id).mention_patterns.has_value());

  auto u2 = svc_->update(ctx(), c->id, {.name = "dev2", .system_prompt = "p", .mention_patterns = std::vector<std::string>{"x"}});
  ASSERT_TRUE(u2);
  // The previous update had made this "reviewer". Leaving the role out does not keep that value;
  // it falls back to the default again.
  EXPECT_EQ((*u2)->role, "agent");
  EXPECT_EQ(stored(c->id).mention_patterns, std::vector<std::string>{"x"});
  // The cache serves the updated record; the earlier one is untouched.
  EXPECT_EQ(svc_->get_by_id(ctx(), c->id).value(), *u2);
  // u1 was handed out before the second update. It still reads "dev" because an update stores a
  // new record under the id instead of changing the shared one.
  EXPECT_EQ((*u1)->name, "dev");

  auto missing = svc_->update(ctx(), Uuid::random(), {.name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to find agent config: "));
}

// A role's mention patterns address it from the next message on, long
// before the registry's own reload time.
TEST_P(ConfigServiceTest, RoleChangesReachTheMentionPatternsAtOnce) {
  parser::PatternRegistry patterns(*repo_);
  parser::Parser mentions(patterns);
  svc_ = std::make_unique<ConfigService>(*repo_, *base_repo_, registry_, Clock::system(), std::nullopt, &patterns);
  const auto other = create({.name = "other", .mention_patterns = std::vector<std::string>{"@other"}});
  // Reads the stored roles in once. The test asks for no further refresh, so what the parser finds
  // afterwards has to come from the service reporting its own changes.
  ASSERT_TRUE(patterns.refresh(ctx()));
  const auto addressed = [&](std::string_view text) {
    auto ids = mentions.parse(ctx(), text, "");
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<std::string>{};
  };

  const auto writer = create({.name = "writer", .mention_patterns = std::vector<std::string>{"@writer"}});
  EXPECT_EQ(addressed("@writer draft it"), std::vector<std::string>{writer->id.to_string()});

  const CreateAgentRequest renamed{
      .name = "writer", .system_prompt = "p", .mention_patterns = std::vector<std::string>{"@pen"}};
  ASSERT_TRUE(svc_->update(ctx(), writer->id, renamed));
  EXPECT_EQ(addressed("@pen draft it"), std::vector<std::string>{writer->id.to_string()});
  // The old pattern must stop addressing the role as soon as the new one starts; adding "@pen"
  // without dropping "@writer" would pass the line above but fail here.
  EXPECT_TRUE(addressed("@writer draft it").empty());

  ASSERT_TRUE(svc_->remove(ctx(), writer->id));
  EXPECT_TRUE(addressed("@pen draft it").empty());
  // A removal takes out only its own role's patterns: the role that was there from the start is
  // still addressed.
  EXPECT_EQ(addressed("@other go"), std::vector<std::string>{other->id.to_string()});
}

// Every road that writes a role's patterns (create, copy, update, a
// package's import of a new role or over one) keeps the bound of all roles'
// patterns: past it the road is refused with the bound's text and stores
// nothing; a road that adds none passes at the bound.
TEST_P(ConfigServiceTest, EveryRoadThatAddsPatternsKeepsTheirBoundInAll) {
  parser::PatternRegistry patterns(*repo_);
  svc_ = std::make_unique<ConfigService>(*repo_, *base_repo_, registry_, Clock::system(), std::nullopt, &patterns);
  // The installation seeds a role. Clearing the table makes the pattern total start from zero, so
  // the arithmetic below is exact.
  exec("DELETE FROM agent_configs");
  // Roles whose patterns fill the bound but for one; the last has one.
  const auto many = [](int role, std::size_t n) {
    // Texts are numbered by role and index: many(9, 1) gives "@r9-0", and many(1008, 168) ends
    // with "@r1008-167". A role number not used elsewhere keeps a set from repeating another set's
    // texts.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("@r" + std::to_string(role) + "-" + std::to_string(i));
    return out;
  };
  // Stored beside the service, then read in once.
  std::shared_ptr<model::AgentRoleConfig> last;
  std::size_t stored_patterns = 0;
  // Fills up to 32767, one short of the bound of 32768. 163 roles take 200 patterns each, 32600
  // together, and the last takes the remaining 167, so the loop makes 164 roles.
  for (int r = 0; stored_patterns < parser::kMaxMentionPatterns - 1; ++r) {
    const std::size_t n = std::min<std::size_t>(200, parser::kMaxMentionPatterns - 1 - stored_patterns);
    last = std::make_shared<model::AgentRoleConfig>();
    last->id = Uuid::random();
    last->name = "r" + std::to_string(r);
    last->role = "developer";
    last->mention_patterns = many(r, n);
    last->created_at = last->updated_at = Clock::system().now();
    // Written through the repository, so the registry hears nothing of these roles until the
    // single refresh after the loop.
    ASSERT_TRUE(repo_->create(ctx(), *last));
    stored_patterns += n;
  }
  ASSERT_EQ(last->mention_patterns->size(), 167u);
  ASSERT_TRUE(patterns.refresh(ctx()));
  const auto count = [&] { return query_value<std::int64_t>("SELECT COUNT(*) FROM agent_configs"); };
  const std::int64_t roles = count();

  model::AgentRoleConfig packaged;
  packaged.id = Uuid::random();
  packaged.name = "packaged";
  packaged.role = "developer";
  packaged.system_prompt = "p";
  // Two patterns where there is room for one: 32767 + 2 = 32769.
  packaged.mention_patterns = many(1000, 2);
  model::AgentRoleConfig over_last = *last;
  // Replacing a role's patterns counts the difference: 32767 - 167 + 169 = 32769, one past the
  // bound. The update case below uses the same size.
  over_last.mention_patterns = many(1001, 169);
  const CreateAgentRequest two{.name = "two", .system_prompt = "p", .mention_patterns = many(1002, 2)};
  const CreateAgentRequest grown{.name = last->name, .system_prompt = "p", .mention_patterns = many(1003, 169)};
  // One way of writing a role, with its name for failure messages. The calls return different
  // result types, which are reduced to a Status so that one loop can check them alike.
  struct Road {
    const char* name;
    std::function<Status()> write;
  };
  const auto status = [](const auto& r) { return r ? Status{} : Status(tl::unexpected(r.error())); };
  const Road refused[] = {
      {"create", [&] { return status(svc_->create(ctx(), two)); }},
      {"copy", [&] { return status(svc_->copy(ctx(), last->id)); }},
      {"update", [&] { return status(svc_->update(ctx(), last->id, grown)); }},
      {"import of a new role", [&] { return status(svc_->import_role(ctx(), packaged)); }},
      {"import over a role", [&] { return status(svc_->import_role(ctx(), over_last)); }},
      {"a package's import whose first role alone would fit",
       [&] {
         // Each of the two roles brings one pattern, so the first alone would reach exactly 32768
         // and fit. Together they make 32769, and the batch must be refused before either is
         // written. Both carry the same text and still count twice, because the bound is on
         // patterns per role added up, not on distinct texts.
         model::AgentRoleConfig one = packaged;
         one.mention_patterns = many(1004, 1);
         model::AgentRoleConfig another = one;
         another.id = Uuid::random();
         another.name = "another";
         const model::AgentRoleConfig both[] = {one, another};
         const auto done = svc_->import_roles(ctx(), both);
         EXPECT_EQ(done.size(), 2u);
         for (const auto& r : done) {
           // Returning success for a batch in which any role was written makes the check in the
           // loop below fail, as partial success is not allowed here.
           if (r) return Status{};
           EXPECT_EQ(r.error().message(), done.front().error().message()) << "every role has the batch's refusal";
         }
         return status(done.front());
       }},
  };
  for (const auto& road : refused) {
    // A refused write must leave nothing behind, so each entry starts from the same 32767 patterns
    // and the order of the table does not matter.
    const Status st = road.write();
    ASSERT_FALSE(st) << road.name;
    EXPECT_EQ(st.error().message(), "too many mention patterns: at most 32768 in all roles") << road.name;
    // Callers can tell this refusal from other errors by its kind, not only by its text.
    EXPECT_TRUE(model::is_out_of_bounds(st.error())) << road.name;
    EXPECT_EQ(count(), roles) << road.name;
    EXPECT_EQ(stored(last->id).mention_patterns->size(), 167u) << road.name;
  }
  // One more fills the bound; a rename that keeps the count passes at it.
  ASSERT_TRUE(svc_->update(ctx(), last->id, {.name = "renamed", .system_prompt = "p", .mention_patterns = many(1007, 168)}));
  // The total is now exactly 32768. Swapping 168 patterns for 168 others adds none, so an update
  // must still pass when the bound is already reached.
  ASSERT_TRUE(svc_->update(ctx(), last->id, {.name = "again", .system_prompt = "p", .mention_patterns = many(1008, 168)}));
  parser::Parser mentions(patterns);
  // Index 167 is the last of the 168 patterns, so the whole new set has reached the parser.
  EXPECT_EQ(mentions.parse(ctx(), "@r1008-167 go", "").value(), std::vector<std::string>{last->id.to_string()});
  EXPECT_FALSE(svc_->create(ctx(), {.name = "one more", .system_prompt = "p", .mention_patterns = many(9, 1)}));
  // Removing a role makes room again.
  ASSERT_TRUE(svc_->remove(ctx(), last->id));
  // Removing the role frees its 168 patterns and leaves 32600, so the very request refused just
  // before now fits.
  EXPECT_TRUE(svc_->create(ctx(), {.name = "one more", .system_prompt = "p", .mention_patterns = many(9, 1)}));
}

TEST_P(ConfigServiceTest, CacheServesSharedRecordsUntilInvalidatedOrDeleted) {
  const auto c = create({.name = "dev"});
  auto first = svc_->get_by_id(ctx(), c->id);
  ASSERT_TRUE(first);
  // Compares pointers, not contents: create put its own record in the cache, and the read returns
  // that same object.
  EXPECT_EQ(*first, c);  // the one shared record

  // A change behind the service's back is not seen until invalidated.
  model::AgentRoleConfig behind = stored(c->id);
  behind.name = "changed elsewhere";
  ASSERT_TRUE(repo_->update(ctx(), behind));
  // The old name proves that the read was answered from the cache. After the invalidation the next
  // read has to go to the database and finds the new name.
  EXPECT_EQ(svc_->get_by_id(ctx(), c->id).value()->name, "dev");
  svc_->invalidate_cache(c->id);
  EXPECT_EQ(svc_->get_by_id(ctx(), c->id).value()->name, "changed elsewhere");

  ASSERT_TRUE(svc_->remove(ctx(), c->id));
  auto gone = svc_->get_by_id(ctx(), c->id);
  // Removal must drop the cached record as well as the row; otherwise this read would still
  // succeed.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_not_found(gone.error()));
}

TEST_P(ConfigServiceTest, DefaultByRole) {
  const auto before = svc_->list(ctx())->size();  // the installation seeds a role
  auto none = svc_->get_default_by_role(ctx(), "reviewer");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agent config not found");

  // "zed" is created before "alpha", so the expected "alpha" shows that, with no default marked,
  // the choice goes by name and not by creation order.
  create({.name = "zed", .role = "reviewer"});
  const auto alpha = create({.name = "alpha", .role = "reviewer"});
  // A default of another role value, which must not be picked when a reviewer is asked for.
  create({.name = "other", .role = "developer", .is_default = true});
  EXPECT_EQ(svc_->get_default_by_role(ctx(), "reviewer").value()->id, alpha->id);

  const auto marked = create({.name = "mid", .role = "reviewer", .is_default = true});
  EXPECT_EQ(svc_->get_default_by_role(ctx(), "reviewer").value()->id, marked->id);
  EXPECT_EQ(svc_->role_ids(ctx(), "reviewer")->size(), 3u);
  // Counts relative to the start because of the seeded role: zed, alpha, other and mid make the
  // four.
  EXPECT_EQ(svc_->list(ctx())->size(), before + 4);
}

TEST_P(ConfigServiceTest, BatchGenerateRunsAtMostFiveAtOnceAndKeepsTheOrder) {
  std::vector<Uuid> ids;
  // Six ids against a limit of five, so exactly one generation has to wait for a place.
  for (int i = 0; i < 6; ++i) ids.push_back(create({.name = "agent" + std::to_string(i)})->id);
  RecordingGenerator gen;
  gen.failing = ids[4];

  const auto result = svc_->batch_generate_config(ctx(), ids, "", gen);

  // Exactly five, not merely at most five: a service that ran the calls one by one would fail here
  // too. The first five sleep for 200, 180, 160, 140 and 120 ms, long enough to overlap, and the
  // sixth starts when one of them is done.
  EXPECT_EQ(gen.max_in_flight_.load(), 5);
  EXPECT_EQ(gen.calls_.size(), 6u);
  for (const auto& t : gen.cli_types_) EXPECT_EQ(t, "claude_code");
  EXPECT_EQ(result.total, 6);
  EXPECT_EQ(result.success, 5);
  EXPECT_EQ(result.failed, 1);
  ASSERT_EQ(result.results.size(), 6u);
  // Results must follow the order of the ids although the calls finish in another order, and one
  // failure must not disturb its neighbours.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& item = result.results[i];
    EXPECT_EQ(item.agent_id, ids[i]);
    EXPECT_EQ(item.agent_name, "agent" + std::to_string(i));
    if (i == 4) {
      EXPECT_EQ(item.status, "failed");
      EXPECT_EQ(item.error, "生成失败: disk full");
      // A failed item keeps zero counts.
      EXPECT_EQ(item.counts.skills, 0);
    } else {
      EXPECT_EQ(item.status, "success");
      // The counts belong to this id's own call, wherever it ran.
      const auto call = std::find(gen.calls_.begin(), gen.calls_.end(), ids[i]) - gen.calls_.begin();
      EXPECT_EQ(item.counts.skills, call + 1);
      EXPECT_EQ(item.counts.settings, call + 5);
    }
  }
  const Json j = to_json(result);
  // The key is absent on success, not present with an empty text.
  EXPECT_FALSE(j["results"][0].contains("error"));
  EXPECT_EQ(j["results"][4]["error"], "生成失败: disk full");
}

TEST_P(ConfigServiceTest, BatchGenerateReportsUnknownAgentsAndRefusesUnknownCliTypes) {
  const auto a = create({.name = "a"});
  const auto b = create({.name = "b"});
  const Uuid unknown = Uuid::random();
  RecordingGenerator gen;

  const auto result = svc_->batch_generate_config(ctx(), {a->id, unknown, b->id}, "open_code", gen);
  // An unknown id still counts in the total and keeps its place in the results, as a failed item
  // without a name. The generator is called only for the two known roles.
  EXPECT_EQ(result.total, 3);
  EXPECT_EQ(result.success, 2);
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(result.results[1].agent_id, unknown);
  EXPECT_EQ(result.results[1].status, "failed");
  EXPECT_EQ(result.results[1].error, "Agent不存在");
  EXPECT_EQ(result.results[1].agent_name, "");
  EXPECT_EQ(gen.cli_types_, (std::vector<std::string>{"open_code", "open_code"}));

  // A type no plug-in claims never reaches the generator, which would build
  // folder names from it.
  RecordingGenerator untouched;
  const auto refused = svc_->batch_generate_config(ctx(), {a->id}, "../../etc", untouched);
  EXPECT_TRUE(untouched.calls_.empty());
  EXPECT_EQ(refused.failed, 1);
  // The name is filled in although the type was refused, because the role itself was found; only
  // an unknown id leaves it empty.
  EXPECT_EQ(refused.results[0].agent_name, "a");
  EXPECT_EQ(refused.results[0].error, "unsupported agent type: ../../etc");

  // The CLI types need no plug-in of their own.
  RecordingGenerator acp;
  const auto accepted = svc_->batch_generate_config(ctx(), {a->id}, "open_code_acp", acp);
  EXPECT_EQ(accepted.success, 1);
  EXPECT_EQ(acp.cli_types_, (std::vector<std::string>{"open_code_acp"}));

  const auto empty = svc_->batch_generate_config(ctx(), {}, "", gen);
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.results.empty());
}

TEST_P(ConfigServiceTest, BatchUpdateBaseAgent) {
  const auto a = create({.name = "a"});
  const auto b = create({.name = "b"});
  const Uuid target = insert_base_agent("sonnet box");

  auto refused = svc_->batch_update_base_agent(ctx(), {a->id}, Uuid::random());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "目标基础Agent不存在");
  // The target base agent is checked before any role is touched, so a refusal leaves the role with
  // no base agent.
  EXPECT_TRUE(stored(a->id).base_agent_id.is_nil());

  const Uuid unknown = Uuid::random();
  auto result = svc_->batch_update_base_agent(ctx(), {a->id, unknown, b->id}, target);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->total, 3);
  EXPECT_EQ(result->success, 2);
  EXPECT_EQ(result->failed, 1);
  EXPECT_EQ(result->results[0].base_agent_name, "sonnet box");
  // Here an unknown role fails only its own item, and the role after it is still changed.
  EXPECT_EQ(result->results[1].error, "Agent不存在");
  EXPECT_EQ(result->results[1].base_agent_name, "");
  EXPECT_EQ(stored(b->id).base_agent_id, target);
  // The cached record must follow the write; the check above reads the row, this one reads through
  // the service.
  EXPECT_EQ(svc_->get_by_id(ctx(), a->id).value()->base_agent_id, target);
  EXPECT_FALSE(to_json(*result)["results"][0].contains("error"));
}

TEST_P(ConfigServiceTest, BatchUpdateFailedSaveKeepsTheCachedRecord) {
  const auto a = create({.name = "a"});  // cached by create
  const Uuid target = insert_base_agent("box");
  // Every later write to the table fails; the cached record still answers.
  exec(is_sqlite() ? "ALTER TABLE agent_configs RENAME TO agent_configs_gone"
                   : "RENAME TABLE agent_configs TO agent_configs_gone");

  auto result = svc_->batch_update_base_agent(ctx(), {a->id}, target);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failed, 1);
  EXPECT_EQ(result->results[0].status, "failed");
  EXPECT_FALSE(result->results[0].error.empty());
  // With the table renamed, only the cache can answer this read. The nil id shows that the new
  // base agent was not cached when its write failed.
  EXPECT_TRUE(svc_->get_by_id(ctx(), a->id).value()->base_agent_id.is_nil());
}

// The service as the server builds it, with the tables that point at a
// role.
class LinkedConfigServiceTest : public ConfigServiceTest {
 protected:
  void SetUp() override {
    ConfigServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    templates_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    skills_ = std::make_unique<repo::AgentSkillBindingRepository>(base());
    subagents_ = std::make_unique<repo::AgentSubagentBindingRepository>(base());
    commands_ = std::make_unique<repo::AgentCommandBindingRepository>(base());
    rules_ = std::make_unique<repo::AgentRuleBindingRepository>(base());
    settings_ = std::make_unique<repo::AgentSettingsBindingRepository>(base());
    // Replaces the service the base SetUp made. RoleLinks holds references, so the repositories
    // must be created first and kept as members of the fixture.
    svc_ = std::make_unique<ConfigService>(*repo_, *base_repo_, registry_, Clock::system(),
                                           RoleLinks{*skills_, *subagents_, *commands_, *rules_, *settings_,
                                                     *templates_});
  }
  void TearDown() override {
    svc_.reset();
    ConfigServiceTest::TearDown();
  }

  // One binding of every kind; the bound ids in the order skill, subagent,
  // command, rule, settings.
  std::vector<Uuid> bind_all(const Uuid& role) {
    // The targets are random ids with no skill, command or other catalogue entry behind them; a
    // binding row needs only the ids. Five different ones let a test see that each kind was copied
    // from its own table.
    std::vector<Uuid> targets;
    for (int i = 0; i < 5; ++i) targets.push_back(Uuid::random());
    const auto at = Clock::system().now();
    EXPECT_TRUE(skills_->create(ctx(), {Uuid::random(), role, targets[0], at}));
    EXPECT_TRUE(subagents_->create(ctx(), {Uuid::random(), role, targets[1], at}));
    EXPECT_TRUE(commands_->create(ctx(), {Uuid::random(), role, targets[2], at}));
    EXPECT_TRUE(rules_->create(ctx(), {Uuid::random(), role, targets[3], at}));
    EXPECT_TRUE(settings_->create(ctx(), {Uuid::random(), role, targets[4], at}));
    return targets;
  }

  void reference(const std::string& name, const std::vector<Uuid>& roles) {
    // A template keeps its roles as the text of a JSON array of id strings, which is the form the
    // reference lookup has to read.
    Json ids = Json::array();
    for (const Uuid& r : roles) ids.push_back(r.to_string());
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = name;
    t.agent_ids = dump_json(ids);
    ASSERT_TRUE(templates_->create(ctx(), t));
  }

  void make_system(const Uuid& id) {
    // The request type has no system flag, so the column is set directly. The record cached by
    // create would still say otherwise, hence the invalidation that follows.
    exec("UPDATE agent_configs SET is_system = 1 WHERE id = ?", id.to_string());
    svc_->invalidate_cache(id);
  }

  // A read that fails for whatever reason counts as absent.
  bool exists(const Uuid& id) { return repo_->find_by_id(ctx(), id).has_value(); }

  // The templates come in no fixed order.
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<repo::WorkflowTemplateRepository> templates_;
  std::unique_ptr<repo::AgentSkillBindingRepository> skills_;
  std::unique_ptr<repo::AgentSubagentBindingRepository> subagents_;
  std::unique_ptr<repo::AgentCommandBindingRepository> commands_;
  std::unique_ptr<repo::AgentRuleBindingRepository> rules_;
  std::unique_ptr<repo::AgentSettingsBindingRepository> settings_;
};

TEST_P(LinkedConfigServiceTest, CopyIsANewPlainRoleWithFourKindsOfBindingsButNotTheSettings) {
  // Default and requires-human are both set on the source, so finding them false on the copy shows
  // that they were reset and not just left at their initial values.
  const auto source = create({.name = "Lead",
                              .role = "architect",
                              .system_prompt = "lead it",
                              .max_tokens = 900,
                              .is_default = true,
                              .requires_human = true,
                              .mention_patterns = std::vector<std::string>{"lead"}});
  const auto targets = bind_all(source->id);

  auto copy = svc_->copy(ctx(), source->id);
  ASSERT_TRUE(copy) << copy.error().message();
  const model::AgentRoleConfig c = stored((*copy)->id);
  EXPECT_NE(c.id, source->id);
  EXPECT_EQ(c.name, "Lead (副本)");
  EXPECT_EQ(c.role, "architect");
  EXPECT_EQ(c.system_prompt, "lead it");
  EXPECT_EQ(c.max_tokens, 900);
  EXPECT_EQ(c.mention_patterns, std::vector<std::string>{"lead"});
  EXPECT_FALSE(c.is_default);
  EXPECT_FALSE(c.requires_human);

  EXPECT_EQ(*skills_->find_target_ids(ctx(), c.id), std::vector<Uuid>{targets[0]});
  EXPECT_EQ(*subagents_->find_target_ids(ctx(), c.id), std::vector<Uuid>{targets[1]});
  EXPECT_EQ(*commands_->find_target_ids(ctx(), c.id), std::vector<Uuid>{targets[2]});
  EXPECT_EQ(*rules_->find_target_ids(ctx(), c.id), std::vector<Uuid>{targets[3]});
  EXPECT_TRUE(settings_->find_target_ids(ctx(), c.id)->empty());
  // The settings binding is neither copied nor moved: the copy has none and the source still has
  // its own.
  EXPECT_EQ(*settings_->find_target_ids(ctx(), source->id), std::vector<Uuid>{targets[4]});

  auto missing = svc_->copy(ctx(), Uuid::random());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_P(LinkedConfigServiceTest, RemovalRefusesSystemAndReferencedRolesByNameAndIsAllOrNothing) {
  using Outcome = Removal::Outcome;
  const auto free_role = create({.name = "Free"});
  const auto sys = create({.name = "Sys"});
  const auto used = create({.name = "Used"});
  make_system(sys->id);
  reference("Pipeline", {used->id});
  reference("Review", {used->id, sys->id});

  // One role: only the templates count, a system role goes like any other.
  auto one = svc_->remove_unreferenced(ctx(), used->id);
  // A refusal is an ordinary value with an outcome, not an error, so the result holds a value even
  // though nothing was removed.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->outcome, Outcome::Referenced);
  ASSERT_EQ(one->referenced.size(), 1u);
  EXPECT_EQ(sorted(one->referenced[0].template_names), (std::vector<std::string>{"Pipeline", "Review"}));
  EXPECT_TRUE(exists(used->id));

  // A batch: the system role refuses it first, else every listed role is
  // named with its templates; either way nothing goes.
  auto batch = svc_->remove_unreferenced_roles(ctx(), {free_role->id, sys->id, used->id});
  ASSERT_TRUE(batch);
  // The used role in this batch is listed by templates as well. The system role decides the
  // outcome, and only its name is reported.
  EXPECT_EQ(batch->outcome, Outcome::SystemRole);
  EXPECT_EQ(batch->system_role_name, "Sys");
  batch = svc_->remove_unreferenced_roles(ctx(), {Uuid::random(), free_role->id, used->id});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->outcome, Outcome::Referenced);
  ASSERT_EQ(batch->referenced.size(), 1u);
  EXPECT_EQ(batch->referenced[0].id, used->id);
  // Positions count in the ids as given, unknown ones included: the random id is 0, the free role
  // 1 and the used role 2.
  EXPECT_EQ(batch->referenced[0].position, 2u);
  EXPECT_EQ(batch->referenced[0].name, "Used");
  EXPECT_EQ(sorted(batch->referenced[0].template_names), (std::vector<std::string>{"Pipeline", "Review"}));
  for (const auto& c : {free_role, sys, used}) EXPECT_TRUE(exists(c->id)) << c->name;

  // Unknown ids are passed over; what is left goes with its bindings.
  bind_all(free_role->id);
  batch = svc_->remove_unreferenced_roles(ctx(), {Uuid::random(), free_role->id});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->outcome, Outcome::Removed);
  EXPECT_FALSE(exists(free_role->id));
  // The row going is not enough; the binding made just before has to go with it.
  EXPECT_TRUE(skills_->find_target_ids(ctx(), free_role->id)->empty());

  // Templates that cannot be read refuse both forms.
  exec("DROP TABLE workflow_templates");
  // Even a single role is refused when the templates cannot be read, since nobody can tell whether
  // one lists it. Dropping the table comes last because the earlier steps need it.
  EXPECT_EQ(svc_->remove_unreferenced(ctx(), sys->id)->outcome, Outcome::ReferencesUnknown);
  EXPECT_EQ(svc_->remove_unreferenced_roles(ctx(), {used->id})->outcome, Outcome::ReferencesUnknown);
  EXPECT_TRUE(exists(sys->id));
  EXPECT_TRUE(exists(used->id));
}

// The roads that write many roles at once (a package's import, a batch
// removal) rebuild the mention patterns once for all of them, and leave
// every role addressed as its write left it.
TEST_P(LinkedConfigServiceTest, BulkRoadsRebuildTheMentionPatternsOnce) {
  parser::PatternRegistry patterns(*repo_);
  parser::Parser mentions(patterns);
  svc_ = std::make_unique<ConfigService>(*repo_, *base_repo_, registry_, Clock::system(),
                                         RoleLinks{*skills_, *subagents_, *commands_, *rules_, *settings_,
                                                   *templates_},
                                         &patterns);
  const auto installed = create({.name = "installed", .is_default = true,
                                 .mention_patterns = std::vector<std::string>{"@installed"}});
  // Done before the rebuild counter is read below, so that a rebuild it causes is not counted
  // against the import.
  ASSERT_TRUE(patterns.refresh(ctx()));
  const auto addressed = [&](std::string_view text) { return mentions.parse(ctx(), text, "").value(); };

  // 99 roles: 97 new, one over the installed role, and the first new one
  // again at the end, changed once more.
  std::vector<model::AgentRoleConfig> package;
  for (int i = 0; i < 97; ++i) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "p" + std::to_string(i);
    c.role = "developer";
    c.system_prompt = "p";
    c.mention_patterns = std::vector<std::string>{"@p" + std::to_string(i), "@team"};
    package.push_back(c);
  }
  // Same id as the installed role, so the import has to change that role in place instead of
  // adding a row.
  model::AgentRoleConfig over = *installed;
  over.system_prompt = "from the package";
  over.mention_patterns = std::vector<std::string>{"@installed", "@team"};
  package.push_back(over);
  // Repeats the id of entry 0 at index 98. Entry 0 creates the role and this one must then update
  // it, which works only if the later write sees the earlier one.
  model::AgentRoleConfig again = package.front();
  again.mention_patterns = std::vector<std::string>{"@again"};
  package.push_back(again);

  const auto rows = [&] { return query_value<std::int64_t>("SELECT COUNT(*) FROM agent_configs"); };
  const std::int64_t before = rows();
  const auto builds = patterns.builds();
  const auto done = svc_->import_roles(ctx(), package);
  EXPECT_EQ(patterns.builds(), builds + 1) << "one rebuild for the package";
  ASSERT_EQ(done.size(), package.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    ASSERT_TRUE(done[i]) << i << ": " << done[i].error().message();
    // Indexes 0 to 96 are new ids; 97 is the installed role and 98 the repeated one, so both of
    // those are updates.
    EXPECT_EQ(*done[i], i < 97 ? RoleImport::Created : RoleImport::Updated) << i;
  }
  // 99 entries add only 97 rows, because two of them change existing roles.
  EXPECT_EQ(rows(), before + 97);
  EXPECT_EQ(addressed("@p96\n@installed"), (std::vector<std::string>{package[96].id.to_string(), installed->id.to_string()}));
  EXPECT_EQ(addressed("@again"), std::vector<std::string>{again.id.to_string()});
  EXPECT_TRUE(addressed("@p0").empty()) << "the later entry of an id wins";
  const auto served = svc_->get_by_id(ctx(), installed->id).value();
  EXPECT_EQ(served->system_prompt, "from the package");
  EXPECT_TRUE(served->is_default) << "the installation's flags stay";
  EXPECT_EQ(stored(again.id).mention_patterns, again.mention_patterns);

  // A batch removal: one rebuild, and the roles are known as removed ones.
  std::vector<Uuid> doomed;
  // Entries 1 to 50, fifty roles. Entry 0 was changed by the repeat, and entry 51 is kept to show
  // that the removal stops where it should.
  for (int i = 1; i < 51; ++i) doomed.push_back(package[static_cast<std::size_t>(i)].id);
  bind_all(doomed.front());
  const auto before_removal = patterns.builds();
  auto removal = svc_->remove_unreferenced_roles(ctx(), doomed);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->outcome, Removal::Outcome::Removed);
  EXPECT_EQ(patterns.builds(), before_removal + 1) << "one rebuild for the batch";
  EXPECT_EQ(rows(), before + 97 - 50);
  EXPECT_TRUE(addressed("@p1\n@p50").empty());
  EXPECT_EQ(addressed("@p51"), std::vector<std::string>{package[51].id.to_string()});
  // A removed role no longer addresses anything but can still be recognised by its old pattern.
  EXPECT_EQ(mentions.parse_removed("@p50").size(), 1u);
  EXPECT_TRUE(skills_->find_target_ids(ctx(), doomed.front())->empty());
  // A second registry reads everything from the database. Comparing its snapshot with the one
  // built up through the service's changes shows whether the two ways of getting there agree.
  parser::PatternRegistry read(*repo_);
  ASSERT_TRUE(read.refresh(ctx()));
  EXPECT_EQ(patterns.snapshot()->entries().size(), read.snapshot()->entries().size());
  EXPECT_EQ(patterns.snapshot()->pattern_entries(), read.snapshot()->pattern_entries());
}

// TEST_P tests run only for a suite that is instantiated, and a derived fixture is a suite of its
// own, so each of the two needs its line.
ORBANA_REPO_TEST_SUITE(ConfigServiceTest);
ORBANA_REPO_TEST_SUITE(LinkedConfigServiceTest);

}  // namespace
}  // namespace orbana::agent
