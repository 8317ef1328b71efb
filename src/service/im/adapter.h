#pragma once
// One IM platform as the bridge uses it: streaming reply cards and plain
// texts into a chat. FeishuAdapter (feishu_adapter.h) is the one platform.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orbana::im {

// The platform key of Feishu/Lark.
inline constexpr std::string_view kPlatformFeishu = "feishu";

// How the run behind a reply ended, for the reply's last line.
// AwaitsAnswer: the run stopped to wait for the person's answer to its
// question, which is not a failure.
struct RunEnding {
  enum class Kind { Completed, Failed, Cancelled, Interrupted, AwaitsAnswer };
  Kind kind = Kind::Completed;
  std::string reason;  // why a run failed or was cancelled; may be empty
};

// The ending as the chat reads it: "✅ 完成", "❌ 失败: <reason>" ("❌ 失败"
// without one), "⏹️ 已取消" (": <reason>" with one), "⚠️ 已中断", "❓ 等待你的
// 回答".
std::string ending_mark(const RunEnding& ending);

struct SendResult {
  bool ok = false;
  std::string error;  // the failure's text; empty on success
};

class IMAdapter {
 public:
  virtual ~IMAdapter() = default;

  virtual Status check_health(const ContextPtr& ctx) = 0;
  // Is told a new card's id as soon as its message is in the chat, before
  // the card is ready for updates: a caller that must outlive a kill keeps
  // the id there, since a card shown and never named stays empty for ever.
  using CardShown = std::function<void(std::string_view card_id)>;

  // A new card in the chat titled after the agent, ready for updates; gives
  // its id. `shown` (may be empty) is called once, on the caller's thread,
  // when the card's message is in the chat.
  virtual Result<std::string> create_streaming_card(const ContextPtr& ctx, std::string_view chat_id,
                                                    std::string_view agent_name, const CardShown& shown) = 0;
  // Appends `content` to the card's text; the platform sees it later.
  virtual Status update_streaming_card(const ContextPtr& ctx, std::string_view card_id,
                                       std::string_view content) = 0;
  // Appends `content`, writes the final text with a last line saying how
  // the run ended (ending_mark) and how long it took, and ends streaming.
  // At most once per card.
  virtual Status finalize_streaming_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content,
                                         const RunEnding& ending) = 0;
  // Writes the last text of a card this process did not make (one a
  // stopped server left streaming): `content` whole with the ending's last
  // line, then ends streaming. `since` is when the card was made: the
  // numbers its updates took are not known here, so the ones sent are
  // above any that card can have reached since.
  virtual Status finish_left_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content,
                                  const RunEnding& ending, Clock::WallTime since) = 0;
  virtual SendResult send_text(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) = 0;
  virtual std::string platform() const = 0;
};

}  // namespace orbana::im
