#pragma once
// Where encoded log entries go.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole entry. Implementations serialise their own writes, so
  // entries from different threads never interleave.
  virtual Status write(std::string_view entry) = 0;
};

// A sink over a file descriptor; `name` only labels errors
// ("write /dev/stdout: Broken pipe").
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name, bool owns_fd = false);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  Status write(std::string_view entry) override;

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
  bool owns_fd_;
};

// The process's standard output and standard error, one sink each, shared
// by every logger so their entries are serialised together.
std::shared_ptr<Sink> stdout_sink();
std::shared_ptr<Sink> stderr_sink();

}  // namespace orbana::log
