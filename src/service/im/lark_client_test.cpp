/*
 * Runs the real client against a substitute command-line program and checks both directions: the
 * argument lists and JSON bodies sent out, and the results, error texts and log entries made from
 * what comes back. A FakeLark is set up first, since its settings steer the child that the next
 * operation starts; afterwards it gives the recorded argument lists in call order. Request bodies
 * are compared as parsed JSON, error texts literally or by their start. The last test looks at
 * real processes, to see that a time-out or a cancel leaves none behind.
 */
#include "service/im/lark_client.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_wait.h"
#include "service/im/test_lark_client.h"

namespace orbana::im {
namespace {

using namespace std::chrono_literals;
using testing::fake_lark_cli;
using testing::FakeLark;

// A JSON argument, with the members named in `inner` (JSON texts held as
// strings) parsed as well, so key order and spacing do not matter.
Json body(const std::string& arg, const std::vector<std::string>& inner) {
  // Failures here are recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. An argument that does not parse gives a null Json, so the caller's comparison
  // fails as well.
  auto doc = parse_json(arg);
  EXPECT_TRUE(doc) << arg;
  if (!doc) return Json();
  for (const std::string& key : inner) {
    EXPECT_TRUE((*doc)[key].is_string()) << key << " is not a JSON string in " << arg;
    // EXPECT does not stop the function, so the type is tested again before get<std::string>(),
    // which throws on other types.
    if (!(*doc)[key].is_string()) continue;
    auto parsed = parse_json((*doc)[key].get<std::string>());
    EXPECT_TRUE(parsed) << key;
    // The parsed value takes the place of its text: a "settings" string holding {"config":...}
    // then compares as an object.
    if (parsed) (*doc)[key] = *parsed;
  }
  return *doc;
}

// The order of the calls matters: each starts the program once, so the first call is runs[0] and
// the health check runs[6].
TEST(LarkCLIClient, EachOperationRunsItsCommandLineWithItsBody) {
  FakeLark fake;
  LarkCLIClient client(fake_lark_cli(), testing::memory_logger().first);
  const auto ctx = background();

  // The quotes in the title must survive two levels of escaping, as the card is JSON text held in
  // a string of the request body.
  auto card = client.create_streaming_card_entity(ctx, "Claude \"Code\"", "content");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(*card, "card_1");
  auto message = client.send_card_entity_message(ctx, "oc_1", *card);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "om_1");
  ASSERT_TRUE(client.set_card_streaming_mode(ctx, "card_1", true, 1));
  ASSERT_TRUE(client.update_streaming_element(ctx, "card_1", "content", "**Hi** <b>&</b>\n", 2));
  ASSERT_TRUE(client.set_card_streaming_mode(ctx, "card_1", false, 3));
  ASSERT_TRUE(client.send_text_message(ctx, "oc_1", "hello"));
  ASSERT_TRUE(client.check_health(ctx));

  const auto runs = fake.runs();
  // Fatal on a mismatch, because the table below indexes runs directly.
  ASSERT_EQ(runs.size(), 7u);
  using Args = std::vector<std::string>;
  struct Case {
    Args head;             // the arguments before the body
    std::string body_arg;  // the body, as the run got it
    Json want;             // the body parsed, inner JSON texts too
    std::vector<std::string> inner;
  };
  // The card as it looks once "data" is parsed. Streaming is already on at creation, and the
  // element carries the id given to the create call, here "content".
  const Json card_json = {
      {"schema", "2.0"},
      {"header", {{"title", {{"tag", "plain_text"}, {"content", "Claude \"Code\""}}}}},
      {"config",
       {{"streaming_mode", true},
        {"streaming_config",
         {{"print_frequency_ms", {{"default", 70}}}, {"print_step", {{"default", 1}}}, {"print_strategy", "fast"}}}}},
      {"body", {{"elements", Json::array({{{"tag", "markdown"}, {"content", ""}, {"element_id", "content"}}})}}}};
  // Only the five API calls end in a JSON body; the last two runs are compared whole after the
  // loop. In the update path the first "content" is the element id and the second a fixed part of
  // the path.
  const std::vector<Case> cases = {
      {{"api", "POST", "/open-apis/cardkit/v1/cards", "--data"},
       runs[0].back(),
       {{"type", "card_json"}, {"data", card_json}},
       {"data"}},
      {{"api", "POST", "/open-apis/im/v1/messages", "--params", "{\"receive_id_type\":\"chat_id\"}", "--data"},
       runs[1].back(),
       {{"msg_type", "interactive"},
        {"receive_id", "oc_1"},
        {"content", {{"type", "card"}, {"data", {{"card_id", "card_1"}}}}}},
       {"content"}},
      {{"api", "PATCH", "/open-apis/cardkit/v1/cards/card_1/settings", "--data"},
       runs[2].back(),
       {{"settings", {{"config", {{"streaming_mode", true}, {"update_multi", true}}}}}, {"sequence", 1}},
       {"settings"}},
      {{"api", "PUT", "/open-apis/cardkit/v1/cards/card_1/elements/content/content", "--data"},
       runs[3].back(),
       {{"content", "**Hi** <b>&</b>\n"}, {"sequence", 2}},
       {}},
      {{"api", "PATCH", "/open-apis/cardkit/v1/cards/card_1/settings", "--data"},
       runs[4].back(),
       {{"settings", {{"config", {{"streaming_mode", false}, {"update_multi", true}}}}}, {"sequence", 3}},
       {"settings"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Dropping the last argument leaves what precedes the body. Comparing the whole list also
    // catches an extra or a missing argument.
    Args head(runs[i].begin(), runs[i].end() - 1);
    EXPECT_EQ(head, cases[i].head);
    EXPECT_EQ(body(cases[i].body_arg, cases[i].inner), cases[i].want);
  }
  EXPECT_EQ(runs[5], (Args{"im", "+messages-send", "--chat-id", "oc_1", "--text", "hello"}));
  EXPECT_EQ(runs[6], (Args{"--version"}));
}

// The text mixes quotes, line breaks, a tab, a variable, backquotes, a literal backslash-n and
// non-ASCII letters, which a shell or an extra escaping step would alter. The space in the chat id
// would split it in two if the arguments were ever joined; the count of six rules that out.
TEST(LarkCLIClient, TextReachesTheToolAsOneUnchangedArgument) {
  FakeLark fake;
  LarkCLIClient client(fake_lark_cli(), testing::memory_logger().first);
  const std::string text = "say \"hi\" and 'bye'\n  second line\t$HOME `x` \\n 中文\r\n";
  ASSERT_TRUE(client.send_text_message(background(), "oc 1", text));
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 6u);
  EXPECT_EQ(runs[0][3], "oc 1");
  EXPECT_EQ(runs[0][5], text);
}

// One table covers success, refusal, unparsable output and failed runs. A want_error that ends in
// a space is only a prefix, and more text must follow it; any other must equal the whole message.
TEST(LarkCLIClient, RepliesAndFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::function<Status(LarkCLIClient&)> call;
    std::string want_error;  // empty: success; otherwise the error's text starts with it
  };
  // Builds a call that also checks the id received. The id is captured by copy because the
  // returned lambda outlives the parameter.
  auto create = [](std::string want_id) {
    return [want_id](LarkCLIClient& c) -> Status {
      auto id = c.create_streaming_card_entity(background(), "t", "e");
      if (!id) return tl::unexpected(id.error());
      EXPECT_EQ(*id, want_id);
      return {};
    };
  };
  // Drops the message id, so that this call fits the Status signature shared by the table.
  auto send_card = [](LarkCLIClient& c) -> Status {
    auto id = c.send_card_entity_message(background(), "oc", "card");
    if (!id) return tl::unexpected(id.error());
    return {};
  };
  auto update = [](LarkCLIClient& c) { return c.update_streaming_element(background(), "c", "e", "x", 2); };
  auto streaming = [](LarkCLIClient& c) { return c.set_card_streaming_mode(background(), "c", false, 9); };
  auto text = [](LarkCLIClient& c) { return c.send_text_message(background(), "oc", "hi"); };
  auto health = [](LarkCLIClient& c) { return c.check_health(background()); };

  // Each kind of failure has its own wording: for an update, "update streaming element failed:" is
  // a refusal, "failed to parse update response:" is bad output, and "failed to update streaming
  // element:" is a failed run. A null reply counts as success with an empty id, while an array,
  // empty output or a code held as text is a parse failure.
  const std::vector<Case> cases = {
      {"code 0 without data", {{"FAKE_LARK_REPLY", "{\"code\":0}"}}, create(""), ""},
      {"null reply", {{"FAKE_LARK_REPLY", "null\n"}}, create(""), ""},
      {"refusal on create",
       {{"FAKE_LARK_CODE", "99991663"}, {"FAKE_LARK_MSG", "token expired"}},
       create(""),
       "card entity creation failed: code=99991663 msg=token expired"},
      {"refusal on send",
       {{"FAKE_LARK_CODE", "5"}, {"FAKE_LARK_MSG", "no"}},
       send_card,
       "send card message failed: code=5 msg=no"},
      {"refusal on update",
       {{"FAKE_LARK_CODE", "300317"}, {"FAKE_LARK_MSG", "sequence"}},
       update,
       "update streaming element failed: code=300317 msg=sequence"},
      {"refusal on streaming mode",
       {{"FAKE_LARK_CODE", "7"}, {"FAKE_LARK_MSG", "m"}},
       streaming,
       "set streaming mode failed: code=7 msg=m"},
      {"text before the JSON",
       {{"FAKE_LARK_NOISE", "Using profile default"}},
       create(""),
       "failed to parse card entity response: "},
      {"text after the JSON",
       {{"FAKE_LARK_REPLY", "{\"code\":0,\"data\":{\"message_id\":\"m\"}}\ndone\n"}},
       send_card,
       "failed to parse send card message response: "},
      {"text around the JSON on update", {{"FAKE_LARK_NOISE", "x"}}, update, "failed to parse update response: "},
      {"an array reply", {{"FAKE_LARK_REPLY", "[]"}}, streaming, "failed to parse streaming mode response: "},
      {"empty output", {{"FAKE_LARK_REPLY", ""}}, update, "failed to parse update response: "},
      {"a code that is text", {{"FAKE_LARK_REPLY", "{\"code\":\"0\"}"}}, update, "failed to parse update response: "},
      {"exit 1 on create",
       {{"FAKE_LARK_EXIT", "1"}, {"FAKE_LARK_STDERR", "not logged in"}},
       create(""),
       "failed to create streaming card entity: exit status 1 (stderr: not logged in\n)"},
      {"exit 1 on send",
       {{"FAKE_LARK_EXIT", "1"}, {"FAKE_LARK_STDERR", "e"}},
       send_card,
       "failed to send card entity message: exit status 1 (stderr: e\n)"},
      {"exit 2 on text",
       {{"FAKE_LARK_EXIT", "2"}, {"FAKE_LARK_STDERR", "chat not found"}},
       text,
       "failed to send text message: exit status 2 (stderr: chat not found\n)"},
      {"exit 1 on update", {{"FAKE_LARK_EXIT", "1"}}, update, "failed to update streaming element: exit status 1"},
      {"exit 1 on streaming mode",
       {{"FAKE_LARK_EXIT", "1"}},
       streaming,
       "failed to set card streaming mode: exit status 1"},
      {"exit 3 on health", {{"FAKE_LARK_EXIT", "3"}}, health, "lark-cli not installed or not in PATH: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLark fake;
    // The knobs go in before the call, since the child reads its instructions once it is started
    // by that call.
    for (const auto& [k, v] : c.knobs) fake.set(k, v);
    LarkCLIClient client(fake_lark_cli(), testing::memory_logger().first);
    auto got = c.call(client);
    if (c.want_error.empty()) {
      // The streamed error() is evaluated only if the expectation fails, which is when there is an
      // error to read.
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Fatal, because error() must not be read from a success.
      ASSERT_FALSE(got);
      // substr() clamps to the message's length, so a message that is too short shows up as a
      // mismatch.
      EXPECT_EQ(got.error().message().substr(0, c.want_error.size()), c.want_error) << got.error().message();
      // A failed run has nothing after its cause; a parse error names what
      // did not parse.
      if (c.want_error.back() != ' ')
        EXPECT_EQ(got.error().message(), c.want_error);
      else
        EXPECT_GT(got.error().message().size(), c.want_error.size());
    }
  }
}

TEST(LarkCLIClient, FailuresAreLoggedWithTheirFields) {
  FakeLark fake;
  // Output on both streams plus a failing status, so the log entry has to keep stdout and stderr
  // apart.
  fake.set("FAKE_LARK_EXIT", "1").set("FAKE_LARK_STDERR", "denied").set("FAKE_LARK_NOISE", "partial");
  auto [logger, sink] = testing::memory_logger();
  LarkCLIClient client(fake_lark_cli(), logger);
  ASSERT_FALSE(client.create_streaming_card_entity(background(), "Title", "e"));
  ASSERT_FALSE(client.send_text_message(background(), "oc_9", "hi"));

  auto created = testing::entries_with(*sink, "failed to create streaming card entity");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["level"], "ERROR");
  EXPECT_EQ(created[0]["title"], "Title");
  EXPECT_EQ(created[0]["stderr"], "denied\n");
  // Only the first 8 bytes, "partial" and its newline, are compared; the fake may print more after
  // them.
  EXPECT_EQ(created[0]["stdout"].get<std::string>().substr(0, 8), "partial\n");
  EXPECT_EQ(created[0]["error"], "exit status 1");
  // This entry is expected although the run failed, and just once: the text message sent above
  // must not log under the same name.
  auto exec = testing::entries_with(*sink, "CreateStreamingCardEntity exec");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0]["cmd"], fake_lark_cli());
  // A lower bound, so the check does not depend on an exact length.
  EXPECT_GT(exec[0]["dataLen"].get<int>(), 100);
  auto text = testing::entries_with(*sink, "failed to send text message");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0]["chatID"], "oc_9");
  EXPECT_EQ(text[0]["stderr"], "denied\n");
}

// The path holds a "/", so PATH is not searched and starting the program itself fails.
TEST(LarkCLIClient, MissingProgramFailsTheHealthCheck) {
  auto [logger, sink] = testing::memory_logger();
  LarkCLIClient client("/nonexistent/lark-cli", logger);
  auto st = client.check_health(background());
  ASSERT_FALSE(st);
  // rfind() with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(st.error().message().rfind("lark-cli not installed or not in PATH: ", 0), 0u) << st.error().message();
  auto logged = testing::entries_with(*sink, "lark-cli not available");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["cliPath"], "/nonexistent/lark-cli");
}

// The fake sleeps with a child of its own in its group; both must be gone
// once the operation has failed.
TEST(LarkCLIClient, TimeOutAndCancelKillTheWholeGroup) {
  // Each case lets one limit end first: 3 s against a context that is not cancelled, or a cancel
  // that comes after 10 s of waiting at the latest, against a 30 s time limit.
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    std::string want;
  };
  // The time-out leaves the fake long enough to write its pids on a loaded
  // machine, and is still far below its sleep.
  for (const Case& c : {Case{"time-out", 3'000ms, false, "failed to update streaming element: context deadline exceeded"},
                        Case{"cancel", 30'000ms, true, "failed to update streaming element: context canceled"}}) {
    SCOPED_TRACE(c.name);
    FakeLark fake;
    const std::string pids = fake.dir().file("pids");
    fake.set("FAKE_LARK_SLEEP_MS", "60000").set("FAKE_LARK_PIDS", pids);
    LarkCLIClient client(fake_lark_cli(), testing::memory_logger().first, c.timeout);
    auto [ctx, cancel] = with_cancel(background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&, cancel = cancel] {
        // Waits until the pid file has content, so that the cancel meets a running child. The
        // result is ignored: cancel() is called even if the wait runs out.
        testing_support::eventually([&] { return testing::read_file(pids).size() > 2; }, 10s);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto st = client.update_streaming_element(ctx, "c", "e", "x", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // Must come before the ASSERT below, which returns on failure: destroying a thread that is
    // still joinable ends the whole test program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Far below the fake's 60 s sleep, so the operation cannot have waited for the child to finish
    // by itself.
    EXPECT_LT(took, 10s);

    std::istringstream in(testing::read_file(pids));
    std::vector<pid_t> group;
    for (pid_t p; in >> p;) group.push_back(p);
    // Both pids must have been written, or the loop below would prove nothing about the missing
    // one.
    ASSERT_EQ(group.size(), 2u);
    for (pid_t p : group) {
      // Polled, because a killed process can stay visible for a moment until it is reaped.
      EXPECT_TRUE(testing_support::eventually([&] { return !testing::process_alive(p); }, 5s)) << p;
    }
  }
}

}  // namespace
}  // namespace orbana::im
