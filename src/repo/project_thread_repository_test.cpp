/*
 * Exercises the project, thread and message repositories against a real database, through a
 * parameterised fixture that supports SQLite and a second SQL dialect. A test typically writes
 * through a repository, moves a fake clock, and checks the result both through the repository and
 * with direct SQL, so a mistake shared by writing and reading doesn't hide itself. The deletion
 * tests install triggers that make the last delete fail, which shows whether the earlier deletes
 * in the transaction are undone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "model/message.h"
#include "repo/test_conversation_data.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::RepoTest;
using testing::make_project;
using testing::make_thread;
using ::testing::ElementsAre;

// The repositories in these tests take this clock, which moves only when a test advances it. That
// is why times can be compared for exact equality.
class ProjectThreadRepoTest : public RepoTest {
 protected:
  FakeClock clock_{testing::test_instant()};
};

// Reduces a list to its names, so that one matcher can check content and order together.
std::vector<std::string> names(const std::vector<model::Project>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

TEST_P(ProjectThreadRepoTest, ProjectWithoutOptionalFieldsStoresNullsAndOmitsTheirKeys) {
  ProjectRepository repo(base(), clock_);
  auto p = make_project();
  ASSERT_TRUE(repo.create(ctx(), p));
  EXPECT_EQ(p.created_at, clock_.now());
  EXPECT_EQ(p.updated_at, clock_.now());
  // Asks the database itself, because empty strings in these columns would be a different stored
  // state from NULL. A count of 1 means that all four columns are NULL in that row.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM projects WHERE id = ? AND description IS NULL AND "
                                      "git_repo IS NULL AND config IS NULL AND workflow_template_id IS NULL",
                                      p.id.to_string()),
            1);

  auto got = repo.find_by_id(ctx(), p.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->description);
  EXPECT_FALSE(got->repository_url);
  EXPECT_FALSE(got->config);
  EXPECT_FALSE(got->workflow_template_id);
  EXPECT_EQ(got->created_at, clock_.now());
  const Json j = model::to_json(*got);
  // These are the JSON names, which differ from the column names: git_repo appears as
  // repositoryUrl. Absent fields must leave out the key entirely, not write null.
  for (const char* key : {"description", "repositoryUrl", "config", "workflowTemplateId"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
}

TEST_P(ProjectThreadRepoTest, ProjectFieldsRoundTripAndConfigBytesAreKeptUnchecked) {
  ProjectRepository repo(base(), clock_);
  auto p = make_project();
  // An empty description is present, not absent. The later comparison with "" fails if it comes
  // back as nullopt.
  p.description = "";
  p.repository_url = "https://git.example/demo.git";
  p.config = R"({"b":1, "a":[true,)";  // not valid JSON: stored and read as it is
  p.workflow_template_id = Uuid::random();
  ASSERT_TRUE(repo.create(ctx(), p));
  // Compares the raw column, so a repair or reformatting of the broken text on the way in would
  // show up here.
  EXPECT_EQ(query_value<std::string>("SELECT config FROM projects WHERE id = ?", p.id.to_string()), *p.config);

  auto got = repo.find_by_id(ctx(), p.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->description, "");
  EXPECT_EQ(got->repository_url, p.repository_url);
  EXPECT_EQ(got->config, p.config);
  EXPECT_EQ(got->workflow_template_id, p.workflow_template_id);
  EXPECT_EQ(got->local_path, p.local_path);

  // Valid configuration is embedded in the answer as JSON, not as a string.
  got->config = R"({"b":1,"a":[true]})";
  EXPECT_EQ(dump_json(model::to_json(*got)["config"]), R"({"b":1,"a":[true]})");
}

TEST_P(ProjectThreadRepoTest, ProjectUpdateRewritesFieldsClearsOptionalsAndKeepsCreation) {
  ProjectRepository repo(base(), clock_);
  auto p = make_project();
  p.description = "first";
  p.config = "{}";
  ASSERT_TRUE(repo.create(ctx(), p));

  // Moves the clock so that creation and update times differ. Without this step the two checks on
  // times below could not tell the columns apart.
  clock_.advance(90s);
  p.name = "renamed";
  p.description.reset();
  p.config.reset();
  p.status = "active";
  p.created_at = testing::Time{};  // never written by an update
  ASSERT_TRUE(repo.update(ctx(), p));
  EXPECT_EQ(p.updated_at, clock_.now());

  auto got = repo.find_by_id(ctx(), p.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->status, "active");
  EXPECT_FALSE(got->description);
  EXPECT_FALSE(got->config);
  // The record's created_at was overwritten above, yet the row still has the original instant, 90
  // seconds before the present clock.
  EXPECT_EQ(got->created_at, clock_.now() - 90s);
  EXPECT_EQ(got->updated_at, clock_.now());

  // A missing id is no error for either write.
  auto ghost = make_project("ghost");
  // This record was never created. The final count of 1 shows that update does not insert it and
  // that remove leaves the other project alone.
  EXPECT_TRUE(repo.update(ctx(), ghost));
  EXPECT_TRUE(repo.remove(ctx(), ghost.id));
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(ProjectThreadRepoTest, ProjectListsAreNewestFirstAndPagedAsGiven) {
  ProjectRepository repo(base(), clock_);
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    auto p = make_project(name);
    ASSERT_TRUE(repo.create(ctx(), p));
    // Gives each project its own second. With equal times the id would decide the order, and the
    // expected names would not be predictable.
    clock_.advance(1s);
  }
  auto all = repo.list_all(ctx());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_THAT(names(*all), ElementsAre("e", "d", "c", "b", "a"));

  // In the order e, d, c, b, a, offset 1 skips e and limit 2 takes d and c.
  auto page = repo.find_all(ctx(), 2, 1);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(names(*page), ElementsAre("d", "c"));

  // Offset 5 equals the number of rows, so the page starts just past the end: an empty list, not
  // an error.
  auto beyond = repo.find_all(ctx(), 10, 5);
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_TRUE(beyond->empty());
}

TEST_P(ProjectThreadRepoTest, ProjectOfAThread) {
  ProjectRepository projects(base(), clock_);
  ThreadRepository threads(base(), clock_);
  auto p = make_project();
  p.workflow_template_id = Uuid::random();
  ASSERT_TRUE(projects.create(ctx(), p));
  auto t = make_thread(p.id);
  ASSERT_TRUE(threads.create(ctx(), t));

  auto got = projects.get_by_thread_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, p.id);
  EXPECT_EQ(got->local_path, p.local_path);
  EXPECT_EQ(got->workflow_template_id, p.workflow_template_id);

  // Removing the project also removes its thread, so the lookup below finds neither side of the
  // join.
  ASSERT_TRUE(projects.remove(ctx(), p.id));
  auto gone = projects.get_by_thread_id(ctx(), t.id);
  ASSERT_FALSE(gone);
  // The full text is compared, which fixes both the prefix and the cause. The next check shows
  // that wrapping keeps the kind of error, so callers needn't parse the message.
  EXPECT_EQ(gone.error().message(), "failed to find project by thread: sql: no rows in result set");
  EXPECT_TRUE(is_not_found(gone.error()));
}

TEST_P(ProjectThreadRepoTest, ThreadUpdateNeverChangesNameOrProjectAndCarriesTheAbortToken) {
  ThreadRepository repo(base(), clock_);
  auto t = make_thread(Uuid::nil());  // IM threads have no project
  ASSERT_TRUE(repo.create(ctx(), t));
  // The nil id is stored as text of zeros, not as NULL. It can therefore equal a bound project id,
  // which is what the nil test in ProjectRepository::remove guards against.
  EXPECT_EQ(query_value<std::string>("SELECT project_id FROM threads WHERE id = ?", t.id.to_string()),
            "00000000-0000-0000-0000-000000000000");

  auto got = repo.find_by_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->abort_token);
  EXPECT_FALSE(model::to_json(*got).contains("abortToken"));

  // A token set outside the repository travels from a read to the next update.
  exec("UPDATE threads SET abort_token = 'tok-1' WHERE id = ?", t.id.to_string());
  got = repo.find_by_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->abort_token, "tok-1");

  clock_.advance(5s);
  // The name and project id are changed in the record on purpose. Update accepts the record but
  // must not write these two, while the fields set after them must be saved.
  got->name = "renamed";
  got->project_id = Uuid::random();
  got->status = "running";
  got->current_agent = "developer";
  got->depth = 3;
  got->workflow_template_id = Uuid::random();
  ASSERT_TRUE(repo.update(ctx(), *got));
  EXPECT_EQ(got->updated_at, clock_.now());

  auto after = repo.find_by_id(ctx(), t.id);
  ASSERT_TRUE(after) << after.error().message();
  // The thread still has the name make_thread gave it and the nil project, although the record
  // passed to update held other values.
  EXPECT_EQ(after->name, "main");
  EXPECT_TRUE(after->project_id.is_nil());
  EXPECT_EQ(after->status, "running");
  EXPECT_EQ(after->current_agent, "developer");
  EXPECT_EQ(after->depth, 3);
  EXPECT_EQ(after->workflow_template_id, got->workflow_template_id);
  // Update writes the token held by the record, so it survives only because the record was read
  // after the token had been set. A record read earlier would carry no token.
  EXPECT_EQ(after->abort_token, "tok-1");
  EXPECT_EQ(after->created_at, clock_.now() - 5s);
  EXPECT_EQ(after->updated_at, clock_.now());

  // Clearing the optional fields writes NULL.
  after->abort_token.reset();
  after->workflow_template_id.reset();
  ASSERT_TRUE(repo.update(ctx(), *after));
  EXPECT_EQ(query_value<std::int64_t>(
                "SELECT COUNT(*) FROM threads WHERE id = ? AND abort_token IS NULL AND workflow_template_id IS NULL",
                t.id.to_string()),
            1);
}

TEST_P(ProjectThreadRepoTest, ThreadsOfAProjectNewestFirst) {
  ThreadRepository repo(base(), clock_);
  const Uuid project = Uuid::random();
  for (const char* name : {"first", "second", "third"}) {
    auto t = make_thread(project, name);
    ASSERT_TRUE(repo.create(ctx(), t));
    clock_.advance(1s);
  }
  // Created last and in another project, so it would head the list if the project filter were
  // missing.
  auto other = make_thread(Uuid::random(), "elsewhere");
  ASSERT_TRUE(repo.create(ctx(), other));

  auto got = repo.find_by_project_id(ctx(), project);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> order;
  for (const auto& t : *got) order.push_back(t.name);
  EXPECT_THAT(order, ElementsAre("third", "second", "first"));
  // A project without threads gives a successful empty list, and so does an id that no project
  // has.
  auto none = repo.find_by_project_id(ctx(), Uuid::random());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ProjectThreadRepoTest, ThreadDeleteRemovesItsMessagesAndNothingElse) {
  ThreadRepository threads(base(), clock_);
  MessageRepository messages(base(), clock_);
  auto t = make_thread(Uuid::random());
  auto keep = make_thread(Uuid::random(), "keep");
  ASSERT_TRUE(threads.create(ctx(), t));
  ASSERT_TRUE(threads.create(ctx(), keep));
  // The list names t twice, so it gets two messages and keep gets one. After the removal, counts
  // of 0 and 1 show that only the messages of t were deleted.
  for (const auto* th : {&t, &t, &keep}) {
    auto m = testing::make_message(th->id, "hi");
    ASSERT_TRUE(messages.create(ctx(), m));
  }
  insert_invocation_row(t.id.to_string());

  ASSERT_TRUE(threads.remove(ctx(), t.id));
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE thread_id = ?", t.id.to_string()), 0);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE thread_id = ?", keep.id.to_string()), 1);
  // Runs of the thread are not the repository's to delete.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM agent_invocations"), 1);
  // Removing an unknown thread succeeds, as it does for projects.
  EXPECT_TRUE(threads.remove(ctx(), Uuid::random()));
}

TEST_P(ProjectThreadRepoTest, ThreadDeleteThatFailsKeepsTheMessages) {
  ThreadRepository threads(base(), clock_);
  MessageRepository messages(base(), clock_);
  auto t = make_thread(Uuid::random());
  ASSERT_TRUE(threads.create(ctx(), t));
  // Two messages are stored, so the final count of 2 shows that all of them are back, not just
  // one.
  for (int i = 0; i < 2; ++i) {
    auto m = testing::make_message(t.id, "hi");
    ASSERT_TRUE(messages.create(ctx(), m));
  }
  // The thread row refuses to go; the messages went first in the same transaction.
  if (is_sqlite()) {
    // The two branches do the same thing in different dialects: SQLite aborts with RAISE, while
    // the other database raises an error with SIGNAL. Both let the message deletes run and then
    // stop the thread delete.
    exec("CREATE TRIGGER keep_threads BEFORE DELETE ON threads BEGIN SELECT RAISE(ABORT, 'thread is locked'); END");
  } else {
    exec("CREATE TRIGGER keep_threads BEFORE DELETE ON threads FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'thread is locked'");
  }

  auto r = threads.remove(ctx(), t.id);
  ASSERT_FALSE(r);
  // The trigger's own text does not appear in the message, which gives only the failed action and
  // a general cause.
  EXPECT_EQ(r.error().message(), "failed to delete thread: database error");
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE thread_id = ?", t.id.to_string()), 2);
}

TEST_P(ProjectThreadRepoTest, ProjectDeleteTakesItsThreadsAndTheirMessagesAsOneUnit) {
  ProjectRepository projects(base(), clock_);
  ThreadRepository threads(base(), clock_);
  MessageRepository messages(base(), clock_);
  auto p = make_project();
  ASSERT_TRUE(projects.create(ctx(), p));
  auto a = make_thread(p.id, "a");
  auto b = make_thread(p.id, "b");
  auto other = make_thread(Uuid::random(), "other");
  auto chat = make_thread(Uuid::nil(), "chat");  // an IM thread belongs to no project
  // Each of the four threads gets one message, so both tables start with 4 rows. Two threads
  // belong to the project, one to another project and one to none.
  for (auto* th : {&a, &b, &other, &chat}) {
    ASSERT_TRUE(threads.create(ctx(), *th));
    auto m = testing::make_message(th->id, "hi");
    ASSERT_TRUE(messages.create(ctx(), m));
  }
  const auto count = [&](const char* table) {
    return query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
  };

  // The project row refuses to go: its threads and messages stay with it.
  if (is_sqlite()) {
    // The project row is deleted last, so this trigger fires after the threads and messages have
    // already been deleted inside the transaction. The counts of 4 below hold only if those
    // deletes are undone.
    exec("CREATE TRIGGER keep_projects BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'locked'); END");
  } else {
    exec("CREATE TRIGGER keep_projects BEFORE DELETE ON projects FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'locked'");
  }
  ASSERT_FALSE(projects.remove(ctx(), p.id));
  EXPECT_EQ(count("threads"), 4);
  EXPECT_EQ(count("messages"), 4);
  // The trigger has to go before the same removal is tried again, this time to succeed.
  exec("DROP TRIGGER keep_projects");

  std::vector<Uuid> removed;
  ASSERT_TRUE(projects.remove(ctx(), p.id, &removed));
  // The repository selects the thread ids without an ORDER BY, so both lists are sorted before
  // they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<Uuid> expected{a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(count("projects"), 0);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM threads WHERE id IN (?, ?)", other.id.to_string(),
                                      chat.id.to_string()),
            2);
  // Of the 4 messages, those of a and b went with their threads, which leaves the 2 of other and
  // chat.
  EXPECT_EQ(count("messages"), 2);

  // The nil id names no project: the IM threads stay.
  ASSERT_TRUE(projects.remove(ctx(), Uuid::nil()));
  // The chat thread stores the nil id as its project, so a removal that did not treat nil
  // specially would bring this count down to 1.
  EXPECT_EQ(count("threads"), 2);
}

// TEST_P only defines the cases; the suite must also be instantiated with parameters before they
// run, so this line has to stay with the fixture.
ORBANA_REPO_TEST_SUITE(ProjectThreadRepoTest);

}  // namespace
}  // namespace orbana::repo
