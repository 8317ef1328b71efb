/*
 * Keeps a change count that revision() joins to a token drawn once per object, and announces each
 * new revision when there is a port to tell.
 */
#include "events/routing_changes.h"

#include "base/time.h"
#include "base/uuid.h"

namespace orbana::events {

RoutingChanges::RoutingChanges(ServiceEvents* events, const Clock& clock)
    : events_(events), clock_(clock), boot_(Uuid::random().to_string().substr(0, 8)) {}

void RoutingChanges::changed() {
  // fetch_add returns the old count, hence the + 1. Loading count_ again could pick up a
  // concurrent caller's change.
  const std::uint64_t count = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (events_ == nullptr) return;
  events_->routing_changed(RoutingChanged{.timestamp_ms = unix_millis(clock_.now()), .revision = revision_of(count)});
}

std::string RoutingChanges::revision() const { return revision_of(count_.load(std::memory_order_acquire)); }

std::string RoutingChanges::revision_of(std::uint64_t count) const { return boot_ + "-" + std::to_string(count); }

}  // namespace orbana::events
