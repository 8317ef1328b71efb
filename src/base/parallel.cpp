/*
 * Calls are spread over threads by one shared atomic counter: each thread, the caller's included,
 * claims the next index until they run out. A failure goes into the slot of its own index, and the
 * slots are read once the helpers are joined, so they need no lock.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbana {

namespace {

// An exception leaving a helper's thread function would end the process, so it becomes an error
// here.
Status guarded(const std::function<Status(std::size_t)>& call, std::size_t i) noexcept {
  try {
    return call(i);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, std::string("parallel work failed: ") + e.what());
  } catch (...) {
    return fail(ErrorKind::Internal, "parallel work failed: unknown exception");
  }
}

}  // namespace

Status run_parallel(std::size_t count, std::size_t width, const std::function<Status(std::size_t)>& call) {
  std::vector<std::optional<Error>> errors(count);  // slot i: call i's failure
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      if (Status s = guarded(call, i); !s) errors[i] = std::move(s.error());
    }
  };
  {
    // The caller is one of the workers, hence the minus one: 12 items at width 3 start 2 helpers,
    // 2 items at width 5 start 1. Zero items must skip the subtraction, which would wrap around.
    const std::size_t helpers = std::min(std::max<std::size_t>(width, 1), count) - (count == 0 ? 0 : 1);
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
  }  // joins the helpers

  const auto first = std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e.has_value(); });
  if (first == errors.end()) return {};
  const auto more = std::count_if(first + 1, errors.end(), [](const auto& e) { return e.has_value(); });
  if (more == 0) return tl::unexpected(std::move(**first));
  return fail((*first)->kind(), (*first)->message() + " (and " + std::to_string(more) + " more failed)");
}

}  // namespace orbana
