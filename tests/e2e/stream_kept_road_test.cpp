// What a run streamed outlives the server and the store: the built server on
// a migrated SQLite file, the fake Claude CLI replaying a script and then
// held by a gate file, and a connection of the test's own to the same file
// that watches what is stored or refuses one kind of write the way a full
// disk does.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class StreamKept : public AgentServer {
 protected:
  fs::path gate() const { return root_ / "cli.gate"; }
  fs::path db_file() const { return data() / "sqlite" / "orbana.db"; }

  // fake-claude's next runs stream these text deltas of one block,
  // `delay_ms` apart, and then wait for the gate without ending the block.
  void claude_streams_and_holds(const std::vector<std::string>& deltas, int delay_ms) {
    claude_streams(deltas, std::nullopt);
    env_.set("FAKE_CLI_LINE_DELAY_MS", std::to_string(delay_ms));
    env_.set("FAKE_CLI_GATE", gate().string());
  }

  // A migrated store, the server, and a run asked to talk in a new
  // thread; the thread, empty when any of it failed.
  std::string start_and_talk() {
    migrate();
    start(config());
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    if (HasFatalFailure()) return {};
    const std::string thread = project_and_thread();
    if (!thread.empty()) api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please talk"}});
    return thread;
  }

  // Kills the server the way a crash does.
  void crash() {
    signal_child(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The thread's agent messages' contents, oldest first.
  std::vector<std::string> replies(const std::string& thread) {
    std::vector<std::string> out;
    const Json page = api("GET", "/messages/thread/" + thread, 200);
    for (const auto& m : page["messages"]) {
      if (m["role"] == "agent") out.push_back(m.value("content", ""));
    }
    return out;
  }

  bool logged(const std::string& text) const { return slurp(root_ / "stdout").find(text) != std::string::npos; }

  struct Asked {
    std::string thread;
    std::string invocation;  // the run that asked
  };
  // With `other` refusing every human task the way a full disk does, a
  // run asks a question its tool cannot put, and is interrupted for it.
  Asked ask_while_tasks_are_refused(Sqlite& other) {
    env_.set("FAKE_CLI_MODE", "question");
    other.exec(
        "CREATE TRIGGER refuse_tasks BEFORE INSERT ON human_tasks "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    start(config() + "human_task:\n  enabled: true\n");
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    Asked asked{project_and_thread(), {}};
    EXPECT_FALSE(asked.thread.empty());
    api("POST", "/messages/thread/" + asked.thread, 201, Json{{"content", "ask me"}});
    EXPECT_TRUE(within(20s, [&] { return logged("database or disk is full"); })) << "the task was never tried";
    EXPECT_TRUE(within(20s, [&] {
      const Json runs = api("GET", "/threads/" + asked.thread + "/invocations", 200);
      if (runs.size() != 1 || runs[0].value("status", "") != "interrupted") return false;
      asked.invocation = runs[0].value("id", "");
      return true;
    })) << "the refused question ends the run";
    return asked;
  }
};

// The server is killed while a run's text block is still growing, after
// its CLI went quiet: the block as the browsers saw it was stored within
// the block writer's age rule, and the restarted server keeps all of it as
// the run's reply.
TEST_F(StreamKept, AServerKilledMidBlockKeepsTheTextStreamedBeforeIt) {
  std::vector<std::string> deltas;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    deltas.push_back("delta " + std::to_string(i) + "; ");
    whole += deltas.back();
  }
  claude_streams_and_holds(deltas, 25);
  const std::string thread = start_and_talk();
  ASSERT_FALSE(thread.empty());

  Sqlite db(db_file());
  const std::string stored_text = "SELECT content FROM invocation_content_blocks WHERE type = 'text'";
  const bool all_stored = within(20s, [&] { return db.column(stored_text) == std::vector<std::string>{whole}; });
  const auto seen = db.column(stored_text);
  ASSERT_TRUE(all_stored) << "stored: " << (seen.empty() ? std::string("no text block") : seen.front());
  const auto pids = db.column("SELECT process_id FROM agent_invocations WHERE status = 'running'");
  ASSERT_EQ(pids.size(), 1u) << "the run is still streaming";

  crash();
  // The CLI outlives the server; let it go before the restart, which keeps
  // the replies of runs whose tool is gone.
  write(gate(), "go");
  const pid_t cli = static_cast<pid_t>(std::atol(pids.front().c_str()));
  EXPECT_TRUE(within(10s, [&] { return cli <= 0 || (::kill(cli, 0) != 0 && errno == ESRCH); })) << cli;

  ASSERT_NO_FATAL_FAILURE(start(config()));
  // The start repairs in the background, once it already answers.
  EXPECT_TRUE(within(10s, [&] { return replies(thread) == std::vector<std::string>{whole}; }))
      << "replies: " << replies(thread).size();
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// The server is killed while a run's text block still grows, stored as
// its head row and the pieces appended since: the restarted server's
// repair keeps the text as the run's reply and writes the block whole
// once, so the pieces are gone.
TEST_F(StreamKept, TheRepairJoinsAKilledRunsPieces) {
  std::vector<std::string> deltas;
  for (int i = 0; i < 2000; ++i) deltas.push_back("delta " + std::to_string(i) + "; ");
  claude_streams_and_holds(deltas, 10);
  const std::string thread = start_and_talk();
  ASSERT_FALSE(thread.empty());

  Sqlite db(db_file());
  const std::string pieces = "SELECT id FROM invocation_content_blocks WHERE id LIKE '%#%'";
  ASSERT_TRUE(within(20s, [&] { return db.column(pieces).size() >= 2; })) << "the block was never stored in pieces";
  const auto pids = db.column("SELECT process_id FROM agent_invocations WHERE status = 'running'");
  ASSERT_EQ(pids.size(), 1u);
  crash();
  write(gate(), "go");
  const pid_t cli = static_cast<pid_t>(std::atol(pids.front().c_str()));
  EXPECT_TRUE(within(10s, [&] { return cli <= 0 || (::kill(cli, 0) != 0 && errno == ESRCH); })) << cli;
  // The block as a reader joins it: its head, then each piece by offset.
  std::string joined;
  for (const auto& part : db.column("SELECT content FROM invocation_content_blocks WHERE type = 'text' ORDER BY "
                                    "CASE WHEN instr(id, '#') = 0 THEN -1 "
                                    "ELSE CAST(substr(id, instr(id, '#') + 1) AS INTEGER) END")) {
    joined += part;
  }
  ASSERT_FALSE(joined.empty());

  ASSERT_NO_FATAL_FAILURE(start(config()));
  EXPECT_TRUE(within(10s, [&] { return replies(thread) == std::vector<std::string>{joined}; }))
      << "replies: " << replies(thread).size();
  EXPECT_TRUE(db.column(pieces).empty());
  EXPECT_EQ(db.column("SELECT content FROM invocation_content_blocks WHERE type = 'text'"),
            std::vector<std::string>{joined});
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// The store refuses the human task of a question the tool could not ask,
// and nothing else: the person is asked once the store takes it again, by
// exactly one task.
TEST_F(StreamKept, AQuestionsTaskRefusedByTheStoreIsWrittenOnceItRecovers) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  Sqlite other(db_file());
  const Asked asked = ask_while_tasks_are_refused(other);
  ASSERT_FALSE(HasFailure());
  const std::string& thread = asked.thread;
  EXPECT_EQ(api("GET", "/human-tasks", 200), Json::array()) << "the store refused every try so far";

  other.exec("DROP TRIGGER refuse_tasks");
  ASSERT_TRUE(within(20s, [&] { return api("GET", "/human-tasks", 200).size() == 1; }))
      << api("GET", "/human-tasks", 200);
  const Json task = api("GET", "/human-tasks", 200)[0];
  EXPECT_EQ(task.value("threadId", ""), thread);
  ASSERT_TRUE(within(10s, [&] { return logged("Question task stored after retries"); }));
  EXPECT_EQ(other.column("SELECT id FROM human_tasks").size(), 1u) << "one task, however often it was tried";
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// The store refuses a question's human task until after the person has
// answered it with a message in the thread: the retried task is not
// written then, so no task asks a question already answered.
TEST_F(StreamKept, AQuestionAnsweredWhileItsTaskIsRefusedLeavesNoTask) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  Sqlite other(db_file());
  const Asked asked = ask_while_tasks_are_refused(other);
  ASSERT_FALSE(HasFailure());
  const std::string& thread = asked.thread;

  // The answer; the run it starts asks again, and its task waits too.
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "yes, go ahead"}});
  ASSERT_TRUE(within(20s, [&] { return logged("Question task not stored: a message answered the question"); }))
      << "the answered question's task was still being tried";
  other.exec("DROP TRIGGER refuse_tasks");
  // The new run's question is asked, and it alone.
  std::vector<std::string> pending;
  ASSERT_TRUE(within(20s, [&] {
    pending = other.column("SELECT invocation_id FROM human_tasks WHERE status = 'pending'");
    return !pending.empty();
  }));
  EXPECT_EQ(std::count(pending.begin(), pending.end(), asked.invocation), 0) << "a task for the answered question";
  EXPECT_EQ(pending.size(), 1u);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

}  // namespace
