#pragma once
// The CLI sessions the engine may resume: per thread and agent role, the
// session id of that role's last successful run in the thread. Thread-safe;
// its lock is held only for one lookup or change.

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/uuid.h"

namespace orbana::agent {

class SessionCache {
 public:
  // "<thread id>:<config id>", as the logs name an entry.
  static std::string key(const Uuid& thread_id, const Uuid& config_id);

  std::optional<std::string> find(const Uuid& thread_id, const Uuid& config_id) const;
  void put(const Uuid& thread_id, const Uuid& config_id, std::string session_id);
  void forget(const Uuid& thread_id, const Uuid& config_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> sessions_;
};

}  // namespace orbana::agent
