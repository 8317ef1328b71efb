#pragma once
// What the real-time layer offers the services and asks of them, with no
// transport in sight: a service that includes only this header (and
// message.h) never links the HTTP library.
//
//  - EventSink: where a service sends an event envelope. The hub is the one
//    in the server; tests record.
//  - RunningAgentsGetter, InvocationRecoverer: where the WebSocket handler
//    reads the live run state a page needs to redraw itself.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/uuid.h"
#include "events/message.h"

namespace orbana::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To the clients registered under exactly this thread id text. May wait
  // while the hub's queue is full: never call it holding a lock others need.
  virtual void broadcast_to_thread(std::string_view thread_id, const WSMessage& message) = 0;
  // The same for an envelope its sender encoded. A sink that sends bytes
  // takes them as they are; by default they are decoded and handed to
  // broadcast_to_thread (bytes that do not decode are dropped).
  virtual void broadcast_encoded_to_thread(std::string_view thread_id, const EncodedMessage& message) {
    if (!message.bytes) return;
    if (auto decoded = decode(*message.bytes)) broadcast_to_thread(thread_id, *decoded);
  }
  // To every client; never waits.
  virtual void broadcast_global(const WSMessage& message) = 0;
  // Clients registered under this thread id text; 0 where the sink cannot
  // tell.
  virtual std::size_t get_client_count(std::string_view /*thread_id*/) const { return 0; }
};

// The running agents of a thread, as the page shows them; nullopt when the
// source has nothing to say (no event is sent then).
class RunningAgentsGetter {
 public:
  virtual ~RunningAgentsGetter() = default;
  virtual std::optional<Json> get_running_agents_for_thread(const Uuid& thread_id) = 0;
};

class InvocationRecoverer {
 public:
  virtual ~InvocationRecoverer() = default;
  // Runs of the thread that ended within the last `minutes`, newest first.
  virtual std::vector<InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr& ctx,
                                                                                 const Uuid& thread_id,
                                                                                 int minutes) = 0;
  // Runs of the thread still going, with their content blocks so far.
  virtual std::vector<InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr& ctx,
                                                                                          const Uuid& thread_id) = 0;
};

}  // namespace orbana::events
