/*
 * Fans chunks and thread notices out to registered callbacks through one shared serial executor. A
 * call copies the current listener list under a shared lock, then queues a task that works on that
 * copy without the lock. Registration takes the lock exclusively, so a callback added later misses
 * deliveries already queued.
 */
#include "service/agent/chunk_listeners.h"

#include <exception>
#include <mutex>
#include <utility>

namespace orbana::agent {

ChunkListeners::ChunkListeners(TaskPool& pool, log::Logger& logger) : log_(logger), lanes_(pool) {}

void ChunkListeners::add(ChunkListener listener) {
  std::unique_lock lock(mu_);
  // Held by shared pointer, so a delivery copies pointers, not callables; tasks on different lanes
  // can call the same object at once.
  listeners_.push_back(std::make_shared<const ChunkListener>(std::move(listener)));
}

bool ChunkListeners::empty() const {
  std::shared_lock lock(mu_);
  return listeners_.empty();
}

void ChunkListeners::notify(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                            const std::string& agent_id, const std::string& agent_name) {
  std::vector<std::shared_ptr<const ChunkListener>> listeners;
  {
    std::shared_lock lock(mu_);
    if (listeners_.empty()) return;
    listeners = listeners_;
  }
  // All but the logger is captured by value, because the task may run after the caller's arguments
  // are gone.
  lanes_.submit(invocation_id.to_string(), [&logger = log_, listeners = std::move(listeners), thread_id,
                                            invocation_id, chunk, agent_id, agent_name] {
    for (const auto& l : listeners) {
      try {
        (*l)(thread_id, invocation_id, chunk, agent_id, agent_name);
      } catch (const std::exception& e) {
        logger.error("chunk listener panic recovered", {log::str("panic", e.what())});
      } catch (...) {
        logger.error("chunk listener panic recovered", {log::str("panic", "unknown exception")});
      }
    }
  });
}

void ChunkListeners::add_notice(NoticeListener listener) {
  std::unique_lock lock(mu_);
  notice_listeners_.push_back(std::make_shared<const NoticeListener>(std::move(listener)));
}

void ChunkListeners::notice(ThreadNotice notice) {
  std::vector<std::shared_ptr<const NoticeListener>> listeners;
  {
    std::shared_lock lock(mu_);
    if (notice_listeners_.empty()) return;
    listeners = notice_listeners_;
  }
  // Built before the capture below moves the notice away; the prefix keeps notices off the lane of
  // a run whose id has the same text.
  const std::string lane = "notice:" + notice.thread_id.to_string();
  lanes_.submit(lane, [&logger = log_, listeners = std::move(listeners), notice = std::move(notice)] {
    for (const auto& l : listeners) {
      try {
        (*l)(notice);
      } catch (const std::exception& e) {
        logger.error("notice listener panic recovered", {log::str("panic", e.what())});
      } catch (...) {
        logger.error("notice listener panic recovered", {log::str("panic", "unknown exception")});
      }
    }
  });
}

// Covers chunks and notices alike, since both queue on these lanes.
void ChunkListeners::wait_idle() { lanes_.wait_idle(); }

}  // namespace orbana::agent
