/*
 * Maps a thread and config pair to a session id; keys are built before the lock is taken, which
 * keeps that string work outside it.
 */
#include "service/agent/session_cache.h"

#include <mutex>
#include <utility>

namespace orbana::agent {

std::string SessionCache::key(const Uuid& thread_id, const Uuid& config_id) {
  return thread_id.to_string() + ":" + config_id.to_string();
}

std::optional<std::string> SessionCache::find(const Uuid& thread_id, const Uuid& config_id) const {
  const std::string k = key(thread_id, config_id);
  std::shared_lock lock(mu_);
  const auto it = sessions_.find(k);
  if (it == sessions_.end()) return std::nullopt;
  // Copied out under the lock, as a later put or forget may change or destroy the entry.
  return it->second;
}

void SessionCache::put(const Uuid& thread_id, const Uuid& config_id, std::string session_id) {
  std::string k = key(thread_id, config_id);
  std::unique_lock lock(mu_);
  // Replaces the id already stored for the pair, so the latest put wins.
  sessions_[std::move(k)] = std::move(session_id);
}

void SessionCache::forget(const Uuid& thread_id, const Uuid& config_id) {
  const std::string k = key(thread_id, config_id);
  std::unique_lock lock(mu_);
  sessions_.erase(k);
}

}  // namespace orbana::agent
