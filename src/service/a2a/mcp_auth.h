#pragma once
// Short-lived tokens for agent processes. A token is good until its time to
// live ends or it is marked used; a sweep every 5 minutes drops the ones
// that are no longer good, and every use checks the expiry itself, so a
// token never works past its time however the sweep is placed.

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/timer.h"
#include "base/uuid.h"

namespace orbana::a2a {

struct MCPToken {
  std::string id;  // the token itself: secret, never logged
  Uuid thread_id;
  Uuid invocation_id;
  Clock::WallTime created_at{};
  Clock::WallTime expires_at{};
  bool used = false;
};

class MCPAuthService {
 public:
  static constexpr std::chrono::minutes kCleanupInterval{5};

  // Starts the sweep on `timers`, whose clock is the service's time. The
  // timers must outlive the service (or stop() must have been called).
  MCPAuthService(std::chrono::nanoseconds ttl, TimerService& timers);
  ~MCPAuthService() { stop(); }

  MCPAuthService(const MCPAuthService&) = delete;
  MCPAuthService& operator=(const MCPAuthService&) = delete;

  // Ends the sweep; once it returns no sweep runs.
  void stop();

  // A new token of 256 random bits for the invocation, good for the time
  // to live.
  MCPToken issue(const Uuid& thread_id, const Uuid& invocation_id);
  // The token's record while it is good: known, not used, not expired.
  std::optional<MCPToken> validate(std::string_view token) const;
  // Marks a good token used; false when it was not good.
  bool mark_used(std::string_view token);

  // The sweep: drops every token that expired before now or was used.
  void cleanup_expired_tokens();
  std::size_t size() const;

 private:
  const std::chrono::nanoseconds ttl_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, MCPToken> tokens_;  // by token digest
  TimerHandle sweep_;
};

}  // namespace orbana::a2a
