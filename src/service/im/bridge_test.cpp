#include "service/im/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_wait.h"
#include "log/test_memory_sink.h"
#include "repo/im_card_repository.h"
#include "repo/im_session_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"

namespace orbana::im {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;

// An adapter that records what the bridge asks of it.
class RecordingAdapter final : public IMAdapter {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  Result<std::string> create_streaming_card(const ContextPtr&, std::string_view chat_id, std::string_view agent_name,
                                            const CardShown& shown) override {
    std::this_thread::sleep_for(create_delay);
    if (create_gate.valid()) create_gate.wait();
    std::string id;
    {
      std::lock_guard l(mu);
      calls.push_back("create " + std::string(chat_id) + " " + std::string(agent_name));
      if (fail_create) return fail("cannot create");
      id = "card-" + std::to_string(++cards);
    }
    if (on_create) on_create(std::nullopt);
    if (shown) shown(id);
    if (on_create) on_create(id);
    return id;
  }
  Status update_streaming_card(const ContextPtr&, std::string_view card_id, std::string_view content) override {
    std::lock_guard l(mu);
    calls.push_back("update " + std::string(card_id) + " " + std::string(content));
    return {};
  }
  Status finalize_streaming_card(const ContextPtr&, std::string_view card_id, std::string_view content,
                                 const RunEnding& ending) override {
    std::lock_guard l(mu);
    calls.push_back("finalize " + std::string(card_id) + " " + std::string(content) + "|" + ending_mark(ending));
    return {};
  }
  Status finish_left_card(const ContextPtr&, std::string_view card_id, std::string_view content,
                          const RunEnding& ending, Clock::WallTime) override {
    std::lock_guard l(mu);
    calls.push_back("finish " + std::string(card_id) + " " + std::string(content) + "|" + ending_mark(ending));
    if (down) return fail("tool down");
    if (fail_finish > 0) {
      --fail_finish;
      return fail("tool down");
    }
    return {};
  }
  SendResult send_text(const ContextPtr&, std::string_view chat_id, std::string_view text) override {
    std::lock_guard l(mu);
    calls.push_back("text " + std::string(chat_id) + " " + std::string(text));
    if (down) return {.ok = false, .error = "tool down"};
    return {.ok = true, .error = {}};
  }
  std::string platform() const override { return "feishu"; }

  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  int cards = 0;
  bool fail_create = false;
  int fail_finish = 0;  // finishes that fail before one is taken
  bool down = false;    // finishes and texts all fail
  std::chrono::milliseconds create_delay{0};
  // When set, a card is made only once the test lets it through.
  std::shared_future<void> create_gate;
  // Called as a card is made, before it is told shown (nullopt) and after
  // (its id).
  std::function<void(std::optional<std::string>)> on_create;
};

// The engine's dispatch, held open until the test lets it go.
struct BlockingSpawner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Uuid, std::string>> seen;
  int in_call = 0;
  bool hold = false;
  std::optional<std::string> fail_with;

  Status spawn(const Uuid& thread, std::string_view text) {
    std::unique_lock l(mu);
    seen.emplace_back(thread, std::string(text));
    ++in_call;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    --in_call;
    if (fail_with) return fail(*fail_with);
    return {};
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::pair<Uuid, std::string>> calls() {
    std::lock_guard l(mu);
    return seen;
  }
};

class BridgeTest : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    sessions_ = std::make_unique<repo::IMSessionRepository>(db());
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    sink_ = std::make_shared<log::testing::MemorySink>();
    logger_ = std::make_shared<log::Logger>(log::Level::Debug,
                                            std::vector<log::Output>{{sink_, log::Encoding::Json}}, nullptr);
    adapter_ = std::make_shared<RecordingAdapter>();
  }
  void TearDown() override {
    spawner_.release();
    RepoTest::TearDown();
  }

  std::unique_ptr<IMBridgeService> bridge(std::vector<std::string> chats = {}, std::vector<std::string> senders = {}) {
    auto b = std::make_unique<IMBridgeService>(BridgeDeps{
        .session_repo = sessions_.get(),
        .thread_repo = threads_.get(),
        .spawner = spawn_with_ ? spawn_with_
                               : AgentSpawner([this](const ContextPtr&, const Uuid& t, std::string_view text) {
                                   agent::SpawnOutcome out;
                                   out.status = spawner_.spawn(t, text);
                                   return out;
                                 }),
        .plain_reply_role = [this](const ContextPtr&, const Uuid&) -> Result<Uuid> { return entry_role_; },
        .session_lock = &locks_,
        .logger = logger_,
        .workers = workers_,
        .allowed_chat_ids = std::move(chats),
        .allowed_sender_ids = std::move(senders),
    });
    b->register_adapter(adapter_, std::make_shared<DeliveryService>(adapter_, default_retry_config(), nullptr,
                                                                    nullptr, nullptr));
    return b;
  }
  // Each call a new message unless `message_id` names one.
  Status inbound(IMBridgeService& b, std::string chat, std::string text, std::string user = "u1",
                 std::string message_id = {}) {
    if (message_id.empty()) message_id = "m-" + chat + "-" + std::to_string(++messages_);
    return b.handle_inbound_message(ctx(), "feishu", chat, "group", user, "", message_id, text);
  }
  std::int64_t count(std::string_view table) {
    return query_value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  }
  static agent::Chunk chunk(agent::ChunkKind kind, std::string content = {}, std::string tool = {}, bool error = false,
                            std::string tool_id = {}) {
    agent::Chunk c;
    c.kind = kind;
    c.content = std::move(content);
    c.tool_name = std::move(tool);
    c.is_error = error;
    c.tool_id = std::move(tool_id);
    return c;
  }

  std::unique_ptr<repo::IMSessionRepository> sessions_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::shared_ptr<log::testing::MemorySink> sink_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<RecordingAdapter> adapter_;
  BlockingSpawner spawner_;
  AgentSpawner spawn_with_;  // set: used instead of spawner_
  TaskPool* workers_ = nullptr;  // set: the bridge's own workers
  const Uuid entry_role_ = Uuid::random();  // the role a reply naming none reaches
  SessionLock locks_;
  int messages_ = 0;
};

TEST_P(BridgeTest, FirstMessageMakesTheChatsThreadAndLaterOnesReuseIt) {
  auto b = bridge();
  EXPECT_EQ(sink_->count("IM bridge accepts messages from every chat and sender"), 1u);
  ASSERT_TRUE(inbound(*b, "oc1", ""));
  EXPECT_EQ(count("threads"), 0);
  EXPECT_EQ(count("im_sessions"), 0);

  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  auto session = sessions_->find_by_chat_id(ctx(), "feishu", "oc1");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_active);
  EXPECT_EQ(session->chat_type, "group");
  EXPECT_EQ(session->user_id, "u1");
  EXPECT_FALSE(session->last_message_at.has_value());
  auto thread = threads_->find_by_id(ctx(), session->thread_id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name, "IM Session oc1");
  EXPECT_EQ(thread->status, "idle");
  EXPECT_EQ(thread->current_phase, "requirement");
  EXPECT_TRUE(thread->project_id.is_nil());

  ASSERT_TRUE(inbound(*b, "oc1", "again"));
  EXPECT_EQ(count("threads"), 1);
  EXPECT_EQ(count("im_sessions"), 1);
  EXPECT_TRUE(sessions_->find_by_chat_id(ctx(), "feishu", "oc1")->last_message_at.has_value());
  const auto calls = spawner_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(thread->id, std::string("hello")));
  EXPECT_EQ(calls[1], std::make_pair(thread->id, std::string("again")));

  spawner_.fail_with = "busy";
  auto failed = inbound(*b, "oc1", "third", "u1", "m-9");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to spawn agent for inbound message m-9: busy");
  // The chat hears why its message started nothing.
  EXPECT_EQ(adapter_->taken(), (std::vector<std::string>{"text oc1 ❌ 无法启动 Agent: busy"}));

  BridgeDeps without;
  without.session_repo = sessions_.get();
  without.thread_repo = threads_.get();
  without.session_lock = &locks_;
  IMBridgeService no_spawner(without);
  auto nil = inbound(no_spawner, "oc1", "x");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "orchestrator is nil");
}

// Messages of one chat are dispatched one after the other; other chats
// go on meanwhile.
// A message that meets its chat's thread being deleted starts the chat's
// next thread rather than failing, and the chat hears once that the old
// history is gone; a message that waits hears its place.
TEST_P(BridgeTest, AMessageThatMeetsTheDeleteStartsANewThread) {
  std::vector<Uuid> spawned;
  Uuid closing;
  std::optional<agent::WaitingPlace> place;
  spawn_with_ = [&](const ContextPtr&, const Uuid& t, std::string_view) {
    spawned.push_back(t);
    if (t == closing) {
      return agent::SpawnOutcome::failed(Error(ErrorKind::NotFound, "thread not found", &agent::kNoSuchThread));
    }
    agent::SpawnOutcome out;
    out.waiting = place;
    return out;
  };
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  ASSERT_EQ(spawned.size(), 1u);
  closing = spawned[0];

  ASSERT_TRUE(inbound(*b, "oc1", "again"));
  ASSERT_EQ(spawned.size(), 3u);
  EXPECT_EQ(spawned[1], closing);
  const Uuid next = spawned[2];
  EXPECT_NE(next, closing);
  EXPECT_EQ(sessions_->find_by_chat_id(ctx(), "feishu", "oc1")->thread_id, next);
  EXPECT_EQ(adapter_->taken(),
            (std::vector<std::string>{
                "text oc1 🆕 这个聊天之前的会话已被删除，这条消息开始了一个新会话（之前的对话历史不会带入）。"}));

  place = agent::WaitingPlace{.position = 2, .behind_invocation = Uuid::random(), .behind_agent = "Dev",
                              .behind_question = {}};
  ASSERT_TRUE(inbound(*b, "oc1", "third"));
  EXPECT_EQ(spawned.back(), next);
  EXPECT_EQ(adapter_->taken(),
            (std::vector<std::string>{"text oc1 ⏳ 你的消息已排队，第 2 位，正在等待 Dev 完成当前的运行；轮到时会自动处理。"}));
}

// The engine's notices reach the thread's chat in words, without paths;
// a thread outside every chat hears nothing.
TEST_P(BridgeTest, NoticesAreToldInTheThreadsChat) {
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  using Kind = agent::ThreadNotice::Kind;
  b->on_notice({.kind = Kind::WaitingDropped,
                .thread_id = thread,
                .invocation_id = {},
                .agent_name = {},
                .text = "please build the whole thing and then tell me everything about it in detail\nsecond line",
                .why = "消息未送达：Agent 未能启动（fork/exec /srv/bin/claude: no such file），没有 Agent 回答这条消息"});
  b->on_notice({.kind = Kind::QuestionEnded,
                .thread_id = thread,
                .invocation_id = Uuid::random(),
                .agent_name = "Dev",
                .text = {},
                .why = "任务已取消"});
  b->on_notice({.kind = Kind::QuestionEnded,
                .thread_id = Uuid::random(),
                .invocation_id = Uuid::random(),
                .agent_name = "Dev",
                .text = {},
                .why = "任务已取消"});
  EXPECT_EQ(adapter_->taken(),
            (std::vector<std::string>{
                "text oc1 ⚠️ 排队中的消息「please build the whole thing and then tell me everything abo…」没有被处理："
                "消息未送达：Agent 未能启动（fork/exec claude: no such file），没有 Agent 回答这条消息",
                "text oc1 ❓ [Dev] 的问题已结束，未被回答：任务已取消\n"}));
}

TEST_P(BridgeTest, MessagesOfOneChatWaitForTheOneBefore) {
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "first contact"));
  spawner_.hold = true;
  auto first = std::async(std::launch::async, [&] { return inbound(*b, "oc1", "one"); });
  ASSERT_TRUE(eventually([&] { return spawner_.calls().size() == 2; }));
  auto second = std::async(std::launch::async, [&] { return inbound(*b, "oc1", "two"); });
  auto other = std::async(std::launch::async, [&] { return inbound(*b, "oc2", "elsewhere"); });
  ASSERT_TRUE(eventually([&] { return spawner_.calls().size() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(spawner_.calls().size(), 3u);  // "two" still waits for "one"
  EXPECT_EQ(spawner_.calls()[2].second, "elsewhere");
  spawner_.release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(other.get());
  EXPECT_EQ(spawner_.calls()[3].second, "two");
  EXPECT_EQ(locks_.size(), 0u);
}

// The platform may deliver a message again, by the same event or another;
// however the repeats arrive, the message starts one run.
TEST_P(BridgeTest, ARepeatedMessageIdIsIgnored) {
  auto b = bridge();
  std::vector<std::future<Status>> posts;
  for (int i = 0; i < 8; ++i) {
    posts.push_back(std::async(std::launch::async, [&] { return inbound(*b, "oc1", "hello", "u1", "om-1"); }));
  }
  for (auto& p : posts) ASSERT_TRUE(p.get());
  ASSERT_TRUE(inbound(*b, "oc1", "hello", "u1", "om-1"));
  ASSERT_TRUE(inbound(*b, "oc1", "hello", "u1", "om-2"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(b->handle_inbound_message(ctx(), "feishu", "oc2", "p2p", "u1", "", "", "hi"));
  const auto calls = spawner_.calls();
  ASSERT_EQ(calls.size(), 4u);  // om-1 once, om-2, and both without an id
  EXPECT_EQ(sink_->count("ignored a repeated IM message"), 8u);
  EXPECT_EQ(count("threads"), 2);
}

TEST_P(BridgeTest, AllowListsDropOtherChatsAndSenders) {
  struct Case {
    const char* name;
    std::vector<std::string> chats, senders;
    std::string chat, sender;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"listed chat", {"oc1"}, {}, "oc1", "anyone", true},
      {"other chat", {"oc1"}, {}, "oc9", "anyone", false},
      {"listed sender", {}, {"u1"}, "oc2", "u1", true},
      {"other sender", {}, {"u1"}, "oc4", "u9", false},
      {"both lists need both", {"oc3"}, {"u1"}, "oc3", "u9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = spawner_.calls().size();
    const auto threads_before = count("threads");
    auto b = bridge(c.chats, c.senders);
    ASSERT_TRUE(inbound(*b, c.chat, "hi", c.sender));
    EXPECT_EQ(spawner_.calls().size(), before + (c.admitted ? 1 : 0));
    EXPECT_EQ(count("threads"), threads_before + (c.admitted ? 1 : 0));
  }
  EXPECT_EQ(sink_->count("IM bridge accepts messages from every chat and sender"), 0u);
  EXPECT_EQ(sink_->count("dropped IM message from a chat or sender not allowed"), 3u);
}

// A stranger's flood of messages takes no room among the remembered ids:
// a real message delivered again afterwards is still known.
TEST_P(BridgeTest, MessagesNotAllowedAreNotRemembered) {
  auto b = bridge({}, {"u1"});
  ASSERT_TRUE(inbound(*b, "oc1", "real", "u1", "om-real"));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(inbound(*b, "oc1", "spam", "u9", "om-spam-" + std::to_string(i)));
  ASSERT_TRUE(inbound(*b, "oc1", "real", "u1", "om-real"));
  EXPECT_EQ(spawner_.calls().size(), 1u);
  EXPECT_EQ(sink_->count("ignored a repeated IM message"), 1u);
}

// What each chunk type puts into the invocation's card, and that the final
// status finalizes it once.
TEST_P(BridgeTest, ChunksOfAnIMThreadGrowOneCardPerInvocation) {
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  const Uuid inv = Uuid::random();
  agent::Chunk question = chunk(agent::ChunkKind::Question, "?", "AskUserQuestion", false, "q1");
  question.questions = {{.header = "Colour",
                         .question = "Which colour?",
                         .multi_select = false,
                         .options = {{.label = "red", .description = "warm", .preview = {}},
                                     {.label = "blue", .description = {}, .preview = {}}}}};
  agent::Chunk retry = chunk(agent::ChunkKind::Status);
  retry.retry = agent::ServiceRetry{.attempt = 2, .max_retries = 10, .status = 529, .error = "overloaded", .delay_ms = 1};
  // A result names its tool by the call's id only; a question's answer is
  // no tool that completed. A status chunk with a retry is a line of its
  // own; other status words are not.
  const std::vector<agent::Chunk> chunks = {
      chunk(agent::ChunkKind::Status, "running"),
      chunk(agent::ChunkKind::Text, "Hi"),
      retry,
      chunk(agent::ChunkKind::Error, "boom"),
      chunk(agent::ChunkKind::ToolUse, "", "Bash", false, "t1"),
      chunk(agent::ChunkKind::ToolUse, "", "Read", false, "t2"),
      chunk(agent::ChunkKind::ToolResult, "", "", true, "t1"),
      chunk(agent::ChunkKind::ToolResult, "ok", "", false, "t2"),
      chunk(agent::ChunkKind::ToolResult, "ok", "", false, "t-unknown"),
      chunk(agent::ChunkKind::Usage),
      chunk(agent::ChunkKind::Thinking, "hmm"),
      chunk(agent::ChunkKind::Question, "", "AskUserQuestion", false, "q1"),  // first without its arguments
      question,
      question,
      chunk(agent::ChunkKind::ToolResult, "blue", "", false, "q1"),
      chunk(agent::ChunkKind::Status, "completed"),
      chunk(agent::ChunkKind::Status, "completed"),
  };
  for (const auto& c : chunks) b->on_agent_chunk(thread, inv, c, entry_role_.to_string(), "Dev");
  EXPECT_EQ(adapter_->taken(), (std::vector<std::string>{
                                   "create oc1 Dev",
                                   "update card-1 Hi",
                                   "update card-1 \n⏳ **[Dev] 模型服务暂时过载或出错（HTTP 529），CLI 正在第 2/10 次重试**\n",
                                   "update card-1 \n⚠️ **[Dev] Error: boom**\n",
                                   "update card-1 \n🔧 **[Dev] Using tool: Bash**\n",
                                   "update card-1 \n🔧 **[Dev] Using tool: Read**\n",
                                   "update card-1 ❌ **[Dev] Bash completed**\n",
                                   "update card-1 ✅ **[Dev] Read completed**\n",
                                   "update card-1 ✅ **[Dev]  completed**\n",
                                   "update card-1 \n❓ **[Dev] 提问：**\n**Colour** Which colour?\n"
                                   "  1. red — warm\n  2. blue\n"
                                   "💬 直接在本聊天中回复即可回答；以 @Dev 开头的回复一定交给 Dev\n",
                                   "finalize card-1 |✅ 完成",
                               }));
  EXPECT_EQ(b->open_invocations(), 0u);

  // A text after the end starts a new card; other runs' threads reach no
  // adapter at all, however many chunks they send.
  b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Text, "late"), "", "Dev");
  EXPECT_EQ(adapter_->taken(), (std::vector<std::string>{"create oc1 Dev", "update card-2 late"}));
  const Uuid stranger = Uuid::random();
  for (int i = 0; i < 3; ++i) {
    b->on_agent_chunk(stranger, Uuid::random(), chunk(agent::ChunkKind::Text, "x"), "", "Dev");
  }
  b->on_agent_chunk(stranger, Uuid::random(), chunk(agent::ChunkKind::Status, "stopped"), "", "Dev");
  EXPECT_TRUE(adapter_->taken().empty());
}

TEST_P(BridgeTest, WithoutACardTheTextsGoOutAsOneMessageAtTheEnd) {
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  const Uuid inv = Uuid::random();
  adapter_->fail_create = true;
  for (const char* t : {"a", "b", "c"}) b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Text, t), "", "Dev");
  b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Status, "failed"), "", "Dev");
  EXPECT_EQ(adapter_->taken(), (std::vector<std::string>{"create oc1 Dev", "text oc1 abc\n\n---\n**[Dev]** ❌ 失败"}));
  EXPECT_EQ(sink_->count("failed to create streaming card, using buffered fallback"), 1u);
}

// With workers of its own, the bridge hands a run's texts over without
// waiting on the chat tool, and the texts that arrive while the tool is
// slow go out together, in order: what waits for the tool is one hand-off,
// however many texts come.
TEST_P(BridgeTest, ASlowToolHoldsNoCallerAndGetsTheTextsTogether) {
  TaskPool workers(2, "chat-test");
  workers_ = &workers;
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  const Uuid inv = Uuid::random();
  std::promise<void> tool_answers;
  adapter_->create_gate = tool_answers.get_future().share();
  std::string sent;
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string text = std::to_string(i) + ",";
      sent += text;
      b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Text, text), "", "Dev");
    }
    b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Status, "completed"), "", "Dev");
  });
  // The tool is held until every text and the end were handed over.
  const bool handed_over = caller.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(handed_over) << "the caller waited on the chat tool";
  EXPECT_TRUE(adapter_->taken().empty());
  tool_answers.set_value();
  caller.get();
  std::vector<std::string> calls;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : adapter_->taken()) calls.push_back(std::move(c));
    return !calls.empty() && calls.back().rfind("finalize ", 0) == 0;
  }));
  ASSERT_LE(calls.size(), 4u) << calls.size();  // create, the first text, the rest at once, the end
  EXPECT_EQ(calls.front(), "create oc1 Dev");
  std::string shown;
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    ASSERT_EQ(calls[i].rfind("update card-1 ", 0), 0u) << calls[i];
    shown += calls[i].substr(std::string("update card-1 ").size());
  }
  EXPECT_EQ(shown, sent);
  b.reset();
}

// Concurrent first chunks of one invocation share one card; each text
// enters it once (texts that arrive while the card is made go in together).
TEST_P(BridgeTest, ConcurrentFirstChunksCreateOneCard) {
  auto b = bridge();
  ASSERT_TRUE(inbound(*b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  const Uuid inv = Uuid::random();
  adapter_->create_delay = 20ms;
  std::vector<std::thread> senders;
  std::atomic<bool> go{false};
  for (int i = 0; i < 50; ++i) {
    senders.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Text, std::to_string(i) + ","), "", "Dev");
    });
  }
  go = true;
  for (auto& t : senders) t.join();
  b->on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Status, "completed"), "", "Dev");
  const auto calls = adapter_->taken();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "create oc1 Dev");
  EXPECT_EQ(calls.back(), "finalize card-1 |✅ 完成");
  std::multiset<std::string> texts;
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    ASSERT_EQ(calls[i].rfind("update card-1 ", 0), 0u) << calls[i];
    std::istringstream in(calls[i].substr(std::string("update card-1 ").size()));
    for (std::string t; std::getline(in, t, ',');) texts.insert(t);
  }
  EXPECT_EQ(texts.size(), 50u);
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Db, BridgeTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

// After a refusal a row waits before its next try, the wait doubling up to
// the longest.
TEST(LeftCardWait, GrowsToTheLongestWait) {
  const std::vector<std::pair<std::int64_t, std::chrono::seconds>> cases = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 300s}, {5, 300s}, {1000, 300s}, {INT64_MAX, 300s}};
  for (const auto& [tries, wait] : cases) EXPECT_EQ(left_card_wait(tries), wait) << tries;
}

// What a chat is owed survives an outage far longer than a few passes: a
// refused row is tried again on a growing wait, never counted out, and
// holds back the chat's later rows meanwhile; once the tool is back each
// row reaches the chat once, in order. A start tries every row at once,
// whatever its wait; a row a day old is given up.
TEST_P(BridgeTest, WhatAChatIsOwedOutlastsALongOutage) {
  FakeClock clock;
  repo::IMCardRepository cards(db(), clock);
  const auto keep = [&](std::string chat, std::string card_id, std::string notice) {
    model::IMCard card{.invocation_id = Uuid::random(),
                       .platform = "feishu",
                       .chat_id = std::move(chat),
                       .card_id = std::move(card_id),
                       .agent_name = "Dev",
                       .created_at = {},
                       .tries = 0,
                       .notice = std::move(notice),
                       .next_try_at = {}};
    EXPECT_TRUE(cards.add(ctx(), card));
    clock.advance(1s);
  };
  const auto start = [&] {
    auto b = std::make_unique<IMBridgeService>(BridgeDeps{.session_repo = sessions_.get(),
                                                          .thread_repo = threads_.get(),
                                                          .card_repo = &cards,
                                                          .clock = &clock,
                                                          .spawner = {},
                                                          .session_lock = &locks_,
                                                          .logger = logger_,
                                                          .allowed_chat_ids = {},
                                                          .allowed_sender_ids = {}});
    b->register_adapter(adapter_, std::make_shared<DeliveryService>(adapter_, default_retry_config(), nullptr,
                                                                    nullptr, nullptr));
    return b;
  };
  keep("oc1", "card-a", "");
  keep("oc1", "", "told after the card");
  keep("oc2", "card-b", "");

  adapter_->down = true;
  auto b = start();
  // Passes every 10 s for 40 minutes: each row is tried at the start, then
  // each time its wait has passed.
  std::map<std::string, std::vector<FakeClock::WallTime>> tried;
  for (auto passed = 0s; passed <= 40min; passed += 10s) {
    b->finish_left_cards(ctx());
    for (const auto& call : adapter_->taken()) {
      // "finish card-a" or "text oc1": the row, without its text.
      tried[call.substr(0, call.find(' ', call.find(' ') + 1))].push_back(clock.now());
    }
    clock.advance(10s);
  }
  ASSERT_EQ(tried.size(), 2u) << "the notice went ahead of the card it follows";
  for (const auto& [row, at] : tried) {
    SCOPED_TRACE(row);
    ASSERT_GE(at.size(), 10u);
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_EQ(at[i] - at[i - 1], left_card_wait(static_cast<std::int64_t>(i))) << "try " << i;
    }
  }
  EXPECT_EQ(count("im_cards"), 3) << "given up during the outage";
  EXPECT_EQ(query_value<std::int64_t>("SELECT tries FROM im_cards WHERE card_id = 'card-a'"),
            static_cast<std::int64_t>(tried["finish card-a"].size()));

  // Back up: a start tries every row at once, though each still waits.
  adapter_->down = false;
  b = start();
  b->finish_left_cards(ctx());
  EXPECT_EQ(adapter_->taken(), (std::vector<std::string>{"finish card-a |⏹️ 已取消: 会话已删除",
                                                         "text oc1 told after the card",
                                                         "finish card-b |⏹️ 已取消: 会话已删除"}));
  EXPECT_EQ(count("im_cards"), 0);
  b->finish_left_cards(ctx());
  EXPECT_TRUE(adapter_->taken().empty()) << "a row reached its chat twice";

  // Refused until it is a day old, a row is given up.
  keep("oc1", "card-old", "");
  adapter_->down = true;
  for (auto passed = 0s; passed <= kLeftCardMaxAge + 10min; passed += 10min) {
    b->finish_left_cards(ctx());
    clock.advance(10min);
  }
  EXPECT_EQ(count("im_cards"), 0);
  EXPECT_EQ(sink_->count("gave up an IM card the chat tool did not take"), 1u);
}

// A reply's row is in the store before its card is made, and names the
// card as soon as the card is in the chat, before the card streams: a kill
// in between leaves the next start a row to finish.
TEST_P(BridgeTest, AReplysRowIsKeptBeforeItsCardIsMade) {
  repo::IMCardRepository cards(db());
  IMBridgeService b(BridgeDeps{.session_repo = sessions_.get(),
                               .thread_repo = threads_.get(),
                               .card_repo = &cards,
                               .spawner = AgentSpawner([this](const ContextPtr&, const Uuid& t, std::string_view text) {
                                 agent::SpawnOutcome out;
                                 out.status = spawner_.spawn(t, text);
                                 return out;
                               }),
                               .session_lock = &locks_,
                               .logger = logger_,
                               .allowed_chat_ids = {},
                               .allowed_sender_ids = {}});
  b.register_adapter(adapter_, std::make_shared<DeliveryService>(adapter_, default_retry_config(), nullptr, nullptr,
                                                                 nullptr));
  ASSERT_TRUE(inbound(b, "oc1", "hello"));
  const Uuid thread = spawner_.calls()[0].first;
  const Uuid inv = Uuid::random();
  std::vector<std::string> seen;  // the kept row's card id as the card is made
  adapter_->on_create = [&](const std::optional<std::string>&) {
    if (count("im_cards") != 1) {
      seen.emplace_back("no row");
      return;
    }
    seen.push_back(query_value<std::string>("SELECT card_id FROM im_cards WHERE invocation_id = ?", inv.to_string()));
  };
  b.on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Text, "Hi"), "", "Dev");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "card-1"}));
  b.on_agent_chunk(thread, inv, chunk(agent::ChunkKind::Status, "completed"), "", "Dev");
  EXPECT_EQ(count("im_cards"), 0) << "kept after its card ended";
}

}  // namespace
}  // namespace orbana::im
