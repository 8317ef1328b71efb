#pragma once
// The /knowledge routes: knowledge bases listed (query key "size"),
// created, read, updated, deleted, and queried one at a time or all active
// ones at once. No reply carries a base's "token" configuration entry; it
// can be set and replaced, never read back.
//
// Only Get answers 404; every other service failure is 500 with its text.
// The handler keeps no mutable state; requests run in parallel.
//
// A query waits on the bases' hosts, up to their time limits, while it
// holds an HTTP worker; so each query takes a slot of the server's
// OutsideSlots under "knowledge" first, and past its limits is answered 503
// {"error":"too many knowledge queries in progress"} at once.

#include "api/outside_slot.h"
#include "base/json.h"
#include "http/router.h"
#include "model/knowledge_base.h"
#include "service/knowledge/service.h"

namespace orbana::api {

class KnowledgeHandler {
 public:
  // `waits` must outlive the handler.
  KnowledgeHandler(const knowledge::Service& service, OutsideSlots& waits) : service_(service), waits_(waits) {}

  KnowledgeHandler(const KnowledgeHandler&) = delete;
  KnowledgeHandler& operator=(const KnowledgeHandler&) = delete;

  // Opens /knowledge on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void query(http::RequestContext& ctx);
  void query_all(http::RequestContext& ctx);

 private:
  // A slot under "knowledge", or null with the request answered 503.
  OutsideSlot query_slot(http::RequestContext& ctx);

  const knowledge::Service& service_;
  OutsideSlots& waits_;
};

// The base as a reply: its JSON form without the token entry.
Json knowledge_reply(model::KnowledgeBase kb);

}  // namespace orbana::api
