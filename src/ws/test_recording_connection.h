#pragma once
// For tests only: a browser's connection as the hub sees it, keeping every
// envelope sent to it. It takes what the hub's outbox holds for it either
// as soon as it is woken (a browser that keeps up) or only when the test
// calls pull() (one that falls behind).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/websocket.h"

namespace orbana::ws::testing {

class RecordingConnection final : public http::WsConnection {
 public:
  enum class Reads { kWhenWoken, kWhenPulled };
  explicit RecordingConnection(Reads reads = Reads::kWhenWoken) : reads_(reads) {}

  void start(MessageHandler, CloseHandler) override {}
  void set_source(Source source) override {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }
  void wake() override {
    if (reads_ == Reads::kWhenWoken) pull();
  }
  // Takes up to `max` envelopes from the source, as a writer would, in
  // order; gives how many it took.
  std::size_t pull(std::size_t max = SIZE_MAX) {
    std::lock_guard pulling(pull_mu_);  // one writer at a time keeps the order
    Source source;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      source = source_;
    }
    std::size_t n = 0;
    for (; n < max && source; ++n) {
      auto next = source();
      if (!next) break;
      std::lock_guard lock(mu_);
      sent_.push_back(*next);
    }
    return n;
  }
  bool try_send(std::shared_ptr<const std::string> text) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sent_.push_back(*text);
    return true;
  }
  bool send_text(std::shared_ptr<const std::string> text) override { return try_send(std::move(text)); }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    source_ = nullptr;
  }
  bool closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The raw texts, in the order sent.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The envelopes as JSON.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& text : sent()) out.push_back(*parse_json(text));
    return out;
  }
  // The envelopes of one type.
  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> out;
    for (auto& e : received()) {
      if (e.value("type", std::string()) == type) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  const Reads reads_;
  std::mutex pull_mu_;
  mutable std::mutex mu_;
  Source source_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

}  // namespace orbana::ws::testing
