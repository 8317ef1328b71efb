#pragma once
// Streaming reply cards on Feishu/Lark over a LarkClient: one card per agent
// reply, whose text grows while the agent works and ends with a line saying
// how the run ended and how long it took.
//
//   im::FeishuAdapter adapter(client, logger, {.timer = &timers, .pool = &tasks});
//   auto card = adapter.create_streaming_card(ctx, chat_id, "Dev");
//   adapter.update_streaming_card(ctx, *card, "Hel");   // returns at once
//   adapter.update_streaming_card(ctx, *card, "lo");
//   adapter.finalize_streaming_card(ctx, *card, "", {});  // "Hello" + "✅ 完成 | 用时: …"
//
// Updates only append to the card's text in memory. Each card is flushed
// to the platform at most once per `throttle` (200 ms): an append arms one
// timer on the shared TimerService when none is pending, and the timer hands
// the flush (one `lark-cli` run) to the shared TaskPool, so no card owns a
// thread and one card never has two commands in flight. Each flush sends the
// complete text so far, so a failed update is repaired by the next one.
//
// Sequence numbers: a card's count starts at 1 (streaming on), updates
// take the next ones, and finalization takes the last two (final text,
// streaming off). Finalization waits for a flush in flight before it reads
// the count, so no two commands of a card carry the same number.
//
// Texts over the argument limit (argument_text.h) are cut at a character
// boundary and marked as cut; the last line is kept.
//
// Thread safety: every method may be called from any thread at once. The
// client, timer and pool must outlive the adapter; the destructor cancels
// pending flushes and waits for those in flight.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/executor.h"
#include "base/timer.h"
#include "log/logger.h"
#include "service/im/adapter.h"
#include "service/im/lark_client.h"

namespace orbana::im {

// The card's one markdown element.
inline constexpr std::string_view kCardElementId = "content_1";

// Go's duration text of `d` rounded to the millisecond: "0s", "800ms",
// "1m1.5s", "1h0m12.34s".
std::string card_duration_text(std::chrono::nanoseconds d);

class FeishuAdapter final : public IMAdapter {
 public:
  static constexpr std::chrono::milliseconds kDefaultThrottle{200};

  struct Options {
    TimerService* timer = nullptr;  // required; its clock times the cards
    TaskPool* pool = nullptr;       // required; runs the flush commands
    std::chrono::milliseconds throttle = kDefaultThrottle;
    // Ends at the server's stop, cutting the flush commands short; null:
    // they run to the client's time limit.
    ContextPtr stopping{};
  };

  // `logger` is required.
  FeishuAdapter(LarkClient& client, std::shared_ptr<log::Logger> logger, Options options);
  ~FeishuAdapter() override;
  FeishuAdapter(const FeishuAdapter&) = delete;
  FeishuAdapter& operator=(const FeishuAdapter&) = delete;

  // The client's check, unchanged.
  Status check_health(const ContextPtr& ctx) override;
  // Creates the card entity titled `agent_name` (or "Agent"), sends it into
  // the chat, then turns streaming on (a failure there is only logged).
  // Errors: "create card entity: <cause>", "send card message: <cause>".
  Result<std::string> create_streaming_card(const ContextPtr& ctx, std::string_view chat_id,
                                            std::string_view agent_name, const CardShown& shown) override;
  // "card state not found: <id>" for a card not (or no longer) streaming.
  Status update_streaming_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content) override;
  // Errors: "card state not found: <id>"; "finalize card content: <cause>"
  // when the final text is refused (the card then stays known, not
  // streaming). A failure to turn streaming off is only logged.
  Status finalize_streaming_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content,
                                 const RunEnding& ending) override;
  // Numbers from the card's age: at most one update a `throttle` period
  // since `since`, and two at the end. Errors: "finish card content:
  // <cause>"; a failure to turn streaming off is only logged.
  Status finish_left_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content,
                          const RunEnding& ending, Clock::WallTime since) override;
  SendResult send_text(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) override;
  std::string platform() const override { return std::string(kPlatformFeishu); }

  // Cards created and not yet finalized.
  std::size_t live_cards() const;

 private:
  // Everything a pending timer may reach: a timer that fires after the
  // adapter is gone finds it closed.
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace orbana::im
