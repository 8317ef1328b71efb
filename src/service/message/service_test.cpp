/*
 * Runs the message Service against the repository fixture's database, a live hub with one recorded
 * browser connection, and a spawner double that is told how each post turns out. A test posts
 * through the service, then compares three traces: the rows read back, the texts the browser
 * received and the calls the spawner saw. Time comes from a fake clock that tests advance between
 * posts, so that newest and oldest are well defined. The hub works on its own thread, so
 * broadcasts are read only after a marker sent through the same queue has arrived.
 */
#include "service/message/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "http/websocket.h"
#include "repo/test_conversation_data.h"
#include "repo/message_repository.h"
#include "repo/test_repo_fixture.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/hub.h"
#include "ws/test_recording_connection.h"
#include "events/message.h"

namespace orbana::message {
namespace {

using namespace std::chrono_literals;
using repo::testing::RepoTest;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

using ws::testing::RecordingConnection;

// Records every call, with the context it was given, and does with the
// message what the engine does in the way it is told to: stores it in a
// transaction of its own (the run's), or not.
class RecordingSpawner final : public AgentSpawner {
 public:
  // kBusy, kNoThread and kNoAgent return before any transaction; the other three share one path
  // and differ only around its commit. What the service must tell apart is the pair tried/landed
  // together with the status: kRefused is tried but not landed, kRunThenShutdown has landed and
  // still carries an error.
  enum class Way {
    kRun,               // stored with the run
    kBusy,              // the thread is busy: the message joins its waiting list
    kNoThread,          // the thread is not there
    kNoAgent,           // failed before the run's transaction
    kRefused,           // the store refused the run after the message
    kRunThenShutdown,   // stored with the run, which then could not start
  };
  // The text is copied into a string because the spawner is handed only a view, which need not
  // outlive the call.
  struct Call {
    Uuid thread_id;
    std::string message;
    ContextPtr ctx;
  };

  agent::SpawnOutcome spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                   std::string_view message, agent::WithRun with) override {
    Way way;
    {
      // The lock covers only the recording and the reading of the way, so the database work below
      // runs without it.
      std::lock_guard lock(mu_);
      calls_.push_back({thread_id, std::string(message), ctx});
      way = way_;
    }
    switch (way) {
      case Way::kBusy: {
        agent::SpawnOutcome out;
        // Tried and landed are both set although with.store is never called: a message that waits
        // is kept, yet it is no thread message.
        out.tried = out.landed = true;
        out.waiting = agent::WaitingPlace{.position = 2, .behind_invocation = {}, .behind_agent = {}};
        // Remembers the id under which the service offered the message for waiting, so a test can
        // check that the answer to the person carries the same id.
        waited_as_ = with.waits_as != nullptr ? with.waits_as->id : Uuid::nil();
        return out;
      }
      // This error and the one for kNoAgent are both of kind NotFound. They differ in the text and
      // in the kNoSuchThread argument, and the service must refuse the post for this one but store
      // the message alone for the other.
      case Way::kNoThread:
        return agent::SpawnOutcome::failed(Error(ErrorKind::NotFound, "thread not found", &agent::kNoSuchThread));
      case Way::kNoAgent:
        return agent::SpawnOutcome::failed(Error(ErrorKind::NotFound, "no agent config available: no rows"));
      case Way::kRun:
      case Way::kRefused:
      case Way::kRunThenShutdown:
        break;
    }
    agent::SpawnOutcome out;
    // Set before begin, so that a transaction that cannot even be opened counts as a refusal by
    // the store and not as a failure that lets the message be stored alone.
    out.tried = true;
    auto tx = db_->begin(ctx);
    if (!tx) {
      out.status = tl::unexpected(tx.error());
      return out;
    }
    // Returning here, or in the refused case below, leaves the transaction uncommitted, with
    // landed still false.
    if (out.status = with.store(*tx, ctx); !out.status) return out;
    if (way == Way::kRefused) {
      out.status = fail(ErrorKind::Unavailable, "failed to create invocation: database error: store unavailable");
      return out;
    }
    if (out.status = tx->commit(); !out.status) return out;
    // Only a successful commit counts as landed. An error put in the status after this point
    // concerns the run alone, since the message is already in the thread.
    out.landed = true;
    if (way == Way::kRunThenShutdown) out.status = fail(ErrorKind::Unavailable, "engine is shutting down");
    return out;
  }

  // A fixed answer that completes the interface: the list stays empty even after a kBusy message.
  Result<std::vector<model::WaitingMessage>> waiting_messages(const ContextPtr&, const Uuid&) override {
    return std::vector<model::WaitingMessage>{};
  }
  Status take_back_waiting(const ContextPtr&, const Uuid&, const Uuid&) override {
    return fail(ErrorKind::NotFound, "not waiting");
  }

  // Must come before the first message that reaches the transaction, because db_ starts null and
  // is dereferenced there; SetUp does it.
  void use(db::Database& db) { db_ = &db; }
  Uuid waited_as() const { return waited_as_; }
  // The way holds for all later messages until the next call; without one it is kRun.
  void go(Way way) {
    std::lock_guard lock(mu_);
    way_ = way;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  db::Database* db_ = nullptr;
  Way way_ = Way::kRun;
  std::vector<Call> calls_;
  Uuid waited_as_;
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> contents(const std::vector<model::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

class MessageServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // The base fixture may skip or fail, and its return does not stop this function. Leaving here
    // keeps client_ null and the hub thread unstarted, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    hub_thread_ = std::thread([this] { hub_.run(); });
    browser_ = std::make_shared<RecordingConnection>();
    client_ = std::make_shared<ws::Client>(hub_, browser_, thread_.to_string(), "u1");
    ASSERT_TRUE(hub_.register_client(client_));
    // Repository and service get the same fake clock, so a creation time can be compared exactly
    // with clock_.now().
    repo_ = std::make_unique<repo::MessageRepository>(base(), clock_);
    svc_ = std::make_unique<Service>(*repo_, &events_, nullptr, clock_);
    spawner_.use(base().db);
    svc_->set_agent_spawner(&spawner_);
  }
  void TearDown() override {
    if (client_) hub_.unregister_client(client_);
    // The hub is stopped before the join, which waits for run() to return. The join itself is
    // required: destroying a std::thread that is still joinable ends the process.
    hub_.stop();
    if (hub_thread_.joinable()) hub_thread_.join();
    RepoTest::TearDown();
  }

  // What the browser of thread_ received before a marker sent now through
  // the same queue: everything the service broadcast up to this point.
  std::vector<std::string> broadcasts_so_far() {
    events::WSMessage marker;
    // The number makes each marker unique, so a second call in one test cannot be satisfied by the
    // marker of the first.
    marker.type = "marker-" + std::to_string(++markers_);
    const std::string marker_text = *events::encode(marker);
    hub_.broadcast_to_thread(thread_.to_string(), marker);
    // Measured on the real steady clock, since clock_ moves only when a test advances it and would
    // never reach a deadline.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto sent = browser_->sent();
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == marker_text) {
          std::vector<std::string> out;
          for (std::size_t j = 0; j < i; ++j) {
            // The list starts at the beginning of the connection, not at the previous call, so
            // markers of earlier calls have to be filtered out.
            if (sent[j].find("\"marker-") == std::string::npos) out.push_back(sent[j]);
          }
          return out;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    // Without this failure an empty result would look the same as no broadcasts, which some tests
    // expect.
    ADD_FAILURE() << "the marker never reached the browser";
    return {};
  }

  // The exact text expected for a message posted through create: no origin and no mentions. The
  // content is inserted unescaped, so tests must use contents that need no JSON escaping.
  static std::string agent_message_text(const model::Message& m) {
    return R"({"type":"agent_message","threadId":")" + m.thread_id.to_string() +
           R"(","timestamp":)" + std::to_string(unix_millis(m.created_at)) + R"(,"payload":{"messageId":")" +
           m.id.to_string() + R"(","agentId":")" + m.agent_id + R"(","content":")" + m.content + R"("}})";
  }

  FakeClock clock_{repo::testing::test_instant()};
  const Uuid thread_ = Uuid::random();
  ws::Hub hub_;
  ws::ServiceEventEncoder events_{hub_};
  std::thread hub_thread_;
  std::shared_ptr<RecordingConnection> browser_;
  std::shared_ptr<ws::Client> client_;
  std::unique_ptr<repo::MessageRepository> repo_;
  RecordingSpawner spawner_;
  // Declared after the repository, encoder, clock and spawner it refers to, so it is destroyed
  // before them.
  std::unique_ptr<Service> svc_;
  int markers_ = 0;
};

TEST_P(MessageServiceTest, RoleAndSkipFlagDecideBroadcastAndSpawn) {
  struct Case {
    model::MessageRole role;
    bool skip;
    bool broadcast;
    bool spawn;
  };
  using model::MessageRole;
  // The skip flag matters only for a user message; an agent message is broadcast and never spawned
  // with either value.
  const std::vector<Case> cases = {
      {MessageRole::User, false, false, true},
      {MessageRole::User, true, false, false},
      {MessageRole::Agent, false, true, false},
      {MessageRole::Agent, true, true, false},
  };

  std::vector<std::string> want_broadcasts;
  std::vector<std::string> want_spawned;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(model::to_text(c.role)) + (c.skip ? " skip" : ""));
    const std::string content = "message " + std::to_string(i);
    auto m = svc_->create(ctx(), thread_, c.role, "who-" + std::to_string(i), content, c.skip);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->id.is_nil());
    EXPECT_EQ(m->created_at, clock_.now());
    EXPECT_EQ(m->thread_id, thread_);
    EXPECT_EQ(m->role, c.role);
    EXPECT_EQ(m->message_type, "text");

    // Stored with exactly the given fields and nothing else.
    auto stored = svc_->get_by_thread_id(ctx(), thread_, 1);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), 1u);
    const auto& s = stored->front();
    EXPECT_EQ(s.id, m->id);
    EXPECT_EQ(s.role, c.role);
    EXPECT_EQ(s.agent_id, "who-" + std::to_string(i));
    EXPECT_EQ(s.content, content);
    EXPECT_EQ(s.message_type, "text");
    EXPECT_EQ(s.created_at, m->created_at);
    EXPECT_FALSE(s.content_blocks.has_value());
    EXPECT_FALSE(s.metadata.has_value());
    EXPECT_TRUE(s.mentions.empty());
    EXPECT_EQ(s.origin, "");
    EXPECT_FALSE(s.reply_to.has_value());

    if (c.broadcast) want_broadcasts.push_back(agent_message_text(*m));
    if (c.spawn) want_spawned.push_back(content);
    // Gives each message a later time than the one before, which is why a page of limit 1 returns
    // exactly the message just created.
    clock_.advance(1500ms);
  }

  // Checked once after the loop, so order counts too: the browser must have "message 2" and then
  // "message 3", while the spawner saw only "message 0".
  EXPECT_THAT(broadcasts_so_far(), ElementsAreArray(want_broadcasts));
  std::vector<std::string> spawned;
  for (const auto& call : spawner_.calls()) {
    EXPECT_EQ(call.thread_id, thread_);
    spawned.push_back(call.message);
  }
  EXPECT_THAT(spawned, ElementsAreArray(want_spawned));
}

TEST_P(MessageServiceTest, AgentPostIsStoredWithItsMentionsAndAnnouncedAsACallbackPost) {
  // No message with this id is stored, so the test also shows that a reply target is kept as
  // given.
  const Uuid answered = Uuid::random();
  auto quiet = svc_->post_from_agent(ctx(), {.thread_id = thread_, .role_id = "role-a", .content = "done"});
  ASSERT_TRUE(quiet) << quiet.error().message();
  clock_.advance(1s);
  auto loud = svc_->post_from_agent(ctx(), {.thread_id = thread_,
                                            .role_id = "role-a",
                                            .content = "over to you",
                                            .mentions = {"role-b", "role-c"},
                                            .reply_to = answered});
  ASSERT_TRUE(loud) << loud.error().message();

  auto stored = svc_->get_by_thread_id(ctx(), thread_, 2);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 2u);
  const auto& s = stored->back();
  EXPECT_EQ(s.id, loud->id);
  EXPECT_EQ(s.role, model::MessageRole::Agent);
  EXPECT_EQ(s.agent_id, "role-a");
  EXPECT_EQ(s.origin, "callback");
  EXPECT_THAT(s.mentions, ElementsAreArray({"role-b", "role-c"}));
  EXPECT_EQ(s.reply_to, answered);
  // Asks for the second of the two mentioned roles, so matching only the first mention would not
  // pass.
  auto mentioning = svc_->get_mentions_of_role(ctx(), thread_, "role-c", 10);
  ASSERT_TRUE(mentioning) << mentioning.error().message();
  ASSERT_EQ(mentioning->size(), 1u);
  EXPECT_EQ(mentioning->front().id, loud->id);

  // Mentions are passed as raw JSON because a post without them is announced with null, not with
  // an empty array.
  const auto envelope = [this](const model::Message& m, std::string_view mentions) {
    return R"({"type":"agent_message","threadId":")" + thread_.to_string() + R"(","timestamp":)" +
           std::to_string(unix_millis(m.created_at)) + R"(,"payload":{"messageId":")" + m.id.to_string() +
           R"(","agentId":"role-a","content":")" + m.content + R"(","origin":"callback","mentions":)" +
           std::string(mentions) + "}}";
  };
  EXPECT_THAT(broadcasts_so_far(),
              ElementsAreArray({envelope(*quiet, "null"), envelope(*loud, R"(["role-b","role-c"])")}));
  EXPECT_TRUE(spawner_.calls().empty()) << "a post from an agent starts no run here";
}

// The spawner stores the message with the run it starts or keeps it
// waiting; the post then answers with the message (and where it waits), or
// with the refusal and nothing kept.
TEST_P(MessageServiceTest, UserMessageIsStoredWithItsRunOrNotAtAll) {
  using Way = RecordingSpawner::Way;
  // Being answered and being in the thread are separate: a message that waits is answered with its
  // id but does not show among the thread's messages.
  struct Case {
    const char* name;
    Way way;
    bool answered;     // the message, else the spawner's error
    bool in_thread;    // among the thread's messages now
    const char* warn;  // the stderr line, after the prefix
  };
  const std::vector<Case> cases = {
      {"with its run", Way::kRun, true, true, nullptr},
      {"waits for its turn", Way::kBusy, true, false, nullptr},
      {"no agent to pick", Way::kNoAgent, true, true, "no agent config available: no rows"},
      {"run refused", Way::kRefused, false, false, nullptr},
      {"no such thread", Way::kNoThread, false, false, nullptr},
      {"run stored, then not started", Way::kRunThenShutdown, true, true, "engine is shutting down"},
  };
  // Counts the messages the thread should hold so far. Through the six cases it goes 1, 1, 2, 2,
  // 2, 3, so a row left behind by a refused case would show at once.
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spawner_.go(c.way);
    ::testing::internal::CaptureStderr();
    Service::Posted posted;
    auto m = svc_->create(ctx(), thread_, model::MessageRole::User, "u-1", c.name, false, &posted);
    // Capture ends before the first assertion, so an early return cannot leave stderr redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Compares the whole output: a case without a warning must leave stderr empty.
    EXPECT_EQ(err, c.warn ? "[WARN] Failed to spawn agent for user message: " + std::string(c.warn) + "\n" : "");
    ASSERT_EQ(bool(m), c.answered) << (m ? "answered" : m.error().message());
    if (c.in_thread) ++stored;
    if (!m) {
      EXPECT_EQ(m.error().kind(), c.way == Way::kNoThread ? ErrorKind::NotFound : ErrorKind::Unavailable);
    }
    EXPECT_EQ(posted.waiting.has_value(), c.way == Way::kBusy);
    if (m && c.way == Way::kBusy) {
      EXPECT_EQ(m->id, spawner_.waited_as()) << "the answer names the message that waits";
      EXPECT_EQ(posted.waiting->position, 2);
    }
    // 100 is also kMaxLimit, and at most three messages are stored, so the page is the entire
    // thread.
    auto page = svc_->get_by_thread_id(ctx(), thread_, 100);
    ASSERT_TRUE(page);
    EXPECT_EQ(static_cast<std::int64_t>(page->size()), stored);
    if (m && c.in_thread) {
      EXPECT_EQ(page->back().id, m->id);
    }
    clock_.advance(1s);
  }
  // Refused posts are counted too: each case reached the spawner exactly once, with no second try.
  EXPECT_EQ(spawner_.calls().size(), cases.size());
}

TEST_P(MessageServiceTest, WithoutSpawnerOrHubMessagesAreOnlyStored) {
  // Shares the repository with svc_ but has no events, no spawner and the system clock. The
  // fixture's browser still watches the same thread, so a stray broadcast would be seen.
  Service bare(*repo_, nullptr);
  ASSERT_TRUE(bare.create(ctx(), thread_, model::MessageRole::User, "u-1", "anyone?", false));
  ASSERT_TRUE(bare.create(ctx(), thread_, model::MessageRole::Agent, "developer", "quiet reply", false));
  EXPECT_EQ(*bare.get_message_count(ctx(), thread_), 2);
  EXPECT_TRUE(broadcasts_so_far().empty());

  // A spawner set later takes the messages that follow.
  bare.set_agent_spawner(&spawner_);
  ASSERT_TRUE(bare.create(ctx(), thread_, model::MessageRole::User, "u-1", "now?", false));
  // One call, not two: the earlier "anyone?" was stored alone and is not handed over when a
  // spawner appears.
  const auto calls = spawner_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "now?");
}

TEST_P(MessageServiceTest, FailedInsertReturnsTheRepositoryErrorAndKeepsNothing) {
  exec("DROP TABLE messages");
  model::Message probe;
  probe.thread_id = thread_;
  // Takes the expected error from the repository itself, so the test need not spell out the
  // database's own wording.
  const auto repo_error = repo_->create(ctx(), probe);
  ASSERT_FALSE(repo_error);

  // The two roles reach the missing table by different paths, the user message inside the
  // spawner's transaction and the agent message by a plain insert, and must report the same error.
  for (const auto role : {model::MessageRole::User, model::MessageRole::Agent}) {
    auto m = svc_->create(ctx(), thread_, role, "x", "lost", false);
    ASSERT_FALSE(m) << model::to_text(role);
    EXPECT_EQ(m.error().message(), repo_error.error().message());
    EXPECT_EQ(m.error().kind(), repo_error.error().kind());
  }
  EXPECT_TRUE(broadcasts_so_far().empty());
  // The user message went to the spawner, whose transaction it failed.
  EXPECT_EQ(spawner_.calls().size(), 1u);
}

TEST_P(MessageServiceTest, ListsDefaultToTenNewestOldestFirst) {
  const Uuid other = Uuid::random();
  std::vector<model::Message> mine;
  model::Message foreign;
  for (int i = 1; i <= 12; ++i) {
    // Skipping the trigger keeps the spawner out, so only the paging is tested.
    auto m = svc_->create(ctx(), thread_, model::MessageRole::User, "", "m" + std::to_string(i), true);
    ASSERT_TRUE(m);
    mine.push_back(*m);
    clock_.advance(1s);
    // Places the other thread's message between m5 and m6: m5 is created at second 4, f1 at 5 and
    // m6 at 6.
    if (i == 5) {
      auto f = svc_->create(ctx(), other, model::MessageRole::User, "", "f1", true);
      ASSERT_TRUE(f);
      foreign = *f;
      clock_.advance(1s);
    }
  }
  const std::vector<std::string> newest_ten = {"m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11", "m12"};
  for (std::int64_t limit : {0, -1, -50}) {
    SCOPED_TRACE(limit);
    auto got = svc_->get_by_thread_id(ctx(), thread_, limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(contents(*got), ElementsAreArray(newest_ten));
  }
  auto all = svc_->get_by_thread_id(ctx(), thread_, 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
  EXPECT_EQ(all->front().content, "m1");
  auto few = svc_->get_by_thread_id(ctx(), other, 0);
  ASSERT_TRUE(few);
  EXPECT_THAT(contents(*few), ElementsAreArray({"f1"}));

  // Before a cursor: strictly older, default limit too; a cursor from
  // another thread bounds by its time.
  auto before_last = svc_->get_by_thread_id_before_cursor(ctx(), thread_, mine.back().id.to_string(), 0);
  ASSERT_TRUE(before_last) << before_last.error().message();
  EXPECT_THAT(contents(*before_last),
              ElementsAreArray({"m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11"}));
  // The cursor f1 stands at second 5, so m1 to m5 are older and the newest three of them are m3,
  // m4 and m5.
  auto before_foreign = svc_->get_by_thread_id_before_cursor(ctx(), thread_, foreign.id.to_string(), 3);
  ASSERT_TRUE(before_foreign);
  EXPECT_THAT(contents(*before_foreign), ElementsAreArray({"m3", "m4", "m5"}));

  auto unknown = svc_->get_by_thread_id_before_cursor(ctx(), thread_, Uuid::random().to_string(), 5);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("cursor message not found: "));
  // The added prefix must not change the kind of the error, which callers can still test for.
  EXPECT_TRUE(is_not_found(unknown.error()));

  EXPECT_EQ(*svc_->get_message_count(ctx(), thread_), 12);
  EXPECT_EQ(*svc_->get_message_count(ctx(), other), 1);
  // A thread without messages counts as zero, not as an error.
  EXPECT_EQ(*svc_->get_message_count(ctx(), Uuid::random()), 0);
}

// TEST_P only defines test bodies; they run once the suite is instantiated, so another
// parameterised fixture would need its own line.
ORBANA_REPO_TEST_SUITE(MessageServiceTest);

}  // namespace
}  // namespace orbana::message
