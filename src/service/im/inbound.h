#pragma once
// Where inbound chat messages go: the one operation the event listener and
// the webhook route need from the IM bridge, so they depend on this
// interface rather than on the bridge itself.

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbana::im {

class InboundMessageHandler {
 public:
  virtual ~InboundMessageHandler() = default;

  // One text a person wrote in a chat. `platform` is the platform key
  // ("feishu"); `chat_type` is the platform's ("p2p", "group"); `user_name`
  // may be empty. The views are valid for the call only. Safe to call from
  // any number of threads at once; an implementation serialises what must
  // be serialised (the messages of one chat) itself.
  virtual Status handle_inbound_message(const ContextPtr& ctx, std::string_view platform, std::string_view chat_id,
                                        std::string_view chat_type, std::string_view user_id,
                                        std::string_view user_name, std::string_view message_id,
                                        std::string_view text) = 0;
};

}  // namespace orbana::im
