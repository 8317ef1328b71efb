#pragma once
// Where the engine's real-time events go: the hub in the server, a
// recorder in tests.

#include <string_view>

#include "ws/hub.h"
#include "ws/message.h"

namespace orbana::agent {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May wait while the hub's queue is full; never call it holding an
  // engine lock.
  virtual void broadcast_to_thread(std::string_view thread_id, const ws::WSMessage& message) = 0;
  virtual void broadcast_global(const ws::WSMessage& message) = 0;
};

class HubEventSink final : public EventSink {
 public:
  explicit HubEventSink(ws::Hub& hub) : hub_(hub) {}
  void broadcast_to_thread(std::string_view thread_id, const ws::WSMessage& message) override {
    hub_.broadcast_to_thread(thread_id, message);
  }
  void broadcast_global(const ws::WSMessage& message) override { hub_.broadcast_global(message); }

 private:
  ws::Hub& hub_;
};

}  // namespace orbana::agent
