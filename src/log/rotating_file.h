#pragma once
// The size-rotated "server.log": rotated copies are named
// "server-<UTC stamp>.log", then gzip-compressed to "<name>.gz" by a
// background worker, so an entry never waits for compression.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "log/sink.h"

namespace orbana::log {

inline constexpr std::string_view kLogFileName = "server.log";

struct RotationPolicy {
  std::uint64_t max_bytes = 1024 * 1024;
  std::size_t max_backups = 10;
  std::chrono::hours max_age{30 * 24};
};

class RotatingFile final : public Sink {
 public:
  // Opens nothing: the file is opened at the first write.
  RotatingFile(std::string dir, Clock& clock, RotationPolicy policy = {});
  // Finishes the clean-up already asked for, then joins the worker.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status write(std::string_view entry) override;

  // Blocks until the worker has done every clean-up asked of it so far.
  void wait_idle();

  const std::string& path() const { return path_; }

 private:
  Status open_existing_or_new(std::size_t incoming);
  Status rotate();
  Status open_new();
  void request_cleanup();
  void worker_loop();
  void clean_up();

  const std::string dir_;
  const std::string path_;
  Clock& clock_;
  const RotationPolicy policy_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex work_mu_;  // guards the worker's state
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  bool pending_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace orbana::log
