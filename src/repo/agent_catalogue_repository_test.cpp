// Agent, workflow, package and catalogue repositories on SQLite and MySQL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_env.h"
#include "db/time_forms.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/knowledge_base_repository.h"
#include "repo/market_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/settings_repository.h"
#include "repo/skill_registry_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/team_package_version_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Time = std::chrono::system_clock::time_point;

// The repositories put this text after a prefix of their own, so expected messages are built from
// the same constant and do not depend on the database.
const std::string kNoRows(db::kNoRowsText);

// 2026-03-01 02:00:00.123456 UTC: whole microseconds, which both databases keep.
Time start_instant() {
  using namespace std::chrono;
  // The fraction is not zero on purpose: it shows whether a column keeps microseconds or, as the
  // market test expects, cuts the time to whole seconds.
  return Time(sys_days(year(2026) / March / 1) + hours(2) + microseconds(123456));
}

// Keys with different fill bytes differ, which the secrets test uses to open a value with the
// wrong key.
SecretBox::Key test_key(std::uint8_t fill) {
  SecretBox::Key k;
  k.fill(fill);
  return k;
}

// Shared ground for the repository tests. The factories below stamp records from clock_, and a
// repository built with the same clock stamps its own writes from it, so times can be compared for
// equality and not just for being close. Raw SQL through exec() and query_value() is used to see
// or damage what is stored without going through the repository being tested.
class AgentCatalogueRepoTest : public testing::RepoTest {
 protected:
  // The test's own steps are stamped with the clock: advance it between
  // rows whose order matters.
  Time tick() {
    // A whole second, so that two rows still differ in columns that keep no fraction.
    clock_.advance(1s);
    // The clock stands still until the next advance. A write made right after tick() is therefore
    // stamped with exactly the returned time, and tests compare against it.
    return clock_.now();
  }

  // Each call advances the clock, so agents made one after another have rising creation times. The
  // token and the default flag are left for the test to set.
  model::BaseAgent make_base_agent(std::string name, std::string type) {
    model::BaseAgent a;
    a.id = Uuid::random();
    a.name = std::move(name);
    a.type = std::move(type);
    a.cli_path = "claude";
    a.max_tokens = 4096;
    a.timeout_minutes = 30;
    a.created_at = a.updated_at = tick();
    return a;
  }

  // Sets no times, because create() is expected to write them into the record. agent_ids is raw
  // JSON text, or nullopt for a template that has no list at all.
  model::WorkflowTemplate make_template(std::string name, std::optional<std::string> agent_ids) {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = std::move(name);
    t.description = "team " + t.name;
    t.agent_ids = std::move(agent_ids);
    t.transitions = R"([{"fromAgentId":"a","toAgentId":"b","type":"next","triggerHint":"","waitFor":null}])";
    t.estimated_time = "1h";
    return t;
  }

  // For tags and agents nullopt differs from an empty list: it is stored as the JSON text null.
  // Because each call ticks, lists that show the newest first return skills in the reverse of the
  // order they were made.
  model::Skill make_skill(std::string name, std::optional<std::vector<std::string>> tags, std::string source,
                          std::optional<std::vector<std::string>> agents, std::string description = "") {
    model::Skill s;
    s.id = Uuid::random();
    s.name = std::move(name);
    s.description = std::move(description);
    s.tags = std::move(tags);
    s.source_type = std::move(source);
    s.supported_agents = std::move(agents);
    s.status = "active";
    s.created_at = s.updated_at = tick();
    return s;
  }

  // Works for record types that have an id, a name, a description and both times; the tests use it
  // for commands, rules and subagents.
  template <class Record>
  Record make_asset(std::string name, std::string description = "") {
    Record r;
    r.id = Uuid::random();
    r.name = std::move(name);
    r.description = std::move(description);
    r.created_at = r.updated_at = tick();
    return r;
  }

  // Reads the flag with plain SQL, so the check does not lean on the repository whose switching of
  // defaults it verifies. It returns a list because more than one default is the very fault it
  // must be able to show.
  std::vector<std::string> default_base_agents() {
    std::vector<std::string> out;
    auto rows = db().query(ctx(), "SELECT id FROM base_agents WHERE is_default = 1");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.get<std::string>(0).value());
    }
    return out;
  }

  // A trigger that fails any update making `id` the default base agent.
  void refuse_default_for(const Uuid& id) {
    // SQLite can put the condition in a WHEN clause; MySQL triggers have none, so there the test
    // sits in the body and SIGNAL raises the error. The id is written into the text because a
    // trigger cannot hold bound parameters. Updates that clear the flag pass, so only the later
    // step of a switch fails.
    if (is_sqlite()) {
      exec(
          "CREATE TRIGGER refuse_default BEFORE UPDATE OF is_default ON base_agents WHEN NEW.is_default = 1 AND "
          "NEW.id = '" +
          id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END");
    } else {
      exec(
          "CREATE TRIGGER refuse_default BEFORE UPDATE ON base_agents FOR EACH ROW BEGIN IF NEW.is_default = 1 AND "
          "NEW.id = '" +
          id.to_string() + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test trigger'; END IF; END");
    }
  }

  // JSON stored the way older versions wrote it: as a BLOB on SQLite.
  std::string legacy_json_placeholder() const { return is_sqlite() ? "CAST(? AS BLOB)" : "?"; }

  // The fixture is built anew for each test, so each one starts from the same instant whatever ran
  // before it.
  FakeClock clock_{start_instant()};
  // Repositories that write and read secrets in one test must share this key, or the values do not
  // open again.
  SecretBox box_{test_key(42)};
};

// Keeps the order of the items, so a test can check sorting with ElementsAre and bare membership
// with UnorderedElementsAre.
template <class T>
std::vector<std::string> names_of(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// ---- defaults and transactions -------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, BaseAgentSetDefaultKeepsOneDefaultAndRollsBackWhenTheSecondUpdateFails) {
  // Base agents already in the table would take part in the list and default checks below.
  exec("DELETE FROM base_agents");
  BaseAgentRepository repo(base(), box_, clock_);
  auto a = make_base_agent("alpha", "open_code");
  a.is_default = true;
  auto b = make_base_agent("bravo", "open_code");
  auto c = make_base_agent("charlie", "claude_code");
  for (const auto* x : {&a, &b, &c}) ASSERT_TRUE(repo.create(ctx(), *x));

  const Time switched = tick();
  ASSERT_TRUE(repo.set_default(ctx(), b.id));
  EXPECT_THAT(default_base_agents(), ElementsAre(b.id.to_string()));
  // The agent that loses the flag is stamped as well as the one that gains it, while an agent that
  // had no part in the switch keeps its time.
  EXPECT_EQ(repo.find_by_id(ctx(), a.id)->updated_at, switched);
  EXPECT_EQ(repo.find_by_id(ctx(), b.id)->updated_at, switched);
  EXPECT_EQ(repo.find_by_id(ctx(), c.id)->updated_at, c.updated_at);
  // bravo leads as the default although its type sorts last. Then charlie's "claude_code" comes
  // before alpha's "open_code", even though alpha is first by name.
  auto listed = repo.list(ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(names_of(*listed), ElementsAre("bravo", "charlie", "alpha"));  // default, then type, then name

  refuse_default_for(c.id);
  // Moves the clock off the time of the earlier switch, so a stamp left behind by the failed
  // attempt would be noticed.
  tick();
  auto failed = repo.set_default(ctx(), c.id);
  ASSERT_FALSE(failed);
  // The caller gets a general text; the trigger's own message is kept out of it.
  EXPECT_EQ(failed.error().message(), "failed to set default: database error");
  EXPECT_THAT(default_base_agents(), ElementsAre(b.id.to_string()));
  EXPECT_EQ(repo.find_by_id(ctx(), b.id)->updated_at, switched) << "the cleared flag must be rolled back";

  // For base agents an unknown id is not an error: the old default is cleared and nothing takes
  // its place. Workflow templates behave differently, as the next test shows.
  ASSERT_TRUE(repo.set_default(ctx(), Uuid::random()));
  auto none = repo.find_default(ctx());
  ASSERT_TRUE(none) << none.error().message();
  // Having no default is a success with an empty optional, so the result and the optional inside
  // it are checked separately.
  EXPECT_FALSE(*none);
}

TEST_P(AgentCatalogueRepoTest, WorkflowDefaultMovesAtomicallyAndSystemTemplatesCannotBeDeleted) {
  WorkflowTemplateRepository repo(base(), clock_);
  // The test relies on the schema coming with a system template that is the default; it is needed
  // again below for the refused deletion.
  auto seeded = repo.get_default(ctx());
  ASSERT_TRUE(seeded) << seeded.error().message();
  ASSERT_TRUE(seeded->is_system);

  auto one = make_template("one", R"([])");
  auto two = make_template("two", std::nullopt);
  // Ticks between the two creations, so that a time taken from the wrong template cannot match.
  tick();
  ASSERT_TRUE(repo.create(ctx(), one));
  const Time two_created = tick();
  ASSERT_TRUE(repo.create(ctx(), two));
  // create() writes its stamps back into the caller's record, so the object can be used afterwards
  // without reading it again.
  EXPECT_EQ(two.created_at, two_created);
  EXPECT_EQ(two.updated_at, two_created);

  tick();
  ASSERT_TRUE(repo.set_default(ctx(), two.id));
  auto def = repo.get_default(ctx());
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->id, two.id);
  EXPECT_EQ(def->updated_at, two_created) << "set_default leaves updated_at alone";
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM workflow_templates WHERE is_default = 1"), 1);
  EXPECT_EQ(model::to_json(*def)["routableTeams"], Json()) << "no routable teams is null";
  // A missing agent list is an SQL NULL here, not the JSON text null that skills use for missing
  // tags. Queries on this column have to allow for that.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM workflow_templates WHERE id = ? AND agent_ids IS NULL",
                                      two.id.to_string()),
            1);

  const Uuid unknown = Uuid::random();
  // Clearing the old flags comes before it is known that the target does not exist. Both steps
  // must share one transaction, or a mistyped id would leave the system with no default.
  auto missing = repo.set_default(ctx(), unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workflow template not found: " + unknown.to_string());
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(repo.get_default(ctx())->id, two.id) << "the cleared flags must be rolled back";

  auto refused = repo.remove(ctx(), seeded->id);
  ASSERT_FALSE(refused);
  // One text covers both a system template and an unknown id, so the caller cannot tell from it
  // which of the two applied.
  EXPECT_EQ(refused.error().message(), "cannot delete system template or template not found");
  EXPECT_TRUE(repo.find_by_id(ctx(), seeded->id));
  ASSERT_TRUE(repo.remove(ctx(), one.id));
  auto gone = repo.find_by_id(ctx(), one.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to find workflow template: " + kNoRows);

  // Only exactly 1 is a set flag.
  exec("UPDATE workflow_templates SET is_default = 2 WHERE id = ?", two.id.to_string());
  EXPECT_FALSE(repo.find_by_id(ctx(), two.id)->is_default);
  // With its flag at 2 the row no longer counts as the default for this lookup either, and unlike
  // find_default() for base agents, having none is an error here.
  auto no_default = repo.get_default(ctx());
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message(), "no default workflow template found: " + kNoRows);

  // A name is looked up exactly, the newest of that name first.
  auto again = make_template("two", std::nullopt);
  tick();
  ASSERT_TRUE(repo.create(ctx(), again));
  // Two templates are now called "two". The later one is returned, not the one that was made the
  // default earlier.
  EXPECT_EQ(repo.find_id_by_name(ctx(), "two").value(), again.id);
  // The trailing space matters on MySQL, where many collations ignore it in a comparison.
  EXPECT_FALSE(repo.find_id_by_name(ctx(), "two ").value());
  // A name that is not in the table, here because its template was removed above, gives an empty
  // optional and not an error.
  EXPECT_FALSE(repo.find_id_by_name(ctx(), "one").value());
}

// ---- lookups by JSON content -------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, FindByAgentIdMatchesArrayElementsOnBothQueryPaths) {
  WorkflowTemplateRepository repo(base(), clock_);
  const std::string x = Uuid::random().to_string();
  const std::string y = Uuid::random().to_string();
  // The id stands twice in one array. A query that joins templates with their array elements would
  // return this template twice unless it removes duplicates.
  auto twice = make_template("lists x twice", "[\"" + x + "\",\"" + y + "\",\"" + x + "\"]");
  auto other = make_template("lists y", "[\"" + y + "\"]");
  auto empty = make_template("no agents", std::nullopt);
  for (auto* t : {&twice, &other, &empty}) ASSERT_TRUE(repo.create(ctx(), *t));
  const std::string legacy_id = Uuid::random().to_string();
  // Inserted with plain SQL, because the repository would write the array in its present form and
  // the old form would go untested.
  exec(
      "INSERT INTO workflow_templates (id, name, description, agent_ids, estimated_time, is_system, is_default, "
      "created_at, updated_at) VALUES (?, 'legacy blob', '', " +
          legacy_json_placeholder() + ", '', 0, 0, ?, ?)",
      legacy_id, "[\"" + x + "\"]", clock_.now(), clock_.now());
  // Confirms that the cast took effect; if the value were plain text, the old storage form would
  // not be covered at all.
  if (is_sqlite()) {
    ASSERT_EQ(query_value<std::string>("SELECT typeof(agent_ids) FROM workflow_templates WHERE id = ?", legacy_id),
              "blob");
  }

  auto found = repo.find_by_agent_id(ctx(), Uuid::parse(x).value());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(names_of(*found), UnorderedElementsAre("lists x twice", "legacy blob"));
  // The order of the result is not part of the check above, so the template is looked up by id
  // before its other fields are compared.
  const auto it = std::find_if(found->begin(), found->end(), [&](const auto& t) { return t.id == twice.id; });
  ASSERT_NE(it, found->end());
  EXPECT_EQ(it->agent_ids, twice.agent_ids);
  EXPECT_EQ(it->transitions, twice.transitions);
  EXPECT_EQ(it->description, twice.description);
  EXPECT_EQ(it->estimated_time, "1h");
  EXPECT_EQ(it->created_at, twice.created_at);

  // An array the JSON table function cannot read fails the exact query
  // (SQLite); the text match then answers and still finds every template.
  exec(
      "INSERT INTO workflow_templates (id, name, description, agent_ids, estimated_time, is_system, is_default, "
      "created_at, updated_at) VALUES (?, 'damaged', '', ?, '', 0, 0, ?, ?)",
      Uuid::random().to_string(), "[\"" + x + "\", oops", clock_.now(), clock_.now());
  // Now the damaged row makes reading the arrays fail, but its text still contains the id. It is
  // found together with the two rows that the exact query had returned.
  auto fallback = repo.find_by_agent_id(ctx(), Uuid::parse(x).value());
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_THAT(names_of(*fallback), UnorderedElementsAre("lists x twice", "legacy blob", "damaged"));

  // The damaged row is still in the table, so on SQLite this also checks that the text match
  // returns nothing for an id no template lists.
  auto nobody = repo.find_by_agent_id(ctx(), Uuid::random());
  ASSERT_TRUE(nobody) << nobody.error().message();
  EXPECT_TRUE(nobody->empty());
}

TEST_P(AgentCatalogueRepoTest, SkillFiltersCombineInOrderAndMatchWholeElements) {
  SkillRepository repo(base(), clock_);
  // "web" and "webapp" are both present so that a match on part of a tag would be seen. gamma has
  // two tags and two agents, to show that an element is found wherever it stands in the array.
  auto alpha =
      make_skill("alpha", std::vector<std::string>{"web"}, "personal", std::vector<std::string>{"claude_code"});
  auto beta = make_skill("beta", std::vector<std::string>{"webapp"}, "personal", std::vector<std::string>{"open_code"});
  auto gamma = make_skill("gamma", std::vector<std::string>{"web", "api"}, "federated",
                          std::vector<std::string>{"open_code", "claude_code"}, "scrapes the web");
  auto delta = make_skill("delta", std::nullopt, "personal", std::nullopt);
  for (const auto* s : {&alpha, &beta, &gamma, &delta}) ASSERT_TRUE(repo.create(ctx(), *s));
  // Missing tags are kept as the JSON text null, so code reading this column meets a valid JSON
  // value that is not an array.
  EXPECT_EQ(query_value<std::string>("SELECT tags FROM skills WHERE id = ?", delta.id.to_string()), "null");

  struct Case {
    model::SkillListQuery q;
    std::vector<std::string> names;  // newest first
  };
  // The arguments are tag, source, search and agent, in that order, and an empty string leaves
  // that filter out.
  auto q = [](std::string tag, std::string source, std::string search, std::string agent) {
    model::SkillListQuery out;
    out.tag = std::move(tag);
    out.source_type = std::move(source);
    out.search = std::move(search);
    out.agent_type = std::move(agent);
    return out;
  };
  // The filters are joined by AND. In the search "l_h" the underscore stands for any one
  // character, so it matches the "lph" in "alpha". The last two rows differ only in the agent
  // type, which turns one match into none.
  const Case cases[] = {
      {q("", "", "", ""), {"delta", "gamma", "beta", "alpha"}},
      {q("web", "", "", ""), {"gamma", "alpha"}},  // not "webapp"
      {q("webapp", "", "", ""), {"beta"}},
      {q("we", "", "", ""), {}},
      {q("", "federated", "", ""), {"gamma"}},
      {q("", "", "", "claude_code"), {"gamma", "alpha"}},
      {q("", "", "scrap", ""), {"gamma"}},  // description
      {q("", "", "l_h", ""), {"alpha"}},    // "_" stays a wildcard
      {q("web", "", "", "open_code"), {"gamma"}},
      {q("web", "personal", "alp", "claude_code"), {"alpha"}},  // five values bound before paging
      {q("web", "personal", "alp", "open_code"), {}},
  };
  for (const auto& c : cases) {
    auto page = repo.list(ctx(), c.q);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(names_of(page->items), c.names) << "tag=" << c.q.tag << " source=" << c.q.source_type
                                              << " search=" << c.q.search << " agent=" << c.q.agent_type;
    // Each expected result fits on the first page, so the total has to equal the number of names.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.names.size()));
  }

  // A tags array stored as a BLOB by an older version still matches.
  exec(
      "INSERT INTO skills (id, name, tags, source_type, use_count, status, is_public, created_at, updated_at) "
      "VALUES (?, 'legacy', " +
          legacy_json_placeholder() + ", 'personal', 0, 'active', 0, ?, ?)",
      Uuid::random().to_string(), std::string(R"(["web"])"), tick(), clock_.now());
  // The old row was stamped last, so it comes first in the list, ahead of the rows made by the
  // repository.
  auto legacy = repo.list(ctx(), q("web", "", "", ""));
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_THAT(names_of(legacy->items), ElementsAre("legacy", "gamma", "alpha"));

  auto tags = repo.get_all_tags(ctx());
  ASSERT_TRUE(tags) << tags.error().message();
  // Each tag is listed once, although three skills carry "web", and the skill whose tags are null
  // adds nothing. The order is left open.
  EXPECT_THAT(*tags, UnorderedElementsAre("web", "webapp", "api"));
}

// ---- paging ---------------------------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, CatalogueListsClampThePageSizeAndCountEveryMatch) {
  // 105 rows are just over one page at the largest size, so a second, partly filled page exists.
  CommandRepository repo(base(), clock_);
  for (int i = 0; i < 105; ++i) {
    // Starting at 1000 gives the names equal width, from cmd-1000 for the oldest to cmd-1104 for
    // the newest.
    ASSERT_TRUE(repo.create(ctx(), make_asset<model::Command>("cmd-" + std::to_string(1000 + i))));
  }
  struct Case {
    std::int64_t page, size;
    std::size_t count;
    std::string first;
  };
  // A size of 10000 is cut to 100, so page 1 runs from cmd-1104 down to cmd-1005 and page 2 holds
  // the five from cmd-1004 to cmd-1000. Page 0 with size 0 becomes page 1 with 20 rows, and page
  // -5 becomes page 1. Page 3 with size 500, cut to 100, starts after row 200 and is empty.
  const Case cases[] = {
      {1, 10000, 100, "cmd-1104"}, {2, 10000, 5, "cmd-1004"}, {0, 0, 20, "cmd-1104"},
      {-5, 10, 10, "cmd-1104"},    {3, 500, 0, ""},
  };
  for (const auto& c : cases) {
    model::CommandListQuery q;
    q.page = c.page;
    q.page_size = c.size;
    auto got = repo.list(ctx(), q);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->items.size(), c.count) << c.page << "/" << c.size;
    // The total counts the matches and not the rows on the page, so it stays 105 even for the
    // empty page.
    EXPECT_EQ(got->total, 105);
    if (!got->items.empty()) {
      EXPECT_EQ(got->items.front().name, c.first);
    }
  }
  model::CommandListQuery search;
  search.search = "cmd-100";
  auto found = repo.list(ctx(), search);
  ASSERT_TRUE(found) << found.error().message();
  // "cmd-100" is found in cmd-1000 to cmd-1009, ten names; cmd-1100 does not contain it.
  EXPECT_EQ(found->total, 10);
  EXPECT_EQ(found->items.size(), 10u);
}

TEST_P(AgentCatalogueRepoTest, RegistryAndKnowledgeBaseFiltersBindTypeStatusThenSearch) {
  SkillRegistryRepository registries(base(), box_, clock_);
  KnowledgeBaseRepository bases(base(), box_, clock_);
  // Ticks once per registry, so their order of creation is fixed and "newest first" can be checked
  // below.
  auto registry = [&](std::string name, std::string display, std::string type, std::string status) {
    model::SkillRegistry r;
    r.id = Uuid::random();
    r.name = std::move(name);
    r.display_name = std::move(display);
    r.type = std::move(type);
    r.url = "https://example.test/" + r.name;
    r.sync_status = model::RegistrySyncStatus::Pending;
    r.status = std::move(status);
    r.created_at = tick();
    return r;
  };
  for (auto r : {registry("hub-one", "Team Hub", "github", "active"), registry("hub-two", "Hub", "github", "disabled"),
                 registry("lab", "Team Lab", "gitlab", "active"), registry("api", "Hub API", "api", "active")}) {
    ASSERT_TRUE(registries.create(ctx(), r));
  }
  // Empty strings leave a filter out and a size of 0 asks for the default page size. If the query
  // fails, the failure is recorded and an empty list goes on to the comparison.
  auto registry_names = [&](std::string type, std::string status, std::string search, std::int64_t size = 0) {
    RegistryListQuery q;
    q.type = std::move(type);
    q.status = std::move(status);
    q.search = std::move(search);
    q.size = size;
    auto got = registries.list(ctx(), q);
    EXPECT_TRUE(got) << got.error().message();
    return got ? names_of(got->items) : std::vector<std::string>{};
  };
  // Each filter removes something here: hub-two has the type but not the status, and lab and api
  // have the status but not the type. Values bound in the wrong order would match nothing.
  EXPECT_THAT(registry_names("github", "active", ""), ElementsAre("hub-one"));
  EXPECT_THAT(registry_names("", "active", "Team"), ElementsAre("lab", "hub-one"));  // display name
  // Without a status the disabled registry is listed too.
  EXPECT_THAT(registry_names("github", "", "hub"), ElementsAre("hub-two", "hub-one"));
  EXPECT_THAT(registry_names("", "", "", 2), ElementsAre("api", "lab"));  // "size" is the page size
  auto active = registries.find_by_status(ctx(), "active");
  ASSERT_TRUE(active);
  EXPECT_THAT(names_of(*active), UnorderedElementsAre("hub-one", "lab", "api"));
  // A status that no registry has gives an empty list, not an error.
  EXPECT_TRUE(registries.find_by_status(ctx(), "nothing")->empty());

  model::KnowledgeBase kb;
  kb.id = Uuid::random();
  kb.name = "docs";
  kb.type = "mcp";
  kb.status = "active";
  kb.description = "design notes";
  kb.created_at = kb.updated_at = tick();
  ASSERT_TRUE(bases.create(ctx(), kb));
  model::KnowledgeBaseListQuery kq;
  kq.type = "mcp";
  kq.status = "active";
  kq.search = "notes";  // the description counts for knowledge bases
  // Knowledge bases are read in two steps: first a page of ids with the total, then the records
  // for those ids.
  auto ids = bases.list_ids(ctx(), kq);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->total, 1);
  auto kbs = bases.find_by_ids(ctx(), ids->items);
  ASSERT_TRUE(kbs) << kbs.error().message();
  EXPECT_THAT(names_of(*kbs), ElementsAre("docs"));
  // Only the type changes; the status and the search would still match, so an empty result shows
  // that the type filter is applied.
  kq.type = "api";
  EXPECT_TRUE(bases.list_ids(ctx(), kq)->items.empty());
}

// ---- bindings ---------------------------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, EveryLinkTableListsIdsFromBothSidesAndDeletesByOwnerOrPair) {
  // One check for all the link tables, taking each repository by value as a generic argument. The
  // table and column names are passed in so that the stored row can be read with plain SQL: a
  // repository that swapped owner and target both when writing and when reading would otherwise
  // look right.
  auto check = [&](auto repo, const std::string& table, const std::string& owner_col, const std::string& target_col) {
    using Binding = typename decltype(repo)::Binding;
    SCOPED_TRACE(table);
    const Uuid o1 = Uuid::random(), o2 = Uuid::random(), t1 = Uuid::random(), t2 = Uuid::random();
    // Three links, o1-t1, o1-t2 and o2-t1: o1 has two targets and t1 has two owners, so each
    // direction has to return more than one id.
    for (auto [o, t] : {std::pair{o1, t1}, std::pair{o1, t2}, std::pair{o2, t1}}) {
      ASSERT_TRUE(repo.create(ctx(), Binding{Uuid::random(), o, t, tick()}));
    }
    EXPECT_EQ(query_value<std::int64_t>(
                  "SELECT COUNT(*) FROM " + table + " WHERE " + owner_col + " = ? AND " + target_col + " = ?",
                  o1.to_string(), t2.to_string()),
              1);
    EXPECT_THAT(repo.find_target_ids(ctx(), o1).value(), UnorderedElementsAre(t1, t2));
    EXPECT_THAT(repo.find_owner_ids(ctx(), t1).value(), UnorderedElementsAre(o1, o2));
    EXPECT_TRUE(repo.exists_binding(ctx(), o1, t2).value());

    ASSERT_TRUE(repo.delete_binding(ctx(), o1, t2));
    // The pair o1-t2 is gone, while o1-t1 must stay; the list of o1's targets below shows it.
    EXPECT_FALSE(repo.exists_binding(ctx(), o1, t2).value());
    ASSERT_TRUE(repo.delete_binding(ctx(), o1, t2)) << "an unlinked pair is no error";
    // Links the same pair a second time. That is allowed, and t1 is then listed twice, so a caller
    // that needs distinct ids must remove duplicates or ask exists_binding() first.
    ASSERT_TRUE(repo.create(ctx(), Binding{Uuid::random(), o1, t1, tick()}));
    EXPECT_THAT(repo.find_target_ids(ctx(), o1).value(), ElementsAre(t1, t1));

    // Removes both copies of o1-t1 at once, but must not touch o2, which shares the target.
    ASSERT_TRUE(repo.delete_by_owner(ctx(), o1));
    EXPECT_TRUE(repo.find_target_ids(ctx(), o1).value().empty());
    EXPECT_THAT(repo.find_target_ids(ctx(), o2).value(), ElementsAre(t1));
    // Like an unlinked pair, an owner without links can be deleted without an error, so callers
    // need not look first.
    ASSERT_TRUE(repo.delete_by_owner(ctx(), Uuid::random()));
  };
  check(AgentCommandBindingRepository(base()), "agent_command_bindings", "agent_role_id", "command_id");
  check(AgentRuleBindingRepository(base()), "agent_rule_bindings", "agent_role_id", "rule_id");
  check(AgentSettingsBindingRepository(base()), "agent_settings_bindings", "agent_role_id", "settings_id");
  check(AgentSubagentBindingRepository(base()), "agent_subagent_bindings", "agent_role_id", "subagent_id");
  check(AgentSkillBindingRepository(base()), "agent_skill_bindings", "agent_role_id", "skill_id");
  check(CommandSkillBindingRepository(base()), "command_skill_bindings", "command_id", "skill_id");
  check(SubagentSkillBindingRepository(base()), "subagent_skill_bindings", "subagent_id", "skill_id");

  // The same method name reads different sides in different tables.
  AgentCommandBindingRepository role_commands(base());
  CommandSkillBindingRepository command_skills(base());
  const Uuid role = Uuid::random(), command = Uuid::random(), skill = Uuid::random();
  ASSERT_TRUE(role_commands.create(ctx(), {Uuid::random(), role, command, tick()}));
  ASSERT_TRUE(command_skills.create(ctx(), {Uuid::random(), command, skill, tick()}));
  // In the first table the command is the target, so the method returns the roles that own the
  // links. In the second the command is the owner, and the same name returns its skills.
  EXPECT_THAT(role_commands.find_by_command_id(ctx(), command).value(), ElementsAre(role));
  EXPECT_THAT(command_skills.find_by_command_id(ctx(), command).value(), ElementsAre(skill));
}

TEST_P(AgentCatalogueRepoTest, JoinedListsReturnWholeEntitiesNewestEntityFirst) {
  CommandRepository commands(base(), clock_);
  RuleRepository rules(base(), clock_);
  SubagentRepository subagents(base(), clock_);
  SkillRepository skills(base(), clock_);
  // The links need only an id for the role; no agent configuration with this id is created.
  const Uuid role = Uuid::random();

  auto old_cmd = make_asset<model::Command>("old-cmd", "first");
  auto new_cmd = make_asset<model::Command>("new-cmd");
  auto rule = make_asset<model::Rule>("rule");
  auto old_sub = make_asset<model::Subagent>("old-sub");
  auto new_sub = make_asset<model::Subagent>("new-sub");
  auto old_skill = make_skill("old-skill", std::vector<std::string>{"t"}, "personal", std::nullopt);
  auto new_skill = make_skill("new-skill", std::nullopt, "federated", std::vector<std::string>{"open_code"});
  // This field and the agent list are set so that a join which leaves out some skill columns would
  // be noticed.
  new_skill.source_registry_id = Uuid::random();
  ASSERT_TRUE(commands.create(ctx(), old_cmd) && commands.create(ctx(), new_cmd));
  ASSERT_TRUE(rules.create(ctx(), rule));
  ASSERT_TRUE(subagents.create(ctx(), old_sub) && subagents.create(ctx(), new_sub));
  ASSERT_TRUE(skills.create(ctx(), old_skill) && skills.create(ctx(), new_skill));

  // Links made newest entity first, so link order and entity order differ.
  AgentCommandBindingRepository role_commands(base());
  AgentRuleBindingRepository role_rules(base());
  AgentSubagentBindingRepository role_subagents(base());
  CommandSkillBindingRepository command_skills(base());
  SubagentSkillBindingRepository subagent_skills(base());
  for (const auto& c : {old_cmd, new_cmd})
    ASSERT_TRUE(role_commands.create(ctx(), {Uuid::random(), role, c.id, tick()}));
  ASSERT_TRUE(role_rules.create(ctx(), {Uuid::random(), role, rule.id, tick()}));
  for (const auto& s : {old_sub, new_sub})
    ASSERT_TRUE(role_subagents.create(ctx(), {Uuid::random(), role, s.id, tick()}));
  for (const auto& s : {old_skill, new_skill}) {
    ASSERT_TRUE(command_skills.create(ctx(), {Uuid::random(), new_cmd.id, s.id, tick()}));
    ASSERT_TRUE(subagent_skills.create(ctx(), {Uuid::random(), old_sub.id, s.id, tick()}));
  }

  // Returns the commands themselves through the link table, so no second lookup by id is needed.
  auto cmds = role_commands.find_commands_by_agent_role_id(ctx(), role);
  ASSERT_TRUE(cmds) << cmds.error().message();
  EXPECT_THAT(names_of(*cmds), ElementsAre("new-cmd", "old-cmd"));
  EXPECT_EQ(cmds->back().description, "first");
  // The link row was made later and has a time of its own. Equality with the command's time shows
  // that the column is taken from the right table of the join.
  EXPECT_EQ(cmds->back().created_at, old_cmd.created_at);
  EXPECT_THAT(names_of(role_rules.find_rules_by_agent_role_id(ctx(), role).value()), ElementsAre("rule"));
  EXPECT_THAT(names_of(role_subagents.find_subagents_by_agent_role_id(ctx(), role).value()),
              ElementsAre("new-sub", "old-sub"));
  // Both joins return skills in the same form, so the two results go through the same checks.
  for (const auto& got : {command_skills.find_skills_by_command_id(ctx(), new_cmd.id),
                          subagent_skills.find_skills_by_subagent_id(ctx(), old_sub.id)}) {
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_THAT(names_of(*got), ElementsAre("new-skill", "old-skill"));
    EXPECT_EQ((*got)[0].source_registry_id, new_skill.source_registry_id);
    EXPECT_EQ((*got)[0].supported_agents, new_skill.supported_agents);
    EXPECT_EQ((*got)[1].tags, old_skill.tags);
  }
  EXPECT_TRUE(role_commands.find_commands_by_agent_role_id(ctx(), Uuid::random()).value().empty());
}

// ---- sealed secrets ----------------------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, SecretsAreSealedAtRestAndPlainLegacyValuesStillRead) {
  BaseAgentRepository agents(base(), box_, clock_);
  SkillRegistryRepository registries(base(), box_, clock_);
  KnowledgeBaseRepository bases(base(), box_, clock_);

  auto agent = make_base_agent("sealed", "claude_code");
  agent.api_token = "sk-base-agent-token-0001";
  ASSERT_TRUE(agents.create(ctx(), agent));
  // Read with plain SQL, because the repository would open the value before returning it.
  const std::string stored =
      query_value<std::string>("SELECT api_token FROM base_agents WHERE id = ?", agent.id.to_string());
  EXPECT_THAT(stored, StartsWith("enc:v1:"));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr(agent.api_token)));
  EXPECT_EQ(agents.find_by_id(ctx(), agent.id)->api_token, agent.api_token);
  // The update has to seal the value as well, not only the first insert.
  agent.api_token = "sk-base-agent-token-0002";
  ASSERT_TRUE(agents.update(ctx(), agent));
  EXPECT_EQ(agents.find_by_id(ctx(), agent.id)->api_token, "sk-base-agent-token-0002");
  auto no_token = make_base_agent("no token", "open_code");
  ASSERT_TRUE(agents.create(ctx(), no_token));
  // An empty token is stored as it is and not sealed, so an empty column still means that no token
  // was set.
  EXPECT_EQ(query_value<std::string>("SELECT api_token FROM base_agents WHERE id = ?", no_token.id.to_string()), "");

  // Written before sealing existed.
  const Uuid legacy = Uuid::random();
  exec(
      "INSERT INTO base_agents (id, name, type, api_token, max_tokens, timeout_minutes, is_default, created_at, "
      "updated_at) VALUES (?, 'legacy', 'claude_code', 'sk-plain-legacy', 1, 1, 0, ?, ?)",
      legacy.to_string(), clock_.now(), clock_.now());
  // A value without the "enc:v1:" prefix is returned unchanged, which keeps rows from before
  // sealing readable.
  EXPECT_EQ(agents.find_by_id(ctx(), legacy)->api_token, "sk-plain-legacy");

  model::SkillRegistry reg;
  reg.id = Uuid::random();
  reg.name = "hub";
  reg.type = "github";
  reg.url = "https://example.test/hub";
  // In a registry the user name is sealed along with the token, as the checks below expect.
  reg.auth_config = model::StringMap{{"token", "ghp_registry_token"}, {"username", "bot"}};
  reg.sync_status = model::RegistrySyncStatus::Pending;
  reg.status = "active";
  reg.created_at = tick();
  ASSERT_TRUE(registries.create(ctx(), reg));
  const std::string auth =
      query_value<std::string>("SELECT auth_config FROM skill_registries WHERE id = ?", reg.id.to_string());
  EXPECT_THAT(auth, StartsWith(R"({"token":"enc:v1:)"));
  EXPECT_THAT(auth, ::testing::Not(HasSubstr("ghp_registry_token")));
  // Searched for with its quotes: three letters alone could turn up by chance inside a sealed
  // value, but a quoted value could not.
  EXPECT_THAT(auth, ::testing::Not(HasSubstr("\"bot\"")));
  EXPECT_EQ(registries.find_by_name(ctx(), "hub")->auth_config, reg.auth_config);

  model::KnowledgeBase kb;
  kb.id = Uuid::random();
  kb.name = "kb";
  kb.type = "mcp";
  kb.status = "active";
  kb.config = model::StringMap{{"endpoint", "https://kb.example.test/mcp"}, {"token", "kb-bearer-token"}};
  kb.created_at = kb.updated_at = tick();
  ASSERT_TRUE(bases.create(ctx(), kb));
  const std::string config =
      query_value<std::string>("SELECT config FROM knowledge_bases WHERE id = ?", kb.id.to_string());
  // In a knowledge base the endpoint stays readable in the column and the token next to it is
  // sealed, so which values are sealed depends on the key and the kind of record.
  EXPECT_THAT(config, HasSubstr(R"("endpoint":"https://kb.example.test/mcp")"));
  EXPECT_THAT(config, HasSubstr(R"("token":"enc:v1:)"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("kb-bearer-token")));
  EXPECT_EQ(bases.find_by_id(ctx(), kb.id)->config, kb.config);
  // Puts a plain token inside the JSON, the same case as the old base agent above but for a value
  // within a map.
  exec("UPDATE knowledge_bases SET config = ? WHERE id = ?", std::string(R"({"token":"plain-kb-token"})"),
       kb.id.to_string());
  EXPECT_EQ(bases.find_by_id(ctx(), kb.id)->config, (model::StringMap{{"token", "plain-kb-token"}}));

  // Under another key a sealed value is an error, never a wrong token.
  SecretBox other(test_key(7));
  // The row was sealed with box_ and is read here through a repository that holds another key. The
  // message names the column, so the failing value can be found.
  auto wrong = BaseAgentRepository(base(), other, clock_).find_by_id(ctx(), agent.id);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("failed to find base agent: api_token: sealed secret does not open"));
  // One secret that does not open fails the whole list. A damaged sync status, by contrast, only
  // drops its own row, as the counters test shows.
  auto wrong_list = SkillRegistryRepository(base(), other, clock_).find_by_status(ctx(), "active");
  ASSERT_FALSE(wrong_list);
  EXPECT_THAT(wrong_list.error().message(), StartsWith("failed to scan registry: auth_config: token: "));
}

TEST_P(AgentCatalogueRepoTest, SqliteFileHoldsNoPlainSecret) {
  if (!is_sqlite()) GTEST_SKIP() << "checks the SQLite file itself";
  BaseAgentRepository agents(base(), box_, clock_);
  SkillRegistryRepository registries(base(), box_, clock_);
  KnowledgeBaseRepository bases(base(), box_, clock_);
  // Three different texts, one for each table that holds secrets, so a match in the file also says
  // which repository wrote it in the clear.
  const std::string tokens[] = {"sk-file-check-agent-token", "ghp-file-check-registry", "kb-file-check-token"};

  auto agent = make_base_agent("file", "claude_code");
  agent.api_token = tokens[0];
  ASSERT_TRUE(agents.create(ctx(), agent));
  model::SkillRegistry reg;
  reg.id = Uuid::random();
  reg.name = "file-hub";
  reg.type = "api";
  reg.url = "https://example.test";
  reg.auth_config = model::StringMap{{"token", tokens[1]}};
  reg.sync_status = model::RegistrySyncStatus::Pending;
  reg.status = "active";
  reg.created_at = tick();
  ASSERT_TRUE(registries.create(ctx(), reg));
  model::KnowledgeBase kb;
  kb.id = Uuid::random();
  kb.name = "file-kb";
  kb.type = "api";
  kb.status = "active";
  kb.config = model::StringMap{{"token", tokens[2]}};
  kb.created_at = kb.updated_at = tick();
  ASSERT_TRUE(bases.create(ctx(), kb));

  // Asks SQLite for the path of its main file, so the test need not know where the fixture put it.
  auto file_row = db().query_one(ctx(), "SELECT file FROM pragma_database_list WHERE name = 'main'");
  ASSERT_TRUE(file_row) << file_row.error().message();
  const std::string path = file_row->get<std::string>(0).value();
  // Closed before the file is read: in write-ahead mode new rows can stay in a separate file until
  // the last connection closes. Nothing after this line may use the database.
  db().close();
  const std::string bytes = testing::read_file_text(path);
  // Shows that the sealed rows really are in these bytes. Without this check, not finding the
  // tokens would prove nothing.
  ASSERT_NE(bytes.find("enc:v1:"), std::string::npos) << "the rows should be in " << path;
  for (const auto& t : tokens) EXPECT_EQ(bytes.find(t), std::string::npos) << t;
}

// ---- missing rows ---------------------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, MissingRowsReportTheirOwnTexts) {
  const Uuid id = Uuid::random();
  // These repositories are built without a clock; nothing below depends on a written time.
  CommandRepository commands(base());
  RuleRepository rules(base());
  SubagentRepository subagents(base());
  SettingsRepository settings(base());
  SkillRepository skills(base());
  SkillRegistryRepository registries(base(), box_);
  KnowledgeBaseRepository bases(base(), box_);
  AgentConfigRepository configs(base());
  BaseAgentRepository agents(base(), box_);
  WorkflowTemplateRepository templates(base());

  // A lookup that wrongly succeeds becomes "<found>", so it fails the comparison with readable
  // text and error() is not called on a success.
  auto error_of = [](const auto& r) { return r ? std::string("<found>") : r.error().message(); };
  // The prefix differs between repositories, "... not found: " in some and "failed to find ...: "
  // in others, and each is followed by the no-rows text. Changing one of them changes what callers
  // of that repository see.
  const std::pair<std::string, std::string> cases[] = {
      {error_of(commands.find_by_id(ctx(), id)), "command not found: " + kNoRows},
      {error_of(commands.find_by_name(ctx(), "x")), "command not found: " + kNoRows},
      {error_of(rules.find_by_id(ctx(), id)), "rule not found: " + kNoRows},
      {error_of(subagents.find_by_name(ctx(), "x")), "subagent not found: " + kNoRows},
      {error_of(settings.find_by_id(ctx(), id)), "settings not found: " + kNoRows},
      {error_of(skills.find_by_id(ctx(), id)), "skill not found: " + kNoRows},
      {error_of(skills.find_by_name(ctx(), "x")), "skill not found: " + kNoRows},
      {error_of(registries.find_by_id(ctx(), id)), "registry not found: " + kNoRows},
      {error_of(bases.find_by_name(ctx(), "x")), "knowledge base not found: " + kNoRows},
      {error_of(configs.find_by_id(ctx(), id)), "failed to find agent config: " + kNoRows},
      {error_of(agents.find_by_id(ctx(), id)), "failed to find base agent: " + kNoRows},
      {error_of(templates.find_by_id(ctx(), id)), "failed to find workflow template: " + kNoRows},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The kind of the error survives the added prefix, so callers can test for a missing row without
  // reading the text.
  EXPECT_TRUE(is_not_found(commands.find_by_id(ctx(), id).error()));

  exec("DELETE FROM base_agents");
  // These three lookups treat a missing row as a normal answer: they succeed with an empty
  // optional. Callers must check the optional as well as the result.
  EXPECT_EQ(agents.find_default(ctx()).value(), std::nullopt);
  EXPECT_EQ(MarketRepository(base(), box_).find_by_id(ctx(), id).value(), std::nullopt);
  EXPECT_EQ(TeamPackageVersionRepository(base()).find_by_name(ctx(), "x").value(), std::nullopt);

  // A broken table is a failure, not a missing row.
  exec("DROP TABLE commands");
  // Comes last because the table is gone afterwards. The prefix is now "failed to find command: "
  // and not "command not found: ", which keeps a database fault from passing for a missing record.
  EXPECT_THAT(error_of(commands.find_by_id(ctx(), id)), StartsWith("failed to find command: "));
}

// ---- per-table storage rules -------------------------------------------------------------------

TEST_P(AgentCatalogueRepoTest, AgentConfigStoresNullsAndReadsThemBack) {
  AgentConfigRepository repo(base(), clock_);
  // Configurations already in the table would disturb the role, order and count checks below.
  exec("DELETE FROM agent_configs");
  // Ticks on each call, so zed is the oldest of the four and mia the newest.
  auto make = [&](std::string name, std::string role) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.role = std::move(role);
    c.created_at = c.updated_at = tick();
    return c;
  };
  // The names and flags are chosen so that order by name, by age and by flag give different lists.
  // amy carries the optional fields, while zed leaves them unset.
  auto plain = make("zed", "developer");
  auto rich = make("amy", "developer");
  rich.base_agent_id = Uuid::random();
  rich.mention_patterns = std::vector<std::string>{"@amy", "@dev"};
  rich.temperature = 0.25;
  rich.max_tokens = 2048;
  auto boss = make("bob", "reviewer");
  boss.is_system = true;
  auto fallback = make("mia", "developer");
  fallback.is_default = true;
  for (const auto* c : {&plain, &rich, &boss, &fallback}) ASSERT_TRUE(repo.create(ctx(), *c));

  // An id that was never set is stored as SQL NULL and not as a row of zeros, and so are the unset
  // time and path.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM agent_configs WHERE id = ? AND base_agent_id IS NULL AND "
                                      "config_generated_at IS NULL AND config_path IS NULL",
                                      plain.id.to_string()),
            1);
  EXPECT_EQ(query_value<std::string>("SELECT mention_patterns FROM agent_configs WHERE id = ?", plain.id.to_string()),
            "null");
  auto got = repo.find_by_id(ctx(), plain.id);
  ASSERT_TRUE(got) << got.error().message();
  // The way back: NULL is read as the nil id, which the JSON then shows as zeros. The reader of
  // the JSON therefore sees a string here, but null for the missing patterns.
  EXPECT_TRUE(got->base_agent_id.is_nil());
  EXPECT_FALSE(got->mention_patterns);
  EXPECT_FALSE(got->config_generated_at);
  const Json j = model::to_json(*got);
  EXPECT_EQ(j["baseAgentId"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(j["mentionPatterns"], Json());
  // An unset time and path are left out of the JSON altogether, unlike the patterns, whose key is
  // present with the value null.
  EXPECT_FALSE(j.contains("configGeneratedAt") || j.contains("configPath"));

  auto r = repo.find_by_id(ctx(), rich.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base_agent_id, rich.base_agent_id);
  EXPECT_EQ(r->mention_patterns, rich.mention_patterns);
  // 0.25 is exact in binary, so plain equality is enough.
  EXPECT_EQ(r->temperature, 0.25);

  // Damaged or NULL columns read as empty values.
  exec("UPDATE agent_configs SET mention_patterns = 'not json', description = NULL WHERE id = ?", rich.id.to_string());
  if (is_sqlite()) {  // a MySQL date-time column cannot hold such text
    exec("UPDATE agent_configs SET config_generated_at = 'yesterday' WHERE id = ?", rich.id.to_string());
  }
  // The row must still load. Unreadable patterns come back as none, a NULL description as an empty
  // string and, on SQLite, an unreadable time as unset.
  r = repo.find_by_id(ctx(), rich.id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->mention_patterns);
  EXPECT_EQ(r->description, "");
  EXPECT_FALSE(r->config_generated_at);

  // One call writes the time, the path and updated_at, and both times must be this same instant.
  const Time generated = tick();
  ASSERT_TRUE(repo.update_config_generated_at(ctx(), plain.id, "/data/agent-configs/zed"));
  got = repo.find_by_id(ctx(), plain.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config_generated_at, generated);
  EXPECT_EQ(got->updated_at, generated);
  EXPECT_EQ(got->config_path, "/data/agent-configs/zed");

  // The ids are fetched first and then turned into records. The order has to survive the second
  // step: mia leads because it is the role's default, ahead of amy and zed.
  EXPECT_THAT(names_of(repo.find_by_ids(ctx(), repo.find_ids_by_role(ctx(), "developer").value()).value()),
              ElementsAre("mia", "amy", "zed"));
  EXPECT_EQ(repo.find_first_by_role(ctx(), "developer").value()->name, "mia");
  // No configuration with that role is an empty optional and not an error.
  EXPECT_FALSE(repo.find_first_by_role(ctx(), "designer").value());
  // Names match exactly: MySQL's `=` alone would take "amy " for "amy".
  EXPECT_EQ(repo.find_id_by_name(ctx(), "amy").value(), rich.id);
  EXPECT_FALSE(repo.find_id_by_name(ctx(), "amy ").value());
  EXPECT_FALSE(repo.find_id_by_name(ctx(), "Amy").value());
  // In the full list the system entry comes first and the rest follow by name. The default flag
  // has no weight here: amy stands before mia.
  EXPECT_THAT(names_of(repo.list(ctx()).value()), ElementsAre("bob", "amy", "mia", "zed"));

  // ghost is never created. Updating it succeeds and stamps the caller's record but adds no row,
  // so success does not prove that the configuration exists.
  auto ghost = make("ghost", "developer");
  const Time stamped = tick();
  ASSERT_TRUE(repo.update(ctx(), ghost));
  EXPECT_EQ(ghost.updated_at, stamped);
  EXPECT_EQ(repo.list(ctx()).value().size(), 4u);
}

TEST_P(AgentCatalogueRepoTest, MarketsAndPackageVersionsKeepRfc3339TextToTheSecond) {
  // In this POSIX form the sign is reversed: "CST-8" is eight hours ahead of UTC. A fixed zone
  // makes the stored local text predictable on each machine.
  testing_support::ScopedTz tz("CST-8");
  MarketRepository markets(base(), box_, clock_);
  TeamPackageVersionRepository versions(base(), clock_);

  auto empty = versions.list_all(ctx());
  ASSERT_TRUE(empty) << empty.error().message();
  // The package list distinguishes "no list" from an empty list, while markets below return a
  // plain empty one.
  EXPECT_FALSE(*empty) << "no versions is no list at all";
  EXPECT_TRUE(markets.list(ctx()).value().empty());

  model::Market m;
  // create() gives the market an id of its own, so a value set beforehand is replaced and callers
  // must use m.id as it is after the call.
  const Uuid preset = Uuid::random();
  m.id = preset;
  m.name = "main";
  m.url = "https://git.example.test/market.git";
  m.branch = "main";
  m.enabled = true;
  m.check_interval = "0 3 * * *";
  ASSERT_TRUE(markets.create(ctx(), m));
  EXPECT_NE(m.id, preset);
  // 02:00:00.123456 UTC is stored as 10:00:00 with the offset +08:00: local time, with the
  // fraction dropped.
  EXPECT_EQ(query_value<std::string>("SELECT created_at FROM markets WHERE id = ?", m.id.to_string()),
            "2026-03-01T10:00:00+08:00");

  tick();
  // Records a failed sync: there is no sync time, only the error, and last_synced_at stays unset.
  ASSERT_TRUE(markets.update_sync_status(ctx(), m.id, std::nullopt, "clone failed"));
  auto got = markets.find_by_id(ctx(), m.id);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->last_synced_at);
  EXPECT_EQ((*got)->last_error, "clone failed");
  // What is read back is the starting instant cut to whole seconds, so comparing it with the exact
  // clock value would fail.
  EXPECT_EQ((*got)->created_at, std::chrono::floor<std::chrono::seconds>(start_instant()));
  EXPECT_EQ(model::to_json(**got)["lastSyncedAt"], Json());
  exec("UPDATE markets SET last_synced_at = 'not a time' WHERE id = ?", m.id.to_string());
  got = markets.find_by_id(ctx(), m.id);
  ASSERT_TRUE(got && *got);
  // Text that is no time reads as the zero time and not as unset. The configuration's generated
  // time, tested above, becomes unset in the same case.
  EXPECT_EQ((*got)->last_synced_at, db::kZeroTime);

  model::TeamPackageVersion v;
  v.name = "frontend-team";
  v.version = "1.0.0";
  ASSERT_TRUE(versions.create(ctx(), v));
  // An unset workflow is stored as the all-zero id in text, not as NULL as in the agent
  // configurations. A query for versions without a workflow must look for that text.
  EXPECT_EQ(query_value<std::string>("SELECT workflow_id FROM team_package_versions WHERE id = ?", v.id.to_string()),
            "00000000-0000-0000-0000-000000000000");
  v.workflow_id = Uuid::random();
  v.version = "1.1.0";
  v.last_synced_at = tick();
  ASSERT_TRUE(versions.update(ctx(), v));
  auto found = versions.find_by_name(ctx(), "frontend-team");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->workflow_id, v.workflow_id);
  EXPECT_EQ((*found)->version, "1.1.0");
  // The time in v still has its fraction, so it is cut to the second before being compared with
  // the stored one.
  EXPECT_EQ((*found)->last_synced_at, std::chrono::floor<std::chrono::seconds>(*v.last_synced_at));
  auto all = versions.list_all(ctx());
  ASSERT_TRUE(all && *all);
  // The update changed the existing row and did not add a second one for the new version.
  EXPECT_EQ((*all)->size(), 1u);
}

TEST_P(AgentCatalogueRepoTest, CountersRiseInsideTheDatabase) {
  SkillRepository skills(base(), clock_);
  KnowledgeBaseRepository bases(base(), box_, clock_);
  SkillRegistryRepository registries(base(), box_, clock_);

  auto s = make_skill("counted", std::nullopt, "personal", std::nullopt);
  ASSERT_TRUE(skills.create(ctx(), s));
  const Time used = tick();
  // Called twice with only the id. The second call must add to the stored number, and the record s
  // still has its old count, so the result has to be read from the database.
  ASSERT_TRUE(skills.increment_use_count(ctx(), s.id));
  ASSERT_TRUE(skills.increment_use_count(ctx(), s.id));
  auto got = skills.find_by_id(ctx(), s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->use_count, 2);
  EXPECT_EQ(got->updated_at, used);
  // Sets the count to a given number instead of adding to it, and takes the id as text. An id that
  // matches nothing is accepted without an error.
  ASSERT_TRUE(skills.update_use_count(ctx(), s.id.to_string(), 40));
  ASSERT_TRUE(skills.update_use_count(ctx(), "no-such-skill", 7));
  EXPECT_EQ(skills.find_by_id(ctx(), s.id)->use_count, 40);

  model::KnowledgeBase kb;
  kb.id = Uuid::random();
  kb.name = "asked";
  kb.type = "api";
  kb.status = "active";
  kb.created_at = kb.updated_at = tick();
  ASSERT_TRUE(bases.create(ctx(), kb));
  EXPECT_FALSE(bases.find_by_id(ctx(), kb.id)->last_query_at);
  const Time queried = tick();
  ASSERT_TRUE(bases.update_query_stats(ctx(), kb.id));
  ASSERT_TRUE(bases.update_query_stats(ctx(), kb.id));
  auto k = bases.find_by_id(ctx(), kb.id);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->query_count, 2);
  EXPECT_EQ(k->last_query_at, queried);
  // Counting queries sets last_query_at and leaves updated_at alone, whereas counting a skill's
  // use moves its updated_at.
  EXPECT_EQ(k->updated_at, kb.updated_at);

  model::SkillRegistry reg;
  reg.id = Uuid::random();
  reg.name = "synced";
  reg.type = "api";
  reg.url = "https://example.test";
  reg.auth_config = model::StringMap{{"token", "t"}};
  reg.sync_status = model::RegistrySyncStatus::Pending;
  reg.status = "active";
  reg.created_at = tick();
  ASSERT_TRUE(registries.create(ctx(), reg));
  const Time synced = tick();
  ASSERT_TRUE(registries.update_sync_status(ctx(), reg.id, model::RegistrySyncStatus::Success, 12));
  auto r = registries.find_by_id(ctx(), reg.id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sync_status, model::RegistrySyncStatus::Success);
  EXPECT_EQ(r->skill_count, 12);
  EXPECT_EQ(r->last_sync_at, synced);
  // Only the fields of the sync result may change; the registry's own status and its sealed login
  // must come through the update untouched.
  EXPECT_EQ(r->status, "active");
  EXPECT_EQ(r->auth_config, reg.auth_config);

  // Only this server writes the sync status: any other stored text is a
  // damaged row.
  exec("UPDATE skill_registries SET sync_status = 'syncing' WHERE id = ?", reg.id.to_string());
  // Reading the damaged row by id fails with an internal error that names the text found. It is
  // not reported as missing, because the row is there.
  r = registries.find_by_id(ctx(), reg.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to find registry: unknown registry sync status \"syncing\"");
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);

  // The lists leave that row out and show the rest.
  model::SkillRegistry other = reg;
  other.id = Uuid::random();
  other.name = reg.name + "-other";
  ASSERT_TRUE(registries.create(ctx(), other));
  auto page = registries.list(ctx(), {});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, other.id);
  EXPECT_EQ(page->total, 1) << "the total counts what the pages show";
  // The lookup by status has to leave out the damaged row too, although its status column still
  // says "active".
  auto active = registries.find_by_status(ctx(), "active");
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].id, other.id);
}

TEST_P(AgentCatalogueRepoTest, SubagentUpdateStampsNowWhileCommandUpdateKeepsTheRecordsTime) {
  CommandRepository commands(base(), clock_);
  SubagentRepository subagents(base(), clock_);
  auto cmd = make_asset<model::Command>("cmd");
  auto sub = make_asset<model::Subagent>("sub");
  ASSERT_TRUE(commands.create(ctx(), cmd) && subagents.create(ctx(), sub));
  // Five minutes ahead of anything the clock reaches in this test, so the chosen time cannot be
  // mistaken for a stamp.
  const Time chosen = cmd.created_at + 5min;
  cmd.updated_at = chosen;
  cmd.description = "changed";
  sub.description = "changed";
  const Time now = tick();
  ASSERT_TRUE(commands.update(ctx(), cmd));
  ASSERT_TRUE(subagents.update(ctx(), sub));
  // The subagent's update also writes the stamp into the caller's record, whereas the command is
  // saved with the time the caller put there.
  EXPECT_EQ(sub.updated_at, now);
  EXPECT_EQ(commands.find_by_id(ctx(), cmd.id)->updated_at, chosen);
  auto s = subagents.find_by_id(ctx(), sub.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->updated_at, now);
  EXPECT_EQ(s->description, "changed");
  // A subagent's JSON has the "content" key even though none was set here, while a command's JSON
  // does not have it.
  EXPECT_TRUE(model::to_json(*s).contains("content"));
  EXPECT_FALSE(model::to_json(*commands.find_by_id(ctx(), cmd.id)).contains("content"));
}

// Parameterised tests run only once their suite has been instantiated, so without this line none
// of the cases above would be executed.
ORBANA_REPO_TEST_SUITE(AgentCatalogueRepoTest);

}  // namespace
}  // namespace orbana::repo
