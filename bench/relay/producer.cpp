// A timestamped producer standing in for the Claude CLI: reads its input to
// the end, then prints RELAY_CHUNKS (default 1000) stream-json text deltas
// 1 ms apart, each text "@<monotonic ns>;" taken as the line is written,
// and exits 0. Each producer starts at its own phase within the millisecond,
// so streams started together do not all wake at the same instant.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main() {
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  const char* env = std::getenv("RELAY_CHUNKS");
  const long n = env != nullptr ? std::atol(env) : 1000;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  next.tv_nsec += static_cast<long>((static_cast<unsigned>(::getpid()) * 2654435761u) % 1000u) * 1000;
  for (long i = 0; i < n; ++i) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    std::printf(
        "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"@%lld;\"}}}\n",
        now_ns());
    std::fflush(stdout);
  }
  return 0;
}
