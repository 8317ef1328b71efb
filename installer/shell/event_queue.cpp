/*
 * Hands functions to the consuming thread, running each outside the lock so it may itself post().
 */
#include "event_queue.h"

namespace orbana::installer::shell {

void UiQueue::post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(fn));
    if (!scheduled_) scheduled_ = wake = true;
  }
  if (wake) wake_();
}

void UiQueue::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        // Cleared under the lock that saw the queue empty, so a later post() wakes again.
        scheduled_ = false;
        return;
      }
      fn = std::move(items_.front());
      items_.pop_front();
    }
    fn();
  }
}

}  // namespace orbana::installer::shell
