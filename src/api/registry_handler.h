#pragma once
// The /registries routes: skill registries listed (query key "size"),
// created, read, updated, deleted and synced one at a time or all active
// ones at once. No reply carries a registry's authConfig; its token can be
// set and replaced, never read back.
//
// Only Get answers 404; every other service failure is 500 with its text,
// but a sync the registry's host failed (SyncOutcome::from_peer) is 502; a
// failed sync adds the result as far as it got. The handler keeps no
// mutable state; requests run in parallel.
//
// A sync waits on the registry's host, up to its time limits, while it
// holds an HTTP worker; so each sync takes a slot of the server's
// OutsideSlots under "registry-sync" first, and past its limits is answered
// 503 {"error":"too many registry syncs in progress"} at once.

#include "api/outside_slot.h"
#include "base/json.h"
#include "http/router.h"
#include "model/skill_registry.h"
#include "service/skill/registry_service.h"

namespace orbana::api {

class RegistryHandler {
 public:
  // `waits` must outlive the handler.
  RegistryHandler(const skill::RegistryService& service, OutsideSlots& waits) : service_(service), waits_(waits) {}

  RegistryHandler(const RegistryHandler&) = delete;
  RegistryHandler& operator=(const RegistryHandler&) = delete;

  // Opens /registries on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void sync(http::RequestContext& ctx);
  void sync_all(http::RequestContext& ctx);

 private:
  // A slot under "registry-sync", or null with the request answered 503.
  OutsideSlot sync_slot(http::RequestContext& ctx);

  const skill::RegistryService& service_;
  OutsideSlots& waits_;
};

// The registry as a reply: its JSON form without authConfig.
Json registry_reply(const model::SkillRegistry& r);

}  // namespace orbana::api
