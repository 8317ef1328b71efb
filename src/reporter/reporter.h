#pragma once
// The usage reporter: on a fixed schedule, counts what the installation
// holds and posts the count, with the user the server runs as and the
// server's version, as JSON to the configured endpoint. Without an endpoint
// the report is only logged.
//
//   reporter::Reporter r(reporter::Collector(db), reporter::config_from(cfg.reporter), kVersion, timers);
//   r.set_logger(logger);
//   r.start();
//   ...
//   r.stop();  // at shut-down

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/periodic_job.h"
#include "base/timer.h"
#include "config/config.h"
#include "log/logger.h"
#include "reporter/collector.h"

namespace orbana::reporter {

struct Config {
  bool enabled = false;
  std::string endpoint;  // http:// or https:// URL; empty: log only
  std::chrono::nanoseconds interval{};
  std::int64_t retry_times = 0;  // retries after a failed attempt
  std::chrono::nanoseconds retry_interval{};
};

// From the configuration file's `reporter` section.
Config config_from(const config::ReporterConfig& rc);

struct ReportData {
  std::string username;
  std::string version;
  std::string report_time;  // local time, RFC 3339 to the second
  StatsData stats;
};

// Keys in order: username, version, report_time, stats.
Json to_json(const ReportData& d);

// The waits of the schedule and the sender, so tests can shorten them.
struct Timing {
  // From start() to the first report.
  std::chrono::nanoseconds first_delay = std::chrono::seconds(10);
  // One attempt's whole exchange.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

class Reporter {
 public:
  // What a zero or negative interval falls back to.
  static constexpr std::chrono::minutes kDefaultInterval{30};

  // Times, the report's included, come from the clock of `timers`, which
  // must outlive the reporter.
  Reporter(Collector collector, Config config, std::string version, TimerService& timers, Timing timing = {});
  // Abandons whatever the schedule is waiting for (a pause, a request in
  // flight) and joins it.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Replaces the logger, which discards everything until then; null is
  // ignored.
  void set_logger(std::shared_ptr<log::Logger> logger);

  // Logs "[Reporter] 已启动" and starts the schedule on the reporter's
  // PeriodicJob: the first report `first_delay` after this call, then one
  // at the first report's time + k * interval. A cycle that overruns ticks
  // is followed by one cycle at once; the rest are dropped. Returns at
  // once; later calls do nothing.
  void start();
  // Raises the stop signal and returns at once. No cycle starts after it,
  // except the first report, whose pause does not watch the signal; a cycle
  // under way finishes first. "[Reporter] 已停止" is logged once the
  // schedule has ended.
  void stop();

  // One cycle: collect, log, send with retries, log the outcome.
  void do_report();
  // Up to retry_times + 1 attempts (at least one), retry_interval apart;
  // the last error when all fail.
  Status send_with_retry(const ReportData& data);
  // One POST of the report as JSON. Errors: "marshal data: <cause>",
  // "create request: <cause>" (an unusable endpoint), "send request: <cause>",
  // "server error: HTTP <status>" for a status of 400 or more.
  Status send(const ReportData& data) const;

 private:
  void tick();
  // Ends the schedule once the stop signal is up and the first report has
  // gone; called with mu_ held.
  void end_if_stopped();
  void cycle();
  std::shared_ptr<log::Logger> logger() const;

  Collector collector_;
  Config config_;
  std::string version_;
  Clock& clock_;
  Timing timing_;
  std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;  // guards logger_ and the schedule's state below
  std::shared_ptr<log::Logger> logger_;
  bool started_ = false;
  bool first_done_ = false;
  bool in_cycle_ = false;
  bool ended_ = false;

  // Ends only when the reporter is destroyed: every wait and request.
  ContextPtr life_;
  CancelFn end_life_;
  // The stop signal; a child of life_.
  ContextPtr stop_;
  CancelFn raise_stop_;

  PeriodicJob job_;
};

// USER when set and not empty, else USERNAME likewise, else "unknown".
std::string get_username();

}  // namespace orbana::reporter
