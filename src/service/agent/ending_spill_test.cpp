// The endings kept on disk at a stop, stored at the next start: whole,
// once, never over a run that ended meanwhile, and kept while the store
// still refuses them.

#include "service/agent/ending_spill.h"
#include "service/agent/startup_reconciler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/test_env.h"
#include "service/agent/content_block.h"
#include "service/agent/test_engine.h"

namespace orbana::agent::testing {
namespace {

using model::InvocationStatus;
namespace fs = std::filesystem;

class Spill : public EngineTest {
 protected:
  // Its completed ending: the reply with one text block, and the figures.
  StoredEnding completed(model::AgentInvocation inv) {
    ContentBlockData b;
    b.id = "text-1";
    b.type = BlockType::Text;
    b.content = "Hello world";
    b.timestamp = 1000;
    inv.status = InvocationStatus::Completed;
    inv.output = "Hello world";
    inv.completed_at = clock_.now();
    inv.session_id = "s1";
    inv.input_tokens = 7;
    inv.cost_usd = 0.25;
    model::Message m;
    m.thread_id = inv.thread_id;
    m.role = model::MessageRole::Agent;
    m.agent_id = inv.agent_config_id.to_string();
    m.content = "Hello world";
    m.message_type = "text";
    m.metadata = R"({"agentName":"Dev","agentRole":"developer"})";
    m.content_blocks = dump_json(blocks_to_json({b}));
    return StoredEnding{inv, m, {to_row(b, inv.id.to_string())}};
  }

  // How many kept endings were stored; -1 when the store refused one.
  int apply() {
    auto n = spill_.apply(*writer_, *invocations_, ctx(), *logger_);
    return n ? *n : -1;
  }

  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_.path() / "endings")) out.insert(e.path().filename().string());
    return out;
  }

  testing_support::TempDir folder_{"orbana-spill"};
  EndingSpill spill_{(folder_.path() / "endings").string()};
};

TEST_P(Spill, AKeptEndingLandsWholeOnce) {
  const auto inv = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(inv), /*over_swept=*/true));
  EXPECT_EQ(files(), std::set<std::string>{inv.id.to_string() + ".json"});

  EXPECT_EQ(apply(), 1);
  const auto after = stored(inv.id);
  EXPECT_EQ(after.status, InvocationStatus::Completed);
  EXPECT_EQ(after.output, "Hello world");
  EXPECT_EQ(after.session_id, "s1");
  EXPECT_EQ(after.input_tokens, 7);
  EXPECT_EQ(after.cost_usd, 0.25);
  EXPECT_EQ(after.completed_at, clock_.now());
  const auto replies = agent_messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "Hello world");
  ASSERT_TRUE(replies[0].content_blocks);
  EXPECT_NE(replies[0].content_blocks->find("Hello world"), std::string::npos);
  auto rows = blocks_->find_by_invocation(ctx(), inv.id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].content, "Hello world");
  EXPECT_TRUE(files().empty());

  // Kept twice (a stop between the store and the removal): the second
  // finds the run ended and writes nothing.
  ASSERT_TRUE(spill_.keep(completed(inv), true));
  EXPECT_EQ(apply(), 0);
  EXPECT_EQ(agent_messages().size(), 1u);
  EXPECT_TRUE(files().empty());
}

// A long reply (its output, its reply and its block the same text, with
// bytes JSON escapes) is kept once in the file, raw, and lands whole.
TEST_P(Spill, ALongReplyIsKeptOnceAndLandsWhole) {
  const auto inv = store_running_run();
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += "line \"quoted\" \\ \xC3\xA9\n";
  StoredEnding e = completed(inv);
  e.inv.output = text;
  e.inv.full_prompt = std::string(100 << 10, 'p');
  e.reply->content = text;
  e.blocks[0].content = text;
  ContentBlockData b;
  b.id = "text-1";
  b.type = BlockType::Text;
  b.content = text;
  b.timestamp = 1000;
  e.reply->content_blocks = dump_json(blocks_to_json({b}));
  ASSERT_TRUE(spill_.keep(e, true));
  const auto size = fs::file_size(folder_.path() / "endings" / (inv.id.to_string() + ".json"));
  // The text, its block text and the prompt once each, and a small head.
  EXPECT_LT(size, text.size() + e.reply->content_blocks->size() + (100 << 10) + (16 << 10));

  EXPECT_EQ(apply(), 1);
  const auto after = stored(inv.id);
  EXPECT_EQ(after.output, text);
  EXPECT_EQ(after.full_prompt, e.inv.full_prompt);
  const auto replies = agent_messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, text);
  EXPECT_EQ(replies[0].content_blocks, e.reply->content_blocks);
  auto rows = blocks_->find_by_invocation(ctx(), inv.id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].content, text);
}

// The next start reads the file by its keys, whatever wrote it: a file in
// the kept form, written by hand, lands as a kept ending does.
TEST_P(Spill, AFileInTheKeptFormLands) {
  const auto inv = store_running_run();
  const std::string id = inv.id.to_string();
  const std::string thread = inv.thread_id.to_string();
  const std::string config = inv.agent_config_id.to_string();
  const std::string text = std::string(R"({"version": 1, "overSwept": true,
    "invocation": {"id": ")") + id + R"(", "threadId": ")" + thread + R"(", "agentConfigId": ")" + config +
                           R"(", "role": "developer", "agentName": "Dev", "status": "completed",
      "fullPrompt": "please greet", "output": "Hello world", "startedAt": null,
      "completedAt": 1700000000123456789, "sessionId": "s1", "inputTokens": 7, "outputTokens": 3,
      "cacheReadTokens": 0, "cacheCreationTokens": 0, "costUsd": 0.25, "durationMs": 1200, "durationApiMs": 900},
    "reply": {"threadId": ")" + thread + R"(", "role": "agent", "agentId": ")" + config +
                           R"(", "content": "Hello world",
      "contentBlocks": "[{\"id\":\"text-1\",\"type\":\"text\",\"content\":\"Hello world\",\"timestamp\":1000}]",
      "messageType": "text", "metadata": "{\"agentName\":\"Dev\",\"agentRole\":\"developer\"}"},
    "blocks": [{"id": "text-1", "invocationId": ")" + id + R"(", "type": "text", "content": "Hello world",
      "toolName": "", "toolId": "", "input": null, "output": "", "isError": false, "status": "",
      "timestamp": 1000, "startedAt": 0, "completedAt": 0}]})";
  fs::create_directories(folder_.path() / "endings");
  std::ofstream(folder_.path() / "endings" / (id + ".json")) << text;

  EXPECT_EQ(apply(), 1);
  const auto after = stored(inv.id);
  EXPECT_EQ(after.status, InvocationStatus::Completed);
  EXPECT_EQ(after.output, "Hello world");
  EXPECT_EQ(after.full_prompt, "please greet");
  EXPECT_EQ(after.session_id, "s1");
  EXPECT_EQ(after.input_tokens, 7);
  EXPECT_EQ(after.output_tokens, 3);
  EXPECT_EQ(after.cost_usd, 0.25);
  EXPECT_EQ(after.duration_ms, 1200);
  EXPECT_EQ(after.duration_api_ms, 900);
  ASSERT_TRUE(after.completed_at);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(after.completed_at->time_since_epoch()).count(),
            1700000000);
  const auto replies = agent_messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "Hello world");
  ASSERT_TRUE(replies[0].content_blocks);
  auto kept = blocks_from_json_text(*replies[0].content_blocks);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].content, "Hello world");
  auto rows = blocks_->find_by_invocation(ctx(), inv.id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "text-1");
  EXPECT_TRUE(files().empty());
}

TEST_P(Spill, ARunThatEndedMeanwhileKeepsItsEnding) {
  auto cancelled = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(cancelled), true));
  cancelled.status = InvocationStatus::Cancelled;
  ASSERT_TRUE(invocations_->update(ctx(), cancelled));
  EXPECT_EQ(apply(), 0);
  EXPECT_EQ(stored(cancelled.id).status, InvocationStatus::Cancelled);
  EXPECT_TRUE(agent_messages().empty());
  EXPECT_TRUE(files().empty());
}

TEST_P(Spill, WaitsWhileTheStoreRefusesAndSetsAsideWhatItCannotRead) {
  const auto inv = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(inv), true));
  {
    std::ofstream bad(folder_.path() / "endings" / "broken.json");
    bad << "{\"version\": 1, \"invocation\": ";
  }
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(apply(), -1);
  EXPECT_EQ(stored(inv.id).status, InvocationStatus::Running);
  EXPECT_EQ(files(), (std::set<std::string>{inv.id.to_string() + ".json", "broken.json.unreadable"}));

  exec("DROP TRIGGER refuse_replies");
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(stored(inv.id).status, InvocationStatus::Completed);
  EXPECT_EQ(files(), std::set<std::string>{"broken.json.unreadable"});
}

// A file is an ending of the run it names only: one that is not is set
// aside, and its run is left for the start-up repair. A block id another
// run's block has too does not make a block that run's.
TEST_P(Spill, SetsAsideAFileThatDoesNotMatchItsRun) {
  const auto other_thread = Uuid::random();
  const struct {
    const char* name;
    void (*change)(StoredEnding&, const Uuid&);
  } cases[] = {
      {"another thread's run",
       [](StoredEnding& e, const Uuid& t) {
         e.inv.thread_id = t;
         e.reply->thread_id = t;
       }},
      {"a reply for another thread", [](StoredEnding& e, const Uuid& t) { e.reply->thread_id = t; }},
      {"still running", [](StoredEnding& e, const Uuid&) { e.inv.status = InvocationStatus::Running; }},
      {"another run's blocks", [](StoredEnding& e, const Uuid& t) { e.blocks[0].invocation_id = t.to_string(); }},
  };
  const auto other_run = store_running_run();
  model::InvocationContentBlock theirs;
  theirs.id = "text-other";
  theirs.invocation_id = other_run.id.to_string();
  theirs.type = "text";
  theirs.content = "theirs";
  theirs.timestamp = 1;
  ASSERT_TRUE(blocks_->batch_upsert(ctx(), {theirs}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = store_running_run();
    StoredEnding e = completed(inv);
    c.change(e, other_thread);
    ASSERT_TRUE(spill_.keep(e, true));
    EXPECT_EQ(apply(), 0);
    EXPECT_EQ(stored(inv.id).status, InvocationStatus::Running);
    EXPECT_EQ(files(), std::set<std::string>{inv.id.to_string() + ".json.unreadable"});
    fs::remove(folder_.path() / "endings" / (inv.id.to_string() + ".json.unreadable"));
  }
  // A file named for another run than the one it holds.
  const auto named = store_running_run();
  const auto held = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(held), true));
  fs::rename(folder_.path() / "endings" / (held.id.to_string() + ".json"),
             folder_.path() / "endings" / (named.id.to_string() + ".json"));
  EXPECT_EQ(apply(), 0);
  EXPECT_EQ(stored(held.id).status, InvocationStatus::Running);
  EXPECT_TRUE(agent_messages().empty());

  // A block id another run's block has too is a block of its own run:
  // the ending lands, and each run keeps its block.
  const auto same_id = store_running_run();
  StoredEnding e = completed(same_id);
  e.blocks[0].id = "text-other";
  ASSERT_TRUE(spill_.keep(e, true));
  EXPECT_EQ(apply(), 1);
  for (const auto& [run, content] : {std::pair{other_run.id, "theirs"}, std::pair{same_id.id, "Hello world"}}) {
    const auto rows = blocks_->find_by_invocation(ctx(), run);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, "text-other");
    EXPECT_EQ(rows->front().content, content);
  }
}

// Only a regular file is read: a FIFO would block the start for good, a
// link to a device would be read without end, and a link is not followed
// even to a good file. Each is set aside; the good files beside them land.
TEST_P(Spill, SetsAsideWhatIsNotARegularFile) {
  const fs::path dir = folder_.path() / "endings";
  const auto good = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(good), true));
  const auto linked = store_running_run();
  StoredEnding e = completed(linked);
  e.blocks[0].id = "text-linked";
  ASSERT_TRUE(spill_.keep(e, true));
  fs::rename(dir / (linked.id.to_string() + ".json"), dir / "elsewhere");
  const std::string fifo = Uuid::random().to_string() + ".json";
  const std::string device = Uuid::random().to_string() + ".json";
  ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / device);
  fs::create_symlink(dir / "elsewhere", dir / (linked.id.to_string() + ".json"));
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(stored(good.id).status, InvocationStatus::Completed);
  EXPECT_EQ(stored(linked.id).status, InvocationStatus::Running);
  EXPECT_EQ(files(), (std::set<std::string>{"elsewhere", fifo + ".unreadable", device + ".unreadable",
                                            linked.id.to_string() + ".json.unreadable"}));
}

// A stop killed while it kept an ending leaves the ending's temporary
// file: the next start's repair removes it, and only it; what is kept or
// set aside for a person stays.
TEST_P(Spill, TheStartRemovesWhatAKillLeftHalfWritten) {
  const fs::path dir = folder_.path() / "endings";
  const auto kept = store_running_run();
  ASSERT_TRUE(spill_.keep(completed(kept), true));
  const auto refused = Uuid::random().to_string() + ".json.refused";
  const auto partial = Uuid::random().to_string() + ".json.tmpa1B2c3";
  for (const auto& name : {refused, partial}) {
    std::ofstream(dir / name) << R"({"version": 2, "overSwept": true, "invoc)";
  }
  StartupReconciler reconciler(
      {.invocations = invocations_.get(), .blocks = blocks_.get(), .writer = writer_.get(), .spill = &spill_}, *logger_,
      clock_);
  reconciler.reconcile(ctx());
  EXPECT_EQ(files(), std::set<std::string>{refused});
  EXPECT_EQ(stored(kept.id).status, InvocationStatus::Completed);
}

ORBANA_ENGINE_TEST_SUITE(Spill);

}  // namespace
}  // namespace orbana::agent::testing
