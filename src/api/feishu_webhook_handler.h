#pragma once
// POST /api/v1/feishu/webhook: the platform's event posts, in webhook mode
// or when the event listener could not start.
//
// Every answer is status 200 with a JSON object: the URL verification echo
// ({"challenge","token","type"}) when the request's token matches, else
// {"status":"ok"}. A text message event whose header token matches is
// handed to the bridge on the task pool, and the route does not wait for it;
// a post whose header "event_id" was seen lately (the platform posts an
// event again when our answer is late) is answered and not handed on.
// A token matches only when one is configured and the request's equals it;
// the comparison takes the same time wherever the texts differ. A body over
// 1 MiB is answered {"status":"ok"} and not read further.

#include <cstddef>
#include <string>

#include "http/router.h"
#include "service/im/inbound.h"
#include "service/im/recent_ids.h"

namespace orbana {
class TaskPool;
}

namespace orbana::api {

class FeishuWebhookHandler {
 public:
  static constexpr std::size_t kMaxBody = 1024 * 1024;

  // `bridge` and `pool` must outlive the router.
  FeishuWebhookHandler(im::InboundMessageHandler& bridge, std::string verify_token, TaskPool& pool)
      : bridge_(bridge), verify_token_(std::move(verify_token)), pool_(pool) {}

  FeishuWebhookHandler(const FeishuWebhookHandler&) = delete;
  FeishuWebhookHandler& operator=(const FeishuWebhookHandler&) = delete;

  // Opens the group "/feishu" in `api` with POST "/webhook".
  void register_routes(http::RouteGroup& api);
  void handle_webhook(http::RequestContext& ctx);

 private:
  bool token_matches(std::string_view token) const;

  im::InboundMessageHandler& bridge_;
  const std::string verify_token_;
  TaskPool& pool_;
  im::RecentIds seen_events_;
};

// The "text" member of a message's content when the content is a JSON
// object holding one; otherwise empty.
std::string parse_text_content(std::string_view content);

}  // namespace orbana::api
