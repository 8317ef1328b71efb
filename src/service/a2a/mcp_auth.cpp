/*
 * Tokens with a fixed lifetime are issued, checked and used up here, held in memory under their
 * digest and guarded by one reader-writer lock. Checking and using share one test of validity, so
 * expiry takes effect at once, and the periodic sweep only frees memory.
 */
#include "service/a2a/mcp_auth.h"

#include <mutex>

#include "service/a2a/secret_token.h"

namespace orbana::a2a {

MCPAuthService::MCPAuthService(std::chrono::nanoseconds ttl, TimerService& timers)
    : ttl_(ttl), clock_(timers.clock()) {
  // The callback holds a bare this, so the timer must not fire once the object is gone; stop
  // cancels it.
  sweep_ = timers.schedule_every(kCleanupInterval, [this] { cleanup_expired_tokens(); });
}

void MCPAuthService::stop() { sweep_.cancel(); }

MCPToken MCPAuthService::issue(const Uuid& thread_id, const Uuid& invocation_id) {
  const auto now = clock_.now();
  MCPToken t{new_secret_token(), thread_id, invocation_id, now,
             now + std::chrono::duration_cast<Clock::WallTime::duration>(ttl_), false};
  std::string digest = secret_digest(t.id);
  std::unique_lock lock(mu_);
  tokens_.insert_or_assign(std::move(digest), t);
  return t;
}

namespace {

// The token filed under `digest` when it is the presented one and still
// good at `now`; null otherwise. Caller holds the lock.
template <class Map>
auto* find_good(Map& tokens, const std::string& digest, std::string_view token, Clock::WallTime now) {
  auto it = tokens.find(digest);
  using Ptr = decltype(&it->second);
  if (it == tokens.end()) return Ptr{nullptr};
  auto& t = it->second;
  // Expiry is inclusive: with a 30-minute lifetime, a token issued at 12:00 is refused from 12:30
  // exactly.
  if (!secrets_equal(t.id, token) || t.used || now >= t.expires_at) return Ptr{nullptr};
  return &t;
}

}  // namespace

std::optional<MCPToken> MCPAuthService::validate(std::string_view token) const {
  const std::string digest = secret_digest(token);
  const auto now = clock_.now();
  std::shared_lock lock(mu_);
  const MCPToken* t = find_good(tokens_, digest, token, now);
  if (!t) return std::nullopt;
  return *t;
}

bool MCPAuthService::mark_used(std::string_view token) {
  const std::string digest = secret_digest(token);
  const auto now = clock_.now();
  // The exclusive lock spans both test and change, so of two simultaneous calls with one token
  // only one gets true.
  std::unique_lock lock(mu_);
  MCPToken* t = find_good(tokens_, digest, token, now);
  if (!t) return false;
  t->used = true;
  return true;
}

void MCPAuthService::cleanup_expired_tokens() {
  const auto now = clock_.now();
  std::unique_lock lock(mu_);
  // Strictly earlier, unlike the test in find_good: a token expiring exactly now is already
  // refused but stays stored until a later sweep.
  std::erase_if(tokens_, [now](const auto& kv) { return kv.second.expires_at < now || kv.second.used; });
}

std::size_t MCPAuthService::size() const {
  std::shared_lock lock(mu_);
  return tokens_.size();
}

}  // namespace orbana::a2a
