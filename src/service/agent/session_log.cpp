/*
 * Publishes one process-wide logger pointer: setters take a mutex and keep ownership in a list,
 * while readers do a single atomic load.
 */
#include "service/agent/session_log.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace orbana::agent {

namespace {

struct Holder {
  std::mutex mu;
  std::vector<std::shared_ptr<log::Logger>> kept;
  std::atomic<log::Logger*> current{nullptr};
};

Holder& holder() {
  static auto* h = new Holder();  // never destroyed: run threads may log at exit
  return *h;
}

}  // namespace

void set_session_logger(std::shared_ptr<log::Logger> logger) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  // Read before the move below empties `logger`.
  log::Logger* raw = logger.get();
  if (logger) h.kept.push_back(std::move(logger));
  // Pairs with the acquire load in session_logger(), so a reader seeing the pointer also sees the
  // logger constructed.
  h.current.store(raw, std::memory_order_release);
}

log::Logger* session_logger() { return holder().current.load(std::memory_order_acquire); }

}  // namespace orbana::agent
