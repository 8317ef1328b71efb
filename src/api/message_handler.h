#pragma once
// The /messages routes: a thread's latest messages, older pages behind a
// cursor, a person's message, whose agent is started in the background,
// and the messages waiting for the thread's turn, which a person may take
// back. A waiting text may be megabytes: the list gives each one's head (as
// the waiting_messages event does), one message gives its whole text, and
// the count gives none.

#include "http/router.h"
#include "repo/waiting_message_repository.h"
#include "service/message/service.h"

namespace orbana::api {

class MessageHandler {
 public:
  MessageHandler(const message::Service& service, const repo::WaitingMessageRepository& waiting)
      : service_(service), waiting_(waiting) {}

  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Opens /messages on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void list_before_cursor(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void list_waiting(http::RequestContext& ctx);
  void count_waiting(http::RequestContext& ctx);
  void get_waiting(http::RequestContext& ctx);
  void take_back(http::RequestContext& ctx);

 private:
  const message::Service& service_;
  const repo::WaitingMessageRepository& waiting_;
};

}  // namespace orbana::api
