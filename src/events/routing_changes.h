#pragma once
// Where a person's typed message goes is decided by the roles (their mention
// patterns), the teams (their roles and transitions) and the team a project
// or a thread names. Every page that says where a message goes holds a copy
// of these, and they change on many roads (a route, a package import, another
// person's tab). Each road that changes one calls changed(): the revision
// moves on, and every open page hears "routing_changed" with it and reads
// again once. A page that missed the event (its socket was down, its outbox
// full) compares revision() when the tab comes back and before it sends.
//
//   events::RoutingChanges routing(&service_events);
//   workflow::Service teams(repo, &routing);  // teams.update(...) calls changed()
//   routing.revision();                       // "5f0c2a9e-12"
//
// The revision is a text that only ever changes, compared for equality: a
// boot token (fresh at every start, so a page that held a revision across a
// restart reads again) and a count. Thread-safe; changed() never waits.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "events/service_events.h"

namespace orbana::events {

class RoutingChanges {
 public:
  // `events` (may be null: nobody is told) and `clock` must outlive this.
  explicit RoutingChanges(ServiceEvents* events, const Clock& clock = Clock::system());

  RoutingChanges(const RoutingChanges&) = delete;
  RoutingChanges& operator=(const RoutingChanges&) = delete;

  // Counts one change and tells every open page. Call it after the change
  // is stored: a page that reads on hearing it must find the change.
  void changed();
  // The revision now.
  std::string revision() const;

 private:
  std::string revision_of(std::uint64_t count) const;

  ServiceEvents* const events_;
  const Clock& clock_;
  const std::string boot_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace orbana::events
