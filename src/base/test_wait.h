#pragma once
// Waiting in tests for work that happens on other threads.

#include <chrono>
#include <thread>

namespace orbana::testing_support {

// Polls `pred` until it holds or `limit` of real time passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace orbana::testing_support
