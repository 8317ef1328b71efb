/*
 * Drives the callback routes over HTTP against a test server, with repositories, message service,
 * post service and queue processor wired together as in the fixture below. Only the starting of
 * agents is replaced, by a function that records what it was asked to start. Tests register
 * invocations directly in the shared registry to obtain tokens, send requests, and then check the
 * reply, the stored rows, the recorded events and the recorded starts. Starts may happen on pool
 * threads, so tests have to wait for them and read them under a lock.
 */
#include "api/callback_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/time.h"
#include "base/test_wait.h"
#include "http/test_http.h"
#include "parser/pattern_registry.h"
#include "repo/agent_config_repository.h"
#include "repo/message_repository.h"
#include "repo/test_repo_fixture.h"
#include "service/a2a/agent_post.h"
#include "service/a2a/invocation_queue.h"
#include "service/a2a/invocation_registry.h"
#include "service/a2a/queue_processor.h"
#include "service/agent/test_engine.h"
#include "service/agent/mention_parser_adapter.h"
#include "service/message/service.h"
#include "ws/engine/service_event_encoder.h"

namespace orbana::api {
namespace {

using orbana::testing_support::eventually;
using repo::testing::RepoTest;

// Tests and handler share one registry_, so a token from registry_.add is at once valid for the
// routes. The raw pointers passed between the members make the order in SetUp and TearDown matter.
class CallbackHandlerTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be tested
    // here before base() is used to build the repositories.
    if (IsSkipped() || HasFatalFailure()) return;
    messages_ = std::make_unique<repo::MessageRepository>(base());
    message_svc_ = std::make_unique<message::Service>(*messages_, &service_events_);
    configs_ = std::make_unique<repo::AgentConfigRepository>(base());
    patterns_ = std::make_unique<parser::PatternRegistry>(*configs_);
    parser_ = std::make_unique<parser::Parser>(*patterns_);
    mention_parser_ = std::make_unique<agent::RegistryMentionParser>(*parser_);
    // Stands in for launching an agent: it reports success and keeps one "thread|role|content"
    // line per start. The lock is needed because the call can come from a pool thread while the
    // test is reading.
    auto spawn = [this](const ContextPtr&, const Uuid& thread, std::string_view role_id,
                        std::string_view content) -> Status {
      std::lock_guard l(spawn_mu_);
      spawns_.push_back(thread.to_string() + "|" + std::string(role_id) + "|" + std::string(content));
      return {};
    };
    // The processor and the post service below get the same queue, registry and spawn function, so
    // work queued by a post is visible to the processor and lands in the same spawns_ list.
    processor_ = std::make_unique<a2a::QueueProcessor>(a2a::QueueProcessorDeps{
        .queue = &queue_,
        .registry = &registry_,
        .events = &service_events_,
        .spawn_agent = spawn,
        .message_updater = {},
        .pool = &pool_,
        .clock = &Clock::system()});
    posts_ = std::make_unique<a2a::AgentPostService>(a2a::AgentPostDeps{
        .messages = message_svc_.get(),
        .registry = &registry_,
        .events = &service_events_,
        .spawn_agent = spawn,
        .queue = &queue_,
        .queue_processor = processor_.get(),
        .mention_parser = mention_parser_.get(),
        .human_task_svc = nullptr,
        .agent_config_repo = configs_.get(),
        .pool = &pool_,
    });
    handler_ = std::make_unique<CallbackHandler>(
        CallbackDeps{.registry = &registry_, .messages = message_svc_.get(), .posts = posts_.get()});
    server_ = std::make_unique<http::testing::TestServer>();
    auto api = server_->router().group("/api/v1");
    handler_->register_routes(api);
    // Checks that the routes registered without error before the server starts, so a bad route
    // fails here and not as a puzzling status in a test.
    ASSERT_TRUE(server_->router().status());
    server_->start();
  }
  void TearDown() override {
    // The server goes first because its routes point at handler_. The pool is then shut down
    // before the post service and processor are destroyed, since its tasks may use them. After a
    // skipped SetUp these pointers are null and the resets do nothing.
    server_.reset();
    pool_.shutdown();
    handler_.reset();
    posts_.reset();
    processor_.reset();
    RepoTest::TearDown();
  }

  // Stores a role that can be mentioned by the given pattern and returns its id as text, the form
  // in which tests use it as agent id, target and expected mention.
  std::string add_config(const std::string& name, const std::string& pattern) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = name;
    c.role = "developer";
    c.mention_patterns = std::vector<std::string>{pattern};
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    auto st = configs_->create(ctx(), c);
    EXPECT_TRUE(st) << st.error().message();
    // Written beside the role service: the patterns are read in here.
    EXPECT_TRUE(patterns_->refresh(ctx()));
    return c.id.to_string();
  }

  http::ClientResponse post(const Json& body) {
    return server_->call("POST", "/api/v1/callbacks/post-message", dump_json(body));
  }
  // The query is appended as it stands, without escaping, so callers must pass values that are
  // already valid in a URL.
  http::ClientResponse get(const std::string& route, const std::string& query) {
    return server_->call("GET", "/api/v1/callbacks/" + route + "?" + query);
  }
  // The last argument turns exceptions off, so a body that is not JSON gives a discarded value and
  // does not throw out of the test.
  static Json json(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false); }

  std::vector<events::WSMessage> events_of_type(const std::string& type) const {
    std::vector<events::WSMessage> out;
    for (const auto& e : events_.events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Returns a copy taken under the lock, so the caller can sort or compare it while further starts
  // are being recorded.
  std::vector<std::string> spawns() {
    std::lock_guard l(spawn_mu_);
    return spawns_;
  }

  // Reads the repository directly and not through thread-context, so a fault in the route cannot
  // hide what was stored. A failed read returns an empty list but has already failed the test, so
  // checks for emptiness cannot pass silently.
  std::vector<model::Message> stored(const Uuid& thread) {
    auto r = messages_->find_by_thread_id(ctx(), thread, 100);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<model::Message>{};
  }

  // Random for each test, so rows left by other tests cannot enter the counts.
  const Uuid thread_ = Uuid::random();
  TaskPool pool_{4, "callback-test"};
  a2a::InvocationQueue queue_;
  a2a::InvocationRegistry registry_;
  agent::testing::EventRecorder events_;
  // Holds on to events_, which therefore has to be declared above it: members are built in
  // declaration order and destroyed in reverse.
  ws::ServiceEventEncoder service_events_{events_};
  std::mutex spawn_mu_;
  std::vector<std::string> spawns_;
  std::unique_ptr<repo::MessageRepository> messages_;
  std::unique_ptr<message::Service> message_svc_;
  std::unique_ptr<repo::AgentConfigRepository> configs_;
  std::unique_ptr<parser::PatternRegistry> patterns_;
  std::unique_ptr<parser::Parser> parser_;
  std::unique_ptr<agent::RegistryMentionParser> mention_parser_;
  std::unique_ptr<a2a::QueueProcessor> processor_;
  std::unique_ptr<a2a::AgentPostService> posts_;
  std::unique_ptr<CallbackHandler> handler_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Covers the refusals: credentials the registry does not accept, malformed or missing input, and
// content over the limit. The order of the checks shows in the status, 400 for bad shape and 401
// for bad credentials.
TEST_P(CallbackHandlerTest, EveryRouteRefusesCallersTheRegistryDoesNotKnow) {
  const Uuid known = Uuid::random();
  const std::string token = registry_.add(known, thread_, Uuid::random().to_string(), "u1");
  const std::string unknown = Uuid::random().to_string();
  const std::string wrong_token(64, 'a');

  struct Case {
    std::string name, id, token;
  };
  // The cases break the pair in different places: a real token with an unknown id, a known id with
  // a wrong token, and neither being real. The same 401 body for all means a caller cannot learn
  // which half was wrong.
  for (const Case& c : {Case{"unknown invocation", unknown, token}, Case{"wrong token", known.to_string(), wrong_token},
                        Case{"made-up token", unknown, "x"}}) {
    SCOPED_TRACE(c.name);
    const std::string q = "invocationId=" + c.id + "&callbackToken=" + c.token;
    // Each case goes through all three routes, so this makes nine requests in total.
    for (const auto& r : {post({{"invocationId", c.id}, {"callbackToken", c.token}, {"content", "hi"}}),
                          get("pending-mentions", q), get("thread-context", q)}) {
      EXPECT_EQ(r.status, 401) << r.body;
      const Json j = json(r);
      EXPECT_EQ(j["error"], "expired_credentials");
      EXPECT_EQ(j["message"], "Invocation ID or callback token is invalid or expired");
      // In the first case the real token was sent, so this also shows that it is not echoed back.
      EXPECT_EQ(r.body.find(token), std::string::npos);
    }
  }
  EXPECT_TRUE(stored(thread_).empty());

  // Shape checks come first: a bad id never reaches the token check.
  auto bad_id = post({{"invocationId", "nope"}, {"callbackToken", token}, {"content", "hi"}});
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(json(bad_id)["error"], "invalid invocationId");
  // Only the token is missing, so one line is expected. It uses the field name CallbackToken, not
  // the query key callbackToken.
  auto missing = get("thread-context", "invocationId=" + unknown);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json(missing)["error"],
            "Key: 'ThreadContextRequest.CallbackToken' Error:Field validation for 'CallbackToken' failed on the "
            "'required' tag");
  // The content limit counts code points: 50,000 three-byte characters
  // pass (and meet the token check), one more is refused.
  std::string at_limit;
  // This makes 150,000 bytes but 50,000 code points, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 50000; ++i) at_limit += "\xe4\xb8\xad";
  // The 401 is the proof that the length check passed, because authentication runs after it.
  EXPECT_EQ(post({{"invocationId", unknown}, {"callbackToken", "x"}, {"content", at_limit}}).status, 401);
  auto too_long = post({{"invocationId", unknown}, {"callbackToken", "x"}, {"content", at_limit + "a"}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(json(too_long)["error"],
            "Key: 'PostMessageRequest.Content' Error:Field validation for 'Content' failed on the 'max' tag");
}

// Follows one post from request to storage, announcement and hand-off, then reads it back as the
// mentioned developer through the other two routes.
TEST_P(CallbackHandlerTest, AVerifiedPostIsStoredAnnouncedAndHandsOffToTheNamedCats) {
  const std::string caller = add_config("Architect", "@architect");
  const std::string dev = add_config("Dev", "@dev");
  // This role has no stored config and no pattern. It can be reached only through targetCats,
  // which shows that targets need not be mentioned in the text.
  const std::string tester = Uuid::random().to_string();
  const Uuid invocation = Uuid::random();
  const std::string token = registry_.add(invocation, thread_, caller, "u1");
  // Dev is named here and in targetCats too, and the author mentions itself. The expected mentions
  // hold dev once, tester once and the caller not at all.
  const std::string content = "Plan is ready.\n@dev please build it\n@architect (myself)";

  auto r = post({{"invocationId", invocation.to_string()},
                 {"callbackToken", token},
                 {"content", content},
                 {"threadId", thread_.to_string()},
                 {"replyTo", "not-a-uuid"},
                 {"clientMessageId", "c-1"},
                 {"targetCats", {dev, tester}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = json(r);
  const auto msgs = stored(thread_);
  // Has to be fatal, since the next line indexes the first element.
  ASSERT_EQ(msgs.size(), 1u);
  const model::Message& m = msgs[0];
  // Comparing the whole object also catches extra keys. The invalid replyTo comes back unchanged,
  // while the stored message further down has no reply target.
  EXPECT_EQ(body, Json({{"status", "ok"},
                        {"threadId", thread_.to_string()},
                        {"messageId", m.id.to_string()},
                        {"replyTo", "not-a-uuid"},
                        {"clientMessageId", "c-1"}}));
  EXPECT_EQ(m.role, model::MessageRole::Agent);
  EXPECT_EQ(m.agent_id, caller);
  EXPECT_EQ(m.origin, "callback");
  EXPECT_FALSE(m.reply_to);
  EXPECT_EQ(m.mentions, (std::vector<std::string>{dev, tester}));

  const auto announced = events_of_type("agent_message");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload["messageId"], m.id.to_string());
  EXPECT_EQ(announced[0].payload["mentions"], Json::array({dev, tester}));

  // Both named roles are queued and started with the post as their input.
  ASSERT_TRUE(eventually([&] { return spawns().size() == 2; }));
  // The two starts can be recorded in either order and the ids are random, so both lists are
  // sorted before they are compared.
  auto started = spawns();
  std::sort(started.begin(), started.end());
  std::vector<std::string> want{thread_.to_string() + "|" + dev + "|" + content,
                                thread_.to_string() + "|" + tester + "|" + content};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(started, want);
  // Looks only at the first queue_updated event, which must name both roles together in target
  // order.
  EXPECT_EQ(events_of_type("queue_updated").front().payload["enqueued"], Json::array({dev, tester}));

  // The developer's own invocation finds the mention and reads the thread.
  const Uuid dev_inv = Uuid::random();
  const std::string dev_token = registry_.add(dev_inv, thread_, dev, "u1");
  const std::string q = "invocationId=" + dev_inv.to_string() + "&callbackToken=" + dev_token;
  // The handler reads no includeAcked key, so this also checks that an extra parameter does no
  // harm.
  auto pending = get("pending-mentions", q + "&includeAcked=true");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(json(pending)["mentions"], Json::array({Json{{"id", m.id.to_string()},
                                                         {"from", caller},
                                                         {"message", content},
                                                         {"timestamp", unix_millis(m.created_at)}}}));
  // Combines three rules: catId must equal the author's id, BUILD must match "build" whatever the
  // case, and limit=0 must fall back to the default and not return nothing.
  auto read = get("thread-context", q + "&catId=" + caller + "&keyword=BUILD&limit=0");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json(read)["messages"].size(), 1u);
  // The thread's single message was written by an agent, so the filter on user messages leaves an
  // empty array, not null or a missing key.
  EXPECT_EQ(json(get("thread-context", q + "&catId=user"))["messages"], Json::array());
  EXPECT_EQ(json(get("thread-context", q + "&keyword=absent"))["messages"], Json::array());
}

// Checks the thread boundary for writing and reading, the accepted spellings of a thread id, and
// the silent dropping of posts from a superseded invocation.
TEST_P(CallbackHandlerTest, ACallerReachesOnlyItsOwnThread) {
  const std::string role_id = Uuid::random().to_string();
  const Uuid invocation = Uuid::random();
  const std::string token = registry_.add(invocation, thread_, role_id, "u1");
  const Uuid other = Uuid::random();
  model::Message elsewhere;
  elsewhere.thread_id = other;
  elsewhere.role = model::MessageRole::User;
  elsewhere.content = "secret plans";
  // Written straight to the repository, so the foreign thread holds something that a leak would
  // reveal.
  ASSERT_TRUE(messages_->create(ctx(), elsewhere));

  auto foreign = post({{"invocationId", invocation.to_string()},
                       {"callbackToken", token},
                       {"content", "hi"},
                       {"threadId", other.to_string()}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json(foreign)["error"], "invalid threadId");
  // The one row is the message created above; a post that slipped through would make it two.
  EXPECT_EQ(stored(other).size(), 1u);
  const std::string q = "invocationId=" + invocation.to_string() + "&callbackToken=" + token;
  auto read = get("thread-context", q + "&threadId=" + other.to_string());
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(read.body.find("secret plans"), std::string::npos);

  auto garbled = post({{"invocationId", invocation.to_string()},
                       {"callbackToken", token},
                       {"content", "hi"},
                       {"threadId", "not-a-thread"}});
  EXPECT_EQ(garbled.status, 400);
  // Same text as the 403 for a foreign thread, so only the status tells the two apart.
  EXPECT_EQ(json(garbled)["error"], "invalid threadId");

  // Its own thread in upper case is still its own.
  std::string upper = thread_.to_string();
  // Upper case defeats the plain text comparison in own_thread and forces the comparison by parsed
  // value. The unsigned char parameter keeps toupper within its defined range.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto own = get("thread-context", q + "&threadId=" + upper);
  EXPECT_EQ(own.status, 200) << own.body;
  // The reply carries the id in its canonical spelling, not the one the caller sent.
  EXPECT_EQ(json(own)["threadId"], thread_.to_string());

  // A newer invocation of the thread makes this one stale: nothing stored.
  registry_.add(Uuid::random(), thread_, role_id, "u1");
  // The token still verifies after the newer invocation is added for the same thread and role,
  // which is why the answer is 200 with stale_ignored and not 401.
  auto stale = post({{"invocationId", invocation.to_string()}, {"callbackToken", token}, {"content", "late"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(json(stale), Json({{"status", "stale_ignored"}}));
  // Covers the whole test: the foreign, garbled and stale posts must all have left the caller's
  // own thread empty.
  EXPECT_TRUE(stored(thread_).empty());
}

ORBANA_REPO_TEST_SUITE(CallbackHandlerTest);

}  // namespace
}  // namespace orbana::api
