#pragma once
// For tests only: a browser's connection as the hub sees it, keeping every
// envelope sent to it.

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
  void start(MessageHandler, CloseHandler) override {}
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
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

}  // namespace orbana::ws::testing
