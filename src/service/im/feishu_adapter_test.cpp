#include "service/im/feishu_adapter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "base/test_wait.h"
#include "base/utf8.h"
#include "log/test_memory_sink.h"
#include "service/im/argument_text.h"
#include "service/im/test_fake_lark_client.h"

namespace orbana::im {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;
using testing::RecordingLark;

constexpr std::string_view kDone = "\n\n---\n✅ 完成 | 用时: ";

class FeishuAdapterTest : public ::testing::Test {
 protected:
  FeishuAdapterTest()
      : sink_(std::make_shared<log::testing::MemorySink>()),
        logger_(std::make_shared<log::Logger>(log::Level::Debug,
                                              std::vector<log::Output>{{sink_, log::Encoding::Json}}, nullptr)),
        timer_(clock_, "cards"),
        pool_(2, "cards"),
        adapter_(std::make_unique<FeishuAdapter>(lark_, logger_, FeishuAdapter::Options{&timer_, &pool_})) {}
  ~FeishuAdapterTest() override {
    lark_.release_updates();
    adapter_.reset();
    pool_.shutdown();
    timer_.shutdown();
  }

  // The card's id is told once its message is in the chat and before it
  // streams, so a kill from then on leaves a card its caller can name.
  std::string create() {
    std::vector<std::string> shown;
    auto id = adapter_->create_streaming_card(background(), "oc1", "Dev", [&](std::string_view card) {
      std::lock_guard l(lark_.mu);
      EXPECT_FALSE(lark_.calls.empty());
      if (!lark_.calls.empty()) {
        EXPECT_EQ(lark_.calls.back().op, "send");
        EXPECT_EQ(lark_.calls.back().content, card);
      }
      shown.emplace_back(card);
    });
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(shown, std::vector<std::string>{id ? *id : std::string()});
    return id ? *id : std::string();
  }
  // Real time for a timer that should not fire to have fired anyway.
  static void settle() { std::this_thread::sleep_for(30ms); }

  FakeClock clock_;
  RecordingLark lark_;
  std::shared_ptr<log::testing::MemorySink> sink_;
  std::shared_ptr<log::Logger> logger_;
  TimerService timer_;
  TaskPool pool_;
  std::unique_ptr<FeishuAdapter> adapter_;
};

// Two quick appends become one update with the whole text, sequence 2, no
// sooner than the throttle after creation, whether or not streaming could
// be switched on.
TEST_F(FeishuAdapterTest, AppendsFlushAsOneThrottledUpdate) {
  for (const bool streaming_fails : {false, true}) {
    SCOPED_TRACE(streaming_fails ? "streaming on refused" : "streaming on");
    lark_.fail_streaming = streaming_fails;
    const std::string card = create();
    ASSERT_TRUE(adapter_->update_streaming_card(background(), card, "Hel"));
    ASSERT_TRUE(adapter_->update_streaming_card(background(), card, "lo"));
    clock_.advance(199ms);
    settle();
    EXPECT_TRUE(lark_.calls_of("update").empty());
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return lark_.calls_of("update").size() == 1; }));
    const auto update = lark_.calls_of("update")[0];
    EXPECT_EQ(update.card_or_chat, card);
    EXPECT_EQ(update.content, "Hello");
    EXPECT_EQ(update.sequence, 2);
    const auto on = lark_.calls_of("streaming");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_TRUE(on[0].enabled);
    EXPECT_EQ(on[0].sequence, 1);
    EXPECT_EQ(sink_->count("failed to enable streaming mode via settings"), streaming_fails ? 1u : 0u);

    // Nothing new: no further update however long we wait; an empty append
    // wakes the card but sends nothing.
    ASSERT_TRUE(adapter_->update_streaming_card(background(), card, ""));
    clock_.advance(1s);
    settle();
    EXPECT_EQ(lark_.calls_of("update").size(), 1u);
    ASSERT_TRUE(adapter_->finalize_streaming_card(background(), card, "", {}));
    std::lock_guard l(lark_.mu);
    lark_.calls.clear();
  }
}

// A refused update is not counted: the next wake-up sends the whole text
// again with the same sequence number.
TEST_F(FeishuAdapterTest, RefusedUpdateIsRetriedWholeWithItsSequence) {
  const std::string card = create();
  lark_.fail_updates = 1;
  ASSERT_TRUE(adapter_->update_streaming_card(background(), card, "a"));
  clock_.advance(200ms);
  ASSERT_TRUE(eventually([&] { return lark_.calls_of("update").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return sink_->count("failed to update streaming element") == 1; }));
  ASSERT_TRUE(adapter_->update_streaming_card(background(), card, "b"));
  clock_.advance(200ms);
  ASSERT_TRUE(eventually([&] { return lark_.calls_of("update").size() == 2; }));
  const auto updates = lark_.calls_of("update");
  EXPECT_EQ(updates[0].content, "a");
  EXPECT_EQ(updates[1].content, "ab");
  EXPECT_EQ(updates[0].sequence, 2);
  EXPECT_EQ(updates[1].sequence, 2);
}

// Finalization waits for an update in flight, then takes the next numbers:
// final text, then streaming off; the card is gone afterwards.
TEST_F(FeishuAdapterTest, FinalizeWaitsForFlushInFlightAndNumbersAfterIt) {
  const std::string card = create();
  lark_.hold_updates = true;
  ASSERT_TRUE(adapter_->update_streaming_card(background(), card, "x"));
  clock_.advance(200ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(lark_.mu);
    return lark_.updates_started == 1;
  }));
  auto finalized = std::async(std::launch::async, [&] { return adapter_->finalize_streaming_card(background(), card, "y", {}); });
  EXPECT_EQ(finalized.wait_for(50ms), std::future_status::timeout);
  lark_.release_updates();
  ASSERT_TRUE(finalized.get());

  const auto updates = lark_.calls_of("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].sequence, 2);
  EXPECT_EQ(updates[1].sequence, 3);
  EXPECT_EQ(updates[1].content, "xy" + std::string(kDone) + "200ms");
  const auto streaming = lark_.calls_of("streaming");
  ASSERT_EQ(streaming.size(), 2u);
  EXPECT_FALSE(streaming[1].enabled);
  EXPECT_EQ(streaming[1].sequence, 4);
  EXPECT_EQ(adapter_->live_cards(), 0u);
  EXPECT_EQ(sink_->count("finalized streaming card"), 1u);

  // Unknown cards, a finalized one among them.
  for (const std::string& id : {card, std::string("never-made")}) {
    auto u = adapter_->update_streaming_card(background(), id, "z");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "card state not found: " + id);
    auto f = adapter_->finalize_streaming_card(background(), id, "", {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "card state not found: " + id);
  }
}

TEST_F(FeishuAdapterTest, FinalizeWithoutTextAndFailures) {
  const std::string card = create();
  lark_.fail_updates = 1;
  auto f = adapter_->finalize_streaming_card(background(), card, "", {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "finalize card content: update refused");
  EXPECT_EQ(adapter_->live_cards(), 1u);  // kept after a refused final text
  ASSERT_TRUE(adapter_->finalize_streaming_card(background(), card, "", {}));
  const auto updates = lark_.calls_of("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].content, std::string(kDone) + "0s");  // the completion line alone
  EXPECT_EQ(updates[1].sequence, 2);

  lark_.fail_create = true;
  bool shown = false;
  const auto note = [&](std::string_view) { shown = true; };
  auto c = adapter_->create_streaming_card(background(), "oc1", "", note);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "create card entity: refused");
  EXPECT_EQ(lark_.calls_of("create").back().content, "Agent");
  lark_.fail_create = false;
  lark_.fail_send = true;
  c = adapter_->create_streaming_card(background(), "oc1", "Dev", note);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "send card message: no chat");
  EXPECT_FALSE(shown) << "a card that never reached the chat was told shown";
  EXPECT_EQ(adapter_->live_cards(), 0u);
}

// A card a stopped server left streaming is finished with numbers above
// any its updates can have taken since it was made: one a throttle period
// at most, after the two of its start.
TEST_F(FeishuAdapterTest, ALeftCardIsNumberedAboveWhatItsAgeAllowed) {
  const RunEnding cut_off{.kind = RunEnding::Kind::Interrupted, .reason = {}};
  ASSERT_TRUE(adapter_->finish_left_card(background(), "card-old", "Working", cut_off, clock_.now() - 10s));
  const auto updates = lark_.calls_of("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].card_or_chat, "card-old");
  EXPECT_EQ(updates[0].content, "Working\n\n---\n⚠️ 已中断");
  EXPECT_GT(updates[0].sequence, 10s / FeishuAdapter::kDefaultThrottle + 2);
  const auto off = lark_.calls_of("streaming");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_FALSE(off[0].enabled);
  EXPECT_EQ(off[0].sequence, updates[0].sequence + 1);
  EXPECT_EQ(adapter_->live_cards(), 0u);
}

TEST(CardDurationText, GoFormRoundedToMilliseconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {400us, "0s"},
      {800ms, "800ms"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {3612340ms, "1h0m12.34s"},
      {std::chrono::nanoseconds(2'345'678'901), "2.346s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(card_duration_text(d), want) << d.count();
}

// Texts that would break the argument limit are cut on a character and
// marked; the body around them stays under the limit in every form.
TEST(ArgumentText, LongTextsAreCutOnACharacterAndMarked) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"three-byte characters", [] {
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "汉";
         return s;
       }()},
      {"quotes double in JSON", std::string(90 * 1024, '"')},
      {"control characters grow sixfold", std::string(30 * 1024, '\x01')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    for (const auto form : {ArgumentForm::Plain, ArgumentForm::JsonString}) {
      const std::string cut = fit_argument(text, form, kDone.size() + 10);
      const std::string arg = form == ArgumentForm::Plain
                                  ? cut
                                  : dump_json(Json{{"content", cut + std::string(kDone) + "1h0m0s"}, {"sequence", 9}});
      if (form == ArgumentForm::Plain && text.size() < kMaxArgumentBytes - 300) {
        EXPECT_EQ(cut, text);
        continue;
      }
      EXPECT_LT(arg.size(), kMaxArgumentBytes);
      EXPECT_GT(arg.size(), kMaxArgumentBytes - 1024);  // cut near the limit, not far below
      ASSERT_GE(cut.size(), kTruncatedLine.size());
      EXPECT_EQ(cut.substr(cut.size() - kTruncatedLine.size()), kTruncatedLine);
      EXPECT_TRUE(is_valid_utf8(cut));
    }
  }
  EXPECT_EQ(fit_argument("short", ArgumentForm::JsonString), "short");

  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "汉";  // 120 bytes
  const std::string preview = log_preview(wide);
  EXPECT_EQ(preview.size(), 99u + 3u);
  EXPECT_TRUE(is_valid_utf8(preview));
  EXPECT_EQ(log_preview("short"), "short");
}

// A whole card over the limit: the final update keeps the completion line
// after the cut.
TEST_F(FeishuAdapterTest, OversizedCardKeepsItsCompletionLine) {
  const std::string card = create();
  ASSERT_TRUE(adapter_->update_streaming_card(background(), card, std::string(200 * 1024, 'a')));
  ASSERT_TRUE(adapter_->finalize_streaming_card(background(), card, "", {}));
  const auto final_text = lark_.calls_of("update").back().content;
  EXPECT_LT(dump_json(Json{{"content", final_text}, {"sequence", 3}}).size(), kMaxArgumentBytes);
  EXPECT_NE(final_text.find(std::string(kTruncatedLine) + std::string(kDone) + "0s"), std::string::npos);
}

}  // namespace
}  // namespace orbana::im
