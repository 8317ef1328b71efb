#pragma once
// The chunk listeners of the engine and their delivery: every listener gets
// every chunk of every regular run, on the task pool, one lane per run, so a
// listener sees a run's chunks in stream order and a slow listener holds
// back only that run's deliveries, never the stream. A listener that throws
// is logged and the others still run. Notices go the same way, one lane
// per thread.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "service/agent/engine.h"

namespace orbana::agent {

class ChunkListeners {
 public:
  // `pool` and `logger` must outlive this.
  ChunkListeners(TaskPool& pool, log::Logger& logger);

  // Listeners are never removed.
  void add(ChunkListener listener);
  bool empty() const;
  // Queues the chunk for every listener on the run's lane; returns at once.
  void notify(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk, const std::string& agent_id,
              const std::string& agent_name);
  void add_notice(NoticeListener listener);
  // Queues the notice for every notice listener; returns at once.
  void notice(ThreadNotice notice);
  // Waits for the deliveries queued so far.
  void wait_idle();

 private:
  log::Logger& log_;
  SerialExecutor lanes_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const ChunkListener>> listeners_;
  std::vector<std::shared_ptr<const NoticeListener>> notice_listeners_;
};

}  // namespace orbana::agent
