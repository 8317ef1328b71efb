#pragma once
// One IM platform as the bridge uses it: streaming reply cards and plain
// texts into a chat. FeishuAdapter (feishu_adapter.h) is the one platform.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbana::im {

// The platform key of Feishu/Lark.
inline constexpr std::string_view kPlatformFeishu = "feishu";

struct SendResult {
  bool ok = false;
  std::string error;  // the failure's text; empty on success
};

class IMAdapter {
 public:
  virtual ~IMAdapter() = default;

  virtual Status check_health(const ContextPtr& ctx) = 0;
  // A new card in the chat titled after the agent, ready for updates; gives
  // its id.
  virtual Result<std::string> create_streaming_card(const ContextPtr& ctx, std::string_view chat_id,
                                                    std::string_view agent_name) = 0;
  // Appends `content` to the card's text; the platform sees it later.
  virtual Status update_streaming_card(const ContextPtr& ctx, std::string_view card_id,
                                       std::string_view content) = 0;
  // Appends `content`, writes the final text with its completion line and
  // ends streaming. At most once per card.
  virtual Status finalize_streaming_card(const ContextPtr& ctx, std::string_view card_id,
                                         std::string_view content) = 0;
  virtual SendResult send_text(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) = 0;
  virtual std::string platform() const = 0;
};

}  // namespace orbana::im
