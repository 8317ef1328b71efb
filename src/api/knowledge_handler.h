#pragma once
// The /knowledge routes: knowledge bases listed (query key "size"),
// created, read, updated, deleted, and queried one at a time or all active
// ones at once. No reply carries a base's "token" configuration entry; it
// can be set and replaced, never read back.
//
// Only Get answers 404; every other service failure is 500 with its text.
// The handler keeps no mutable state; requests run in parallel.

#include "base/json.h"
#include "http/router.h"
#include "model/knowledge_base.h"
#include "service/knowledge/service.h"

namespace orbana::api {

class KnowledgeHandler {
 public:
  explicit KnowledgeHandler(const knowledge::Service& service) : service_(service) {}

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
  const knowledge::Service& service_;
};

// The base as a reply: its JSON form without the token entry.
Json knowledge_reply(model::KnowledgeBase kb);

}  // namespace orbana::api
