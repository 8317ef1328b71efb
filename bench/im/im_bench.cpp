// Figures for the lark-cli client: how many card updates per second
// LarkCLIClient::update_streaming_element gets through the fake lark-cli,
// one caller at a time and with several callers at once, beside the
// baseline of bare `fake-lark-cli --version` runs through
// platform::run_capture measured in the same run. The ratio shows what the
// client adds to a run (argv and body, reply parsing) over the process
// start itself, which is what bounds a card's update rate.
//
//   bench_im [--seconds=S] [--threads=N] [--content=BYTES]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "log/logger.h"
#include "log/sink.h"
#include "platform/process.h"
#include "service/im/lark_client.h"

namespace {

using namespace orbana;
using Clock = std::chrono::steady_clock;

struct Figure {
  long runs = 0;
  long failures = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(runs) / seconds : 0; }
};

// Runs `op` on `threads` threads for `seconds`, counting the calls.
template <class Op>
Figure measure(int threads, double seconds, Op op) {
  std::atomic<long> runs{0}, failures{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = 0; Clock::now() < end; ++i) {
        if (!op(t, i)) failures.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  return {runs.load(), failures.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

long arg(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

void print(const char* name, int threads, const Figure& f, const Figure& base) {
  std::printf("%-34s threads=%d  runs=%6ld  failures=%ld  %8.1f runs/s  ratio to bare runs %.2f\n", name, threads,
              f.runs, f.failures, f.per_second(), base.per_second() > 0 ? f.per_second() / base.per_second() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = static_cast<double>(arg(argc, argv, "seconds", 3));
  const int threads = static_cast<int>(arg(argc, argv, "threads", 4));
  const std::string content(static_cast<std::size_t>(arg(argc, argv, "content", 2048)), 'x');
  ::unsetenv("FAKE_LARK_LOG");

  auto logger = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);
  im::LarkCLIClient client(FAKE_LARK_CLI, logger);
  const auto ctx = background();

  auto bare = [&](int, long) {
    platform::ProcessSpec launch{.program = FAKE_LARK_CLI, .args = {"--version"}, .working_dir = {}, .env = {}};
    auto cap = platform::run_capture(launch, ctx, std::chrono::seconds(30));
    return cap && cap->status.success();
  };
  auto update = [&](int t, long i) {
    return bool(client.update_streaming_element(ctx, "card_" + std::to_string(t), "content", content, i + 1));
  };

  std::printf("fake lark-cli: %s\ncontent: %zu bytes, %.0f s per figure\n", FAKE_LARK_CLI, content.size(), seconds);
  const Figure base1 = measure(1, seconds, bare);
  print("bare run_capture --version", 1, base1, base1);
  const Figure upd1 = measure(1, seconds, update);
  print("update_streaming_element", 1, upd1, base1);
  const Figure baseN = measure(threads, seconds, bare);
  print("bare run_capture --version", threads, baseN, baseN);
  const Figure updN = measure(threads, seconds, update);
  print("update_streaming_element", threads, updN, baseN);
  return upd1.failures + updN.failures == 0 ? 0 : 1;
}
