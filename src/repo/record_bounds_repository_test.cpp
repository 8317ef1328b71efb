#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "db/column_widths.h"
#include "db/migrate_runner.h"
#include "model/record_bounds.h"
#include "repo/agent_config_repository.h"
#include "repo/content_block_repository.h"
#include "repo/im_card_repository.h"
#include "repo/market_repository.h"
#include "repo/project_repository.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/test_repo_fixture.h"
#include "repo/waiting_message_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::repo {
namespace {

using testing::RepoTest;

class RecordBoundsRepoTest : public RepoTest {
 protected:
  static SecretBox::Key key() {
    SecretBox::Key k;
    k.fill(7);
    return k;
  }
  SecretBox box_{key()};

  static model::AgentRoleConfig role(std::string name) {
    model::AgentRoleConfig r;
    r.id = Uuid::random();
    r.name = std::move(name);
    r.role = "developer";
    return r;
  }
  static model::WorkflowTemplate team(std::string name) {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = std::move(name);
    return t;
  }

  // Fills `table` up to one place short of `bound`, then lets four
  // threads race for the last place through `create`: exactly one takes
  // it, and every other is refused with `refusal`.
  template <class Create>
  void race_for_the_last_place(std::string_view table, std::size_t bound, const std::string& refusal,
                               Create create) {
    for (auto n = static_cast<std::size_t>(rows(table)); n + 1 < bound; ++n) {
      const Status made = create("filler " + std::to_string(n));
      ASSERT_TRUE(made) << n << ": " << made.error().message();
    }
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&, i] {
        const Status st = create("racer " + std::to_string(i));
        if (st) {
          ++taken;
        } else if (model::is_out_of_bounds(st.error()) && st.error().message() == refusal) {
          ++refused;
        } else {
          ADD_FAILURE() << st.error().message();
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(rows(table), static_cast<std::int64_t>(bound));
  }
};

// The store keeps at most its bound of roles and of teams, however many
// writers ask at once: the count's check and the insert are one statement.
TEST_P(RecordBoundsRepoTest, TheStoreKeepsItsCountOfRolesAndTeamsUnderRaces) {
  AgentConfigRepository roles(base());
  race_for_the_last_place("agent_configs", model::kMaxAgentRoles, "too many agent roles: at most 500 allowed",
                          [&](std::string name) { return roles.create(ctx(), role(std::move(name))); });
  WorkflowTemplateRepository teams(base());
  race_for_the_last_place("workflow_templates", model::kMaxTeams, "too many teams: at most 500 allowed",
                          [&](std::string name) {
                            auto t = team(std::move(name));
                            return teams.create(ctx(), t);
                          });
}

// A write past a record's bounds changes nothing, created or updated.
TEST_P(RecordBoundsRepoTest, AWritePastTheBoundsLeavesTheRowAsItWas) {
  AgentConfigRepository roles(base());
  auto r = role("kept");
  r.system_prompt = "short";
  ASSERT_TRUE(roles.create(ctx(), r));
  r.system_prompt = std::string(model::kMaxSystemPromptBytes + 1, 'p');
  const auto updated = roles.update(ctx(), r);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(model::is_out_of_bounds(updated.error()));
  EXPECT_EQ(roles.find_by_id(ctx(), r.id)->system_prompt, "short");
  auto fresh = role(std::string(model::kMaxNameCharacters + 1, 'n'));
  EXPECT_FALSE(roles.create(ctx(), fresh));
  EXPECT_FALSE(roles.find_by_id(ctx(), fresh.id));

  WorkflowTemplateRepository teams(base());
  auto t = team("kept");
  t.transitions = R"([{"triggerHint":"ok"}])";
  ASSERT_TRUE(teams.create(ctx(), t));
  t.transitions = "[{\"triggerHint\":\"" + std::string(model::kMaxTriggerHintBytes + 1, 'h') + "\"}]";
  const auto refused = teams.update(ctx(), t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "triggerHint is too long: at most 1024 bytes");
  EXPECT_EQ(teams.find_by_id(ctx(), t.id)->transitions, R"([{"triggerHint":"ok"}])");
}

// Projects and the catalogue's rows keep their text bounds in the store
// itself, on both stores: a write past one changes nothing and names it.
TEST_P(RecordBoundsRepoTest, ProjectsAndCatalogueRowsKeepTheirTextBounds) {
  ProjectRepository projects(base());
  model::Project p;
  p.id = Uuid::random();
  p.name = "kept";
  p.type = "local";
  p.mode = "existing";
  p.status = "active";
  p.local_path = "/tmp";
  p.description = std::string(model::kMaxDescriptionBytes, 'd');
  ASSERT_TRUE(projects.create(ctx(), p));
  RuleRepository rules(base());
  model::Rule r;
  r.id = Uuid::random();
  r.name = "kept-rule";
  r.description = "short";
  ASSERT_TRUE(rules.create(ctx(), r));
  // The texts of a post that waits, of a chat's card and of a role's
  // folder, which arrive from a person, another host and the data folder.
  WaitingMessageRepository waiting(db());
  IMCardRepository cards(db());
  AgentConfigRepository roles(base());
  auto kept_role = role("kept-role");
  ASSERT_TRUE(roles.create(ctx(), kept_role));
  ASSERT_TRUE(roles.update_config_generated_at(ctx(), kept_role.id, "/data/role"));

  struct Case {
    const char* name;
    std::function<Status()> write;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"new project", [&] {
         auto fresh = p;
         fresh.id = Uuid::random();
         fresh.config = "\"" + std::string(model::kMaxConfigBytes, 'c') + "\"";
         return projects.create(ctx(), fresh);
       }, "config is too long: at most 65536 bytes"},
      {"project update", [&] {
         auto changed = p;
         changed.local_path = "/" + std::string(model::kMaxPathBytes, 'l');
         return projects.update(ctx(), changed);
       }, "localPath is too long: at most 4096 bytes"},
      {"new rule", [&] {
         auto fresh = r;
         fresh.id = Uuid::random();
         fresh.name = "fresh-rule";
         fresh.content = std::string(model::kMaxContentBytes + 1, 'c');
         return rules.create(ctx(), fresh);
       }, "content is too long: at most 2097152 bytes"},
      {"rule update", [&] {
         auto changed = r;
         changed.description = std::string(model::kMaxDescriptionBytes + 1, 'd');
         return rules.update(ctx(), changed);
       }, "description is too long: at most 4096 bytes"},
      {"waiting message", [&]() -> Status {
         model::WaitingMessage w;
         w.id = Uuid::random();
         w.thread_id = Uuid::random();
         w.author = std::string(model::kMaxNameCharacters + 1, 'a');
         w.content = "hello";
         auto placed = waiting.add(ctx(), w, {.count = 20, .bytes = 1 << 20});
         if (!placed) return tl::unexpected(placed.error());
         return {};
       }, "author is too long: at most 255 characters"},
      {"chat card", [&] {
         model::IMCard card;
         card.invocation_id = Uuid::random();
         card.platform = "feishu";
         card.chat_id = "chat";
         card.card_id = std::string(model::kMaxNameCharacters + 1, 'c');
         return cards.add(ctx(), card);
       }, "cardId is too long: at most 255 characters"},
      {"chat card shown", [&] {
         return cards.set_card(ctx(), Uuid::random(), std::string(model::kMaxNameCharacters + 1, 'c'));
       }, "cardId is too long: at most 255 characters"},
      {"role folder", [&] {
         return roles.update_config_generated_at(ctx(), kept_role.id, "/" + std::string(model::kMaxPathBytes, 'f'));
       }, "configPath is too long: at most 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.write();
    EXPECT_FALSE(st);
    if (st) continue;
    EXPECT_TRUE(model::is_out_of_bounds(st.error()));
    EXPECT_EQ(st.error().message(), c.refusal);
  }
  EXPECT_EQ(rows("projects"), 1);
  EXPECT_EQ(rows("rules"), 1);
  EXPECT_EQ(projects.find_by_id(ctx(), p.id)->local_path, "/tmp");
  EXPECT_EQ(rules.find_by_id(ctx(), r.id)->description, "short");
  EXPECT_EQ(rows("waiting_messages"), 0);
  EXPECT_EQ(rows("im_cards"), 0);
  EXPECT_EQ(roles.find_by_id(ctx(), kept_role.id)->config_path, "/data/role");
}

// What the system writes of its own is cut to its bound, whole characters
// only, on both stores: a market's last error (its host may say much), and
// a run's block text past what one statement carries (SQLite itself would
// store it whole).
TEST_P(RecordBoundsRepoTest, TextsTheSystemWritesAreCutToTheirBounds) {
  MarketRepository markets(base(), box_);
  model::Market m;
  m.name = "cut";
  m.url = "https://example.test/market.git";
  m.branch = "main";
  m.check_interval = "0 * * * *";
  ASSERT_TRUE(markets.create(ctx(), m));
  ContentBlockRepository blocks(base());
  const std::string run = insert_invocation_row();
  // "é" is two bytes: a cut at an odd byte keeps the character whole.
  const std::string error = "x" + [] {
    std::string e;
    while (e.size() <= model::kMaxReasonBytes) e += "é";
    return e;
  }();

  struct Case {
    const char* name;
    std::function<Status()> write;
    std::function<std::string()> stored;
    std::size_t least;  // what the store keeps at least: a store may carry less per statement
    std::size_t bound;
  };
  const std::vector<Case> cases = {
      {"market sync", [&] { return markets.update_sync_status(ctx(), m.id, std::nullopt, error); },
       [&] { return markets.find_by_id(ctx(), m.id).value()->last_error; }, model::kMaxReasonBytes - 1,
       model::kMaxReasonBytes},
      {"market update", [&] {
         m.last_error = error;
         return markets.update(ctx(), m);
       }, [&] { return markets.find_by_id(ctx(), m.id).value()->last_error; }, model::kMaxReasonBytes - 1,
       model::kMaxReasonBytes},
      {"tool result", [&] {
         model::InvocationContentBlock b;
         b.id = "result-1";
         b.invocation_id = run;
         b.type = "tool_result";
         b.tool_id = "call-1";
         b.output = std::string(model::kMaxRunTextBytes + 1, 'o');
         return blocks.batch_upsert(ctx(), {b});
       }, [&] { return blocks.find_by_invocation(ctx(), Uuid::parse(run).value()).value().at(0).output; }, 1,
       model::kMaxRunTextBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.write();
    EXPECT_TRUE(st) << st.error().message();
    if (!st) continue;
    const std::string kept = c.stored();
    EXPECT_GE(kept.size(), c.least);
    EXPECT_LE(kept.size(), c.bound);
    EXPECT_TRUE(is_valid_utf8(kept));
  }
}

// Every text column of the migrated schema has its row in the one table of
// bounds, so no text lands without one; every row names its figure, a row
// kept by its column's width names the width the store checks, and no row
// names a column the schema lacks.
TEST_P(RecordBoundsRepoTest, EveryTextColumnOfTheSchemaHasItsBound) {
  struct Column {
    std::string table, column;
    std::int64_t width = 0;  // MySQL's declared characters, 0 for a TEXT
  };
  std::vector<Column> columns;
  const std::string sql =
      is_sqlite()
          ? "SELECT m.name, p.name, 0 FROM sqlite_master m JOIN pragma_table_info(m.name) p "
            "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name <> ? "
            "AND (upper(p.type) LIKE '%TEXT%' OR upper(p.type) LIKE '%CHAR%' OR upper(p.type) LIKE 'DATETIME%')"
          : "SELECT table_name, column_name, CASE WHEN data_type IN ('char', 'varchar') "
            "THEN character_maximum_length ELSE 0 END FROM information_schema.columns "
            "WHERE table_schema = DATABASE() AND table_name <> ? "
            "AND data_type IN ('char', 'varchar', 'tinytext', 'text', 'mediumtext', 'longtext')";
  auto rows = db().query(ctx(), sql, db::kMigrationTable);
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& row : *rows) {
    Column c;
    ASSERT_TRUE(row.scan(c.table, c.column, c.width));
    columns.push_back(std::move(c));
  }
  // The conversation's tables and the catalogue's at least.
  ASSERT_GT(columns.size(), 150u);

  for (const auto& c : columns) {
    SCOPED_TRACE(c.table + "." + c.column);
    const model::TextBound* b = model::text_bound(c.table, c.column);
    ASSERT_NE(b, nullptr) << "a text column without a bound";
    EXPECT_FALSE(b->in_file);
    EXPECT_GT(b->limit, 0u) << "a row without a figure";
    if (b->kept == model::Kept::Width) {
      EXPECT_EQ(b->unit, model::Unit::Characters);
      EXPECT_EQ(db::column_width(c.table, c.column), b->limit) << "the store checks another width";
    }
    // A declared width is what the column holds: no bound may pass it.
    if (c.width > 0) EXPECT_LE(b->limit, static_cast<std::size_t>(c.width));
  }
  // SQLite declares every time as text, so its list is every row's.
  if (!is_sqlite()) return;
  for (const auto& b : model::text_bounds()) {
    if (b.in_file) continue;
    const bool found = std::any_of(columns.begin(), columns.end(), [&](const Column& c) {
      return c.table == b.table && c.column == b.column;
    });
    EXPECT_TRUE(found) << b.table << "." << b.column << " is no text column of the schema";
  }
}

ORBANA_REPO_TEST_SUITE(RecordBoundsRepoTest);

}  // namespace
}  // namespace orbana::repo
