#pragma once
// The one FIFO through which replies and events reach the page. Any thread
// posts; the GTK thread drains. Because a command body emits its events
// before its task posts the reply, every "install-progress" event reaches
// the page before the reply of the call that produced it.
//
//   UiQueue q([&] { g_idle_add(drain_cb, &q); });   // wake on first post
//   q.post([=] { run_script_in_page(...); });      // any thread
//   q.drain();                                     // GTK thread

#include <deque>
#include <functional>
#include <mutex>

namespace orbana::installer::shell {

class UiQueue {
 public:
  // `wake` is called (from the posting thread) when a post finds the queue
  // idle; it must arrange one later drain() on the consuming thread.
  explicit UiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post(std::function<void()> fn);
  // Runs every queued function in order, including ones posted meanwhile.
  void drain();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace orbana::installer::shell
