// Conventions shared by the conversation repositories: the stored time forms
// in several zones, and the error texts callers and users see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/test_env.h"
#include "db/time_forms.h"
#include "repo/artifact_repository.h"
#include "repo/content_block_repository.h"
#include "repo/test_conversation_data.h"
#include "repo/human_task_repository.h"
#include "repo/im_session_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::RepoTest;
using Time = model::Time;

// The time cases below are free lambdas over the fixture: they need its
// helpers in the open.
class ConversationStorageTest : public RepoTest {
 public:
  using RepoTest::base;
  using RepoTest::ctx;
  using RepoTest::db;
  using RepoTest::insert_invocation_row;
  using RepoTest::query_value;

  // Starts at test_instant() and moves only when a test advances it. The write cases that ignore
  // their Time argument rely on this, as the check expects that same instant. Each test gets a new
  // fixture, so an advance in one test never reaches another.
  FakeClock clock_{testing::test_instant()};
};

// TimeValue keeps the fraction of the second and is spelled differently by each database.
// LocalSeconds is the same text on both, local time with no fraction, so a read gives back whole
// seconds only.
enum class Form { TimeValue, LocalSeconds };

// Each case writes the instant through its repository, names the stored
// column, and reads the time back through the repository.
struct TimeCase {
  const char* what;
  // Table and column are pasted into the SELECT as they stand, since placeholders cannot stand for
  // names. Keep them literals.
  const char* table;
  const char* column;
  Form form;
  // Writes clock.now() (or the given time), returns the row's id.
  std::function<std::string(ConversationStorageTest&, Time)> write;
  // Reads the time back; nullopt when the repository does not read it.
  std::function<std::optional<Time>(ConversationStorageTest&, const std::string&)> read;
};

// Runs each of the eight cases in each of three zones, 24 writes in all. Every write is checked
// twice: the raw column text against one formatted here, then the time read back against the
// instant. The raw check matters because a writer and a reader that share the same mistake would
// still agree with each other.
TEST_P(ConversationStorageTest, TimeFormsPerTableInSeveralZones) {
  // The lambdas capture nothing and take the fixture as an argument instead; this gives the loop a
  // name to pass.
  auto& self = *this;
  const std::vector<TimeCase> cases = {
      {"project created", "projects", "created_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time) {
         auto p = testing::make_project();
         EXPECT_TRUE(ProjectRepository(t.base(), t.clock_).create(t.ctx(), p));
         return p.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         // The parse result is dereferenced unchecked because the text came from to_string() in
         // the write step.
         auto p = ProjectRepository(t.base(), t.clock_).find_by_id(t.ctx(), *Uuid::parse(id));
         // A failed lookup becomes nullopt, which differs from the expected time, so the case
         // fails with its trace and the loop goes on to the next one.
         return p ? std::optional(p->created_at) : std::nullopt;
       }},
      {"thread updated", "threads", "updated_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time) {
         auto th = testing::make_thread(Uuid::random());
         EXPECT_TRUE(ThreadRepository(t.base(), t.clock_).create(t.ctx(), th));
         return th.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         auto th = ThreadRepository(t.base(), t.clock_).find_by_id(t.ctx(), *Uuid::parse(id));
         return th ? std::optional(th->updated_at) : std::nullopt;
       }},
      {"message created", "messages", "created_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time) {
         auto m = testing::make_message(Uuid::random(), "hi");
         EXPECT_TRUE(MessageRepository(t.base(), t.clock_).create(t.ctx(), m));
         return m.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         // Only the message id comes back from the write step, but this lookup goes by thread, so
         // the thread id is taken from the raw row. Each write uses a new random thread, which is
         // why a limit of 1 is sure to mean this message.
         auto thread = t.query_value<std::string>("SELECT thread_id FROM messages WHERE id = ?", id);
         auto ms = MessageRepository(t.base(), t.clock_).find_by_thread_id(t.ctx(), *Uuid::parse(thread), 1);
         return ms && ms->size() == 1 ? std::optional((*ms)[0].created_at) : std::nullopt;
       }},
      {"artifact created", "artifacts", "created_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time at) {
         model::Artifact a;
         a.id = Uuid::random();
         a.thread_id = Uuid::random();
         a.type = "doc";
         a.name = "a";
         // This repository is built without a clock, so the case sets the time itself.
         a.created_at = at;
         EXPECT_TRUE(ArtifactRepository(t.base()).create(t.ctx(), a));
         return a.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         auto a = ArtifactRepository(t.base()).find_by_id(t.ctx(), *Uuid::parse(id));
         return a ? std::optional(a->created_at) : std::nullopt;
       }},
      {"invocation completed", "agent_invocations", "completed_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time at) {
         // The helper gets a time one hour before completed_at. If the two were mixed up on the
         // way in or out, the result would be an hour off instead of matching by chance.
         auto inv = testing::make_invocation(Uuid::random(), model::InvocationStatus::Completed, at - 1h);
         inv.completed_at = at;
         EXPECT_TRUE(AgentInvocationRepository(t.base(), t.clock_).create(t.ctx(), inv));
         return inv.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         auto inv = AgentInvocationRepository(t.base(), t.clock_).find_by_id(t.ctx(), *Uuid::parse(id));
         // completed_at is already optional and goes back unwrapped; a row read without one gives
         // nullopt and fails the comparison.
         return inv ? inv->completed_at : std::nullopt;
       }},
      {"content block written", "invocation_content_blocks", "created_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time) {
         // Block ids are plain text with a prefix, not a Uuid, so this id must not be parsed. The
         // block also gets an invocation row of its own as its parent.
         const std::string id = "blk-" + new_id();
         EXPECT_TRUE(ContentBlockRepository(t.base(), t.clock_)
                         .batch_upsert(t.ctx(), {testing::make_block(id, t.insert_invocation_row(), 1)}));
         return id;
       },
       nullptr},
      {"human task created", "human_tasks", "created_at", Form::LocalSeconds,
       [](ConversationStorageTest& t, Time at) {
         auto task = testing::make_task(t.insert_invocation_row(), model::HumanTaskStatus::Pending, at);
         EXPECT_TRUE(HumanTaskRepository(t.base(), t.clock_).create(t.ctx(), task));
         return task.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         auto task = HumanTaskRepository(t.base(), t.clock_).find_by_id(t.ctx(), *Uuid::parse(id));
         return task ? std::optional(task->created_at) : std::nullopt;
       }},
      {"im session touched", "im_sessions", "last_message_at", Form::TimeValue,
       [](ConversationStorageTest& t, Time) {
         IMSessionRepository repo(t.db(), t.clock_);
         // A new chat id for each run keeps the sessions of the three zones apart, since the read
         // step looks them up by chat.
         auto s = testing::make_session("oc_" + new_id(), Uuid::random());
         EXPECT_TRUE(repo.create(t.ctx(), s));
         // The touch is the write under test. The clock does not move between create and touch, so
         // the column must hold exactly the starting instant.
         EXPECT_TRUE(repo.update_last_message_at(t.ctx(), s.id));
         return s.id.to_string();
       },
       [](ConversationStorageTest& t, const std::string& id) -> std::optional<Time> {
         auto chat = t.query_value<std::string>("SELECT chat_id FROM im_sessions WHERE id = ?", id);
         auto s = IMSessionRepository(t.db(), t.clock_).find_by_chat_id(t.ctx(), "feishu", chat);
         return s ? s->last_message_at : std::nullopt;
       }},
  };

  const Time at = testing::test_instant();
  // One zone at zero, one whole hours ahead, and one behind by a part of an hour, which catches
  // offsets cut to whole hours. The instant shown below, 10:00 in Shanghai, is 02:00 in UTC and
  // 22:30 of the previous day in St. John's, so the zones disagree on the date too.
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/St_Johns"}) {
    // Must be in force for the write, the expected text and the read alike, because all of them
    // depend on the local zone.
    testing_support::ScopedTz zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tz) + ": " + c.what);
      const std::string id = c.write(self, at);
      // On MySQL the cast makes the server itself spell the date-time, so the comparison sees its
      // text and not a converted value. The SQLite column is already text and is read as stored.
      const std::string column = is_sqlite() ? c.column : "CAST(" + std::string(c.column) + " AS CHAR)";
      // Rows of earlier zones stay in the table, so the row is picked by id.
      const std::string stored =
          query_value<std::string>("SELECT " + column + " FROM " + c.table + " WHERE id = ?", id);
      std::string want;
      if (c.form == Form::LocalSeconds) {
        want = db::format_local_datetime(at);
      } else if (is_sqlite()) {
        want = db::format_time_value(at);  // "2026-03-01 10:00:00.123456 +0800 CST"
      } else {
        want = db::format_local_datetime(at) + ".123456";  // DATETIME(6) in local time
      }
      EXPECT_EQ(stored, want);
      // An empty std::function tests false: the content block case ends with the check of the
      // stored text.
      if (c.read) {
        // The fraction was never stored for LocalSeconds, so 10:00:00.123456 can only come back as
        // 10:00:00.
        const Time expect = c.form == Form::LocalSeconds ? std::chrono::floor<std::chrono::seconds>(at) : at;
        EXPECT_EQ(c.read(self, id), expect);
      }
    }
  }
}

// Compares whole messages, not just prefixes: the operation's own wording followed by the shared
// no-rows text. Callers also need the NotFound kind to survive that wrapping, so both are checked
// for every lookup.
TEST_P(ConversationStorageTest, MissingRowsAreReportedInEachOperationsStyle) {
  const Uuid nobody = Uuid::random();
  ProjectRepository projects(base(), clock_);
  ThreadRepository threads(base(), clock_);
  MessageRepository messages(base(), clock_);
  ArtifactRepository artifacts(base());
  AgentInvocationRepository invocations(base(), clock_);
  HumanTaskRepository tasks(base(), clock_);
  IMSessionRepository sessions(db(), clock_);

  struct Case {
    const char* want;
    std::function<Status()> call;
  };
  // Drops the value and keeps the error, so lookups with different result types fit one table of
  // Status calls.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return tl::unexpected(r.error());
  };
  const std::vector<Case> cases = {
      {"failed to find project: ", [&] { return status(projects.find_by_id(ctx(), nobody)); }},
      {"failed to find project by thread: ", [&] { return status(projects.get_by_thread_id(ctx(), nobody)); }},
      {"failed to find thread: ", [&] { return status(threads.find_by_id(ctx(), nobody)); }},
      {"cursor message not found: ",
       [&] { return status(messages.find_by_thread_id_before_cursor(ctx(), nobody, nobody.to_string(), 5)); }},
      {"failed to find artifact: ", [&] { return status(artifacts.find_by_id(ctx(), nobody)); }},
      {"failed to find invocation: ", [&] { return status(invocations.find_by_id(ctx(), nobody)); }},
      {"human task not found: ", [&] { return status(tasks.find_by_id(ctx(), nobody)); }},
      {"failed to find im_session by chat_id: ",
       [&] { return status(sessions.find_by_chat_id(ctx(), "feishu", "oc_none")); }},
      {"failed to find im_session by thread_id: ", [&] { return status(sessions.find_by_thread_id(ctx(), nobody)); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    // Stops the test here, because error() may not be read from a result that succeeded.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), std::string(c.want) + std::string(db::kNoRowsText));
    EXPECT_TRUE(is_not_found(r.error())) << c.want;
  }
  // Having no task is a normal answer for an invocation. The outer result therefore succeeds and
  // the optional inside it is empty, unlike the lookups above.
  auto none = tasks.find_by_invocation(ctx(), nobody);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// Roles and statuses form closed sets only this server writes: a stored
// text outside them is a damaged row, never a value to pass on. A read of
// that one row fails as Internal; a list leaves it out and goes on.
TEST_P(ConversationStorageTest, UnknownStoredRoleOrStatusFailsItsRowOnly) {
  MessageRepository messages(base(), clock_);
  HumanTaskRepository tasks(base(), clock_);
  const Uuid thread = Uuid::random();
  std::vector<model::Message> stored;
  for (const char* text : {"first", "damaged", "last"}) {
    auto m = testing::make_message(thread, text);
    // All three messages mention the agent, so only the damaged role can keep the middle one out
    // of the mention search.
    m.mentions = {"agent-a"};
    ASSERT_TRUE(messages.create(ctx(), m));
    stored.push_back(m);
    // Gives each message its own second. With equal times the orders expected below would not be
    // determined.
    clock_.advance(1s);
  }
  // Written with plain SQL, past the repository, to plant a role that its readers do not know.
  exec("UPDATE messages SET role = 'system' WHERE id = ?", stored[1].id.to_string());
  // An error becomes a one-item list, so a failed read shows its message in the comparison instead
  // of being dereferenced.
  const auto contents = [](const Result<std::vector<model::Message>>& r) {
    std::vector<std::string> out;
    if (!r) return std::vector<std::string>{"error: " + r.error().message()};
    for (const auto& m : *r) out.push_back(m.content);
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(contents(messages.find_by_thread_id(ctx(), thread, 10)), (List{"first", "last"}));
  // Before the cursor lie "first" and "damaged"; only the readable one comes back, and the page
  // does not fail.
  EXPECT_EQ(contents(messages.find_by_thread_id_before_cursor(ctx(), thread, stored[2].id.to_string(), 10)),
            (List{"first"}));
  // The mention search runs newest first, the reverse of the thread listing above.
  EXPECT_EQ(contents(messages.find_mentions_for_agent(ctx(), thread, "agent-a", 10)), (List{"last", "first"}));
  // Three rows are stored and two can be read, so the count has to leave out the damaged one as
  // well.
  auto total = messages.count_by_thread_id(ctx(), thread);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, 2) << "the total counts what the pages show";

  AgentInvocationRepository runs(base(), clock_);
  const std::string kept = insert_invocation_row(thread.to_string()), damaged = insert_invocation_row(thread.to_string());
  exec("UPDATE agent_invocations SET status = 'paused' WHERE id = ?", damaged);
  auto listed = runs.find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(listed) << listed.error().message();
  // Has to stop the test on a wrong size, because the next line indexes the first element.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id.to_string(), kept);

  const auto task = testing::make_task(insert_invocation_row(), model::HumanTaskStatus::Pending, clock_.now());
  ASSERT_TRUE(tasks.create(ctx(), task));
  // Differs from the known status by its capital letter alone, which shows that stored texts are
  // matched with case. There is no WHERE because this test creates a single task.
  exec("UPDATE human_tasks SET status = 'Pending'");
  auto r = tasks.find_by_id(ctx(), task.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to find human task: unknown human task status \"Pending\"");
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

// With every table gone, each statement fails in the database itself. Each operation must then
// name the step that failed, add the cause, and not pass the failure off as a missing row.
TEST_P(ConversationStorageTest, DatabaseFailuresCarryTheStepText) {
  ProjectRepository projects(base(), clock_);
  ThreadRepository threads(base(), clock_);
  ArtifactRepository artifacts(base());
  AgentInvocationRepository invocations(base(), clock_);
  HumanTaskRepository tasks(base(), clock_);
  IMSessionRepository sessions(db(), clock_);
  // Tables that refer to others come before the ones they refer to, so a foreign key cannot block
  // a drop.
  for (const char* table : {"im_sessions", "human_tasks", "invocation_content_blocks", "agent_invocations",
                            "artifacts", "messages", "threads", "projects"}) {
    exec("DROP TABLE " + std::string(table));
  }

  // One id serves as project, thread, invocation and session alike; no row has to match, since the
  // statements fail first.
  const Uuid id = Uuid::random();
  auto p = testing::make_project();
  auto th = testing::make_thread(id);
  auto task = testing::make_task(id.to_string(), model::HumanTaskStatus::Pending, clock_.now());
  auto session = testing::make_session("oc", id);
  auto status = [](auto r) -> Status {
    if (r) return {};
    return tl::unexpected(r.error());
  };
  struct Case {
    const char* want;
    std::function<Status()> call;
  };
  // Writes return a Status already and go in directly, while lookups pass through the wrapper.
  // Removing a thread is expected to fail at its messages, which fixes that they are deleted
  // before the thread row.
  const std::vector<Case> cases = {
      {"failed to create project: ", [&] { return projects.create(ctx(), p); }},
      {"failed to find projects: ", [&] { return status(projects.find_all(ctx(), 10, 0)); }},
      {"failed to list projects: ", [&] { return status(projects.list_all(ctx())); }},
      {"failed to update project: ", [&] { return projects.update(ctx(), p); }},
      {"failed to delete project: ", [&] { return projects.remove(ctx(), id); }},
      {"failed to create thread: ", [&] { return threads.create(ctx(), th); }},
      {"failed to find threads: ", [&] { return status(threads.find_by_project_id(ctx(), id)); }},
      {"failed to delete thread messages: ", [&] { return threads.remove(ctx(), id); }},
      {"failed to find artifacts: ", [&] { return status(artifacts.find_by_thread_id(ctx(), id)); }},
      {"failed to find invocations: ", [&] { return status(invocations.find_by_thread_id(ctx(), id)); }},
      {"failed to find invocations by status: ",
       [&] { return status(invocations.find_by_status(ctx(), model::InvocationStatus::Running)); }},
      {"failed to find recently completed invocations: ",
       [&] { return status(invocations.find_recently_completed_by_thread(ctx(), id, 30)); }},
      {"failed to create human task: ", [&] { return tasks.create(ctx(), task); }},
      {"failed to find human task: ", [&] { return status(tasks.find_by_id(ctx(), id)); }},
      {"failed to find human task: ", [&] { return status(tasks.find_by_invocation(ctx(), id)); }},
      {"failed to list human tasks by status: ",
       [&] { return status(tasks.list_by_status(ctx(), model::HumanTaskStatus::Pending)); }},
      {"failed to update human task: ", [&] { return tasks.update(ctx(), task); }},
      {"failed to complete human task: ", [&] { return tasks.complete_by_invocation(ctx(), id); }},
      {"failed to count human tasks: ", [&] { return status(tasks.count_by_status(ctx())); }},
      {"failed to create im_session: ", [&] { return sessions.create(ctx(), session); }},
      {"failed to update last_message_at: ", [&] { return sessions.update_last_message_at(ctx(), id); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.want;
    // Only the start is compared, because the rest is the database's own text and differs between
    // SQLite and MySQL. The size check after it makes sure that some cause follows.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
    EXPECT_GT(r.error().message().size(), std::string_view(c.want).size()) << "the cause is missing";
    // A caller that took a broken database for a missing row could report data as gone or create
    // it again.
    EXPECT_FALSE(is_not_found(r.error())) << c.want;
  }
}

// TEST_P only defines test patterns; without an instantiation of the suite none of the tests above
// would run.
ORBANA_REPO_TEST_SUITE(ConversationStorageTest);

}  // namespace
}  // namespace orbana::repo
