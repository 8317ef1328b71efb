/*
 * Apart from the health check, which just succeeds, each operation locks the one mutex and appends
 * its record before looking at the failure switches, so refused calls are recorded too. An update
 * also counts itself as started, wakes waiters and blocks while hold_updates is true. A test can
 * thus wait on `changed` for an update to start, act while it is in flight, and then call
 * release_updates().
 */
#pragma once
// An in-process LarkClient for the adapter and bridge tests: records every
// call, answers with counted card ids, and can fail or hold calls.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/im/lark_client.h"

namespace orbana::im::testing {

// Members that an operation does not use keep their defaults: a create has no card id yet, and a
// send has sequence 0.
struct LarkCall {
  std::string op;  // create, send, streaming, update, text
  std::string card_or_chat;
  std::string content;  // title, card id sent, element text or chat text
  std::int64_t sequence = 0;
  bool enabled = false;
};

class RecordingLark final : public LarkClient {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  Result<std::string> create_streaming_card_entity(const ContextPtr&, std::string_view title,
                                                   std::string_view) override {
    std::unique_lock l(mu);
    calls.push_back({"create", "", std::string(title)});
    if (fail_create) return fail("refused");
    // Counted only past the failure check, so a refused create uses up no number.
    return "card-" + std::to_string(++cards);
  }
  Result<std::string> send_card_entity_message(const ContextPtr&, std::string_view chat_id,
                                               std::string_view card_id) override {
    std::unique_lock l(mu);
    calls.push_back({"send", std::string(chat_id), std::string(card_id)});
    if (fail_send) return fail("no chat");
    // Numbered by all calls recorded so far: a send right after the first create gives "msg-2".
    return "msg-" + std::to_string(calls.size());
  }
  Status send_text_message(const ContextPtr&, std::string_view chat_id, std::string_view text) override {
    std::unique_lock l(mu);
    calls.push_back({"text", std::string(chat_id), std::string(text)});
    return {};
  }
  Status set_card_streaming_mode(const ContextPtr&, std::string_view card_id, bool enabled,
                                 std::int64_t sequence) override {
    std::unique_lock l(mu);
    calls.push_back({"streaming", std::string(card_id), "", sequence, enabled});
    if (fail_streaming) return fail("settings refused");
    return {};
  }
  Status update_streaming_element(const ContextPtr&, std::string_view card_id, std::string_view,
                                  std::string_view content, std::int64_t sequence) override {
    std::unique_lock l(mu);
    calls.push_back({"update", std::string(card_id), std::string(content), sequence});
    ++updates_started;
    changed.notify_all();
    // Waiting gives up the mutex, so other calls can still be recorded and release_updates() can
    // get in.
    changed.wait(l, [&] { return !hold_updates; });
    // A count, not a switch: 2 refuses two updates and lets the third succeed. It is read after
    // the hold, so it can still be set, under the mutex, while an update is held.
    if (fail_updates > 0) {
      --fail_updates;
      return fail("update refused");
    }
    return {};
  }

  std::vector<LarkCall> calls_of(std::string_view op) {
    std::lock_guard l(mu);
    // Copied under the mutex, so the result stays valid while other threads add calls.
    std::vector<LarkCall> out;
    for (const auto& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  void release_updates() {
    std::lock_guard l(mu);
    hold_updates = false;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<LarkCall> calls;
  int cards = 0;
  int updates_started = 0;
  bool fail_create = false;
  bool fail_send = false;
  bool fail_streaming = false;
  int fail_updates = 0;
  bool hold_updates = false;
};

}  // namespace orbana::im::testing
