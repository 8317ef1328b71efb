/*
 * Collects the usage counts, logs them and posts them as JSON on a repeating schedule. start()
 * arms the periodic job, whose callback tick() runs do_report(); that guards cycle(), which
 * collects, logs and sends through send_with_retry() and send(). Two contexts steer the end: stop_
 * ends the schedule between cycles, while life_ cuts off queries, pauses and requests when the
 * reporter is destroyed. The flags under mu_ record how far the schedule has come, so that its end
 * is settled and logged once.
 */
#include "reporter/reporter.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/time.h"
#include "http/client.h"

namespace orbana::reporter {

namespace {

// Has no outputs, so logger_ is never null and callers can log without a check.
std::shared_ptr<log::Logger> discarding_logger() {
  return std::make_shared<log::Logger>(log::Level::Fatal, std::vector<log::Output>{}, nullptr);
}

}  // namespace

Config config_from(const config::ReporterConfig& rc) {
  // Positional: the values must stay in the order in which Config declares its fields.
  return Config{rc.enabled, rc.endpoint, rc.GetInterval(), rc.retry_times, rc.GetRetryInterval()};
}

Json to_json(const ReportData& d) {
  Json j = Json::object();
  j["username"] = d.username;
  j["version"] = d.version;
  j["report_time"] = d.report_time;
  j["stats"] = to_json(d.stats);
  return j;
}

std::string get_username() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "unknown";
}

Reporter::Reporter(Collector collector, Config config, std::string version, TimerService& timers, Timing timing)
    : collector_(collector),
      config_(std::move(config)),
      version_(std::move(version)),
      clock_(timers.clock()),
      timing_(timing),
      // A ticker needs a positive period; a configured zero or negative
      // interval must not stop the server, so the default stands in.
      interval_(config_.interval.count() > 0 ? config_.interval : std::chrono::nanoseconds(kDefaultInterval)),
      logger_(discarding_logger()),
      job_(timers, "reporter", [this] { tick(); }) {
  // stop_ is derived from life_, so ending life_ raises the stop signal too. The destructor relies
  // on this when it calls end_if_stopped() without stop() having been called.
  std::tie(life_, end_life_) = with_cancel(background());
  std::tie(stop_, raise_stop_) = with_cancel(life_);
}

Reporter::~Reporter() {
  // Must come before job_.stop(): it wakes a pause or request in progress, which the join would
  // otherwise sit out. The lock is given up before the join as well, because tick() needs mu_ to
  // finish.
  end_life_();
  {
    std::lock_guard lock(mu_);
    end_if_stopped();
  }
  job_.stop();
}

void Reporter::set_logger(std::shared_ptr<log::Logger> logger) {
  if (!logger) return;
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

// Hands out a shared copy, so callers log without holding mu_ and keep their logger alive if
// set_logger() replaces it meanwhile.
std::shared_ptr<log::Logger> Reporter::logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

void Reporter::start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  logger()->info("[Reporter] 已启动", {log::dur("interval", interval_)});
  // With a delay of 10 s and an interval of 1 h, reports fall due 10 s, 1 h 10 s and 2 h 10 s
  // after the start.
  job_.start({.period = interval_, .first_run = timing_.first_delay, .tick_offset = timing_.first_delay});
}

void Reporter::stop() {
  raise_stop_();
  std::lock_guard lock(mu_);
  end_if_stopped();
}

void Reporter::end_if_stopped() {
  // Before the first report is done the schedule must go on, and during a cycle the closing call
  // in tick() takes over. It cancels the job without joining it, since this can run inside the
  // job's own callback.
  if (ended_ || !first_done_ || in_cycle_ || !stop_->done()) return;
  ended_ = true;
  job_.cancel();
  logger_->info("[Reporter] 已停止");
}

void Reporter::tick() {
  {
    std::lock_guard lock(mu_);
    // stop() raises the signal before it takes mu_, so a tick can arrive between the two and has
    // to settle the end itself.
    end_if_stopped();
    if (ended_) return;
    in_cycle_ = true;
  }
  do_report();
  std::lock_guard lock(mu_);
  in_cycle_ = false;
  first_done_ = true;
  end_if_stopped();
}

// Exceptions end here so that tick() goes on to clear in_cycle_; left set, that flag would keep
// the schedule from ever ending.
void Reporter::do_report() {
  try {
    cycle();
  } catch (const std::exception& e) {
    logger()->error("[Reporter] panic recovered", {log::err(e.what())});
  } catch (...) {
    logger()->error("[Reporter] panic recovered", {log::err("unknown exception")});
  }
}

void Reporter::cycle() {
  const auto lg = logger();
  // Uses life_ and not stop_, so a stop lets the running cycle finish and only destruction breaks
  // it off.
  auto stats = collector_.collect_stats(life_);
  if (!stats) {
    if (life_->done()) return;  // torn down mid-query
    lg->error("[Reporter] 收集统计数据失败", {log::err(stats.error())});
    return;
  }

  ReportData data{get_username(), version_, format_rfc3339(clock_.now()), std::move(*stats)};
  lg->info("[Reporter] 准备上报数据", {log::str("data", dump_json(to_json(data), 2))});

  if (config_.endpoint.empty()) {
    lg->info("[Reporter] endpoint 为空，跳过实际发送（仅打印日志）");
    return;
  }

  auto sent = send_with_retry(data);
  // After teardown the outcome is not logged, whether the report got through or was cut off.
  if (life_->done()) return;
  if (!sent) {
    lg->error("[Reporter] 上报失败: 连续重试均失败",
              {log::i64("retries", std::max<std::int64_t>(config_.retry_times, 0)), log::err(sent.error())});
    return;
  }
  lg->info("[Reporter] 上报成功", {log::str("endpoint", config_.endpoint)});
}

Status Reporter::send_with_retry(const ReportData& data) {
  const auto lg = logger();
  // A negative setting still makes the one attempt: success is only ever
  // reported for a report that was sent.
  const std::int64_t retries = std::max<std::int64_t>(config_.retry_times, 0);
  Error last;
  // Attempt 0 is the first send and the others are retries: a setting of 3 gives attempts 0 to 3,
  // a setting of -2 just attempt 0.
  for (std::int64_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) {
      lg->warn("[Reporter] 准备重试", {log::i64("attempt", attempt), log::i64("max", config_.retry_times)});
      // The pause ends early only with life_; the error of the attempt before it is then returned,
      // which is set because a retry always follows a failure.
      if (!sleep_for(life_, config_.retry_interval, clock_)) return tl::unexpected(last);
    }
    auto s = send(data);
    if (s) return {};
    if (life_->done()) return s;  // torn down: the attempt was cut off, not failed
    lg->warn("[Reporter] 发送失败", {log::i64("attempt", attempt), log::err(s.error())});
    last = std::move(s.error());
  }
  return tl::unexpected(last);
}

Status Reporter::send(const ReportData& data) const {
  http::ClientRequest req;
  try {
    req.body = dump_json(to_json(data));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, std::string("marshal data: ") + e.what());
  }
  req.method = "POST";
  req.url = config_.endpoint;
  req.headers.set("Content-Type", "application/json");
  req.timeout = timing_.request_timeout;
  req.context = life_;
  // The answer's body is of no interest: drop it as it arrives.
  req.on_body = [](std::string_view) { return true; };

  auto resp = http::fetch(req);
  if (!resp) {
    // The client refuses an unusable URL before anything goes out.
    if (is_invalid(resp.error())) return fail_wrap("create request", resp.error());
    return fail_wrap("send request", resp.error());
  }
  // A 399 still counts as delivered, a 400 does not.
  if (resp->status >= 400) return fail(ErrorKind::Unavailable, "server error: HTTP " + std::to_string(resp->status));
  return {};
}

}  // namespace orbana::reporter
