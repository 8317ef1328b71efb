// Entries per second for the request logger's line ("HTTP Request" with
// method, path, status, latency, client_ip) into a rotated file in a temp
// folder; standard output goes to /dev/null so the terminal is not the
// bottleneck. Figures only.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "log/logger.h"

namespace {

using namespace std::chrono_literals;
using orbana::log::Logger;

std::shared_ptr<Logger> g_logger;
std::string g_dir;

void set_up(const char* format) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orbana-bench-log-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto logger = orbana::log::init_logger(
      "info", format, g_dir + "/logs", orbana::Clock::system(),
      {std::make_shared<orbana::log::FdSink>(devnull, "/dev/null", true), orbana::log::stderr_sink()});
  if (!logger) std::abort();
  g_logger = *logger;
}

void tear_down() {
  g_logger.reset();  // joins the compression worker
  std::filesystem::remove_all(g_dir);
}

void request_line(benchmark::State& state, const char* format) {
  if (state.thread_index() == 0) set_up(format);
  for (auto _ : state) {
    g_logger->info("HTTP Request", {orbana::log::str("method", "GET"),
                                    orbana::log::str("path", "/api/v1/threads/42/messages"),
                                    orbana::log::i64("status", 200), orbana::log::dur("latency", 1234567ns),
                                    orbana::log::str("client_ip", "127.0.0.1")});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tear_down();
}

void debug_line_filtered(benchmark::State& state) {
  if (state.thread_index() == 0) set_up("");
  for (auto _ : state) {
    g_logger->debug("HTTP Request", {orbana::log::str("method", "GET"), orbana::log::i64("status", 200)});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tear_down();
}

BENCHMARK_CAPTURE(request_line, text, "")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(request_line, json, "json")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(debug_line_filtered)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
