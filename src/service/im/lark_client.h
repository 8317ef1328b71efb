#pragma once
// The outbound side of the Feishu/Lark bridge. The server never speaks to
// the open platform itself: every operation runs the `lark-cli` tool once,
// as a child process, and reads its exit status and, for the API calls, the
// one JSON object it prints.
//
//   im::LarkCLIClient client(cfg.feishu.lark_cli_path, logger);
//   auto card = client.create_streaming_card_entity(ctx, "Claude", "content");
//   if (!card) return card.error();
//   auto message = client.send_card_entity_message(ctx, chat_id, *card);
//
// Every run: the program is started directly (an argv array, never a
// shell), in a process group of its own, with an empty standard input and
// our environment minus the configuration overrides (variable names with a
// ".", which may carry secrets). A JSON request body is one argument. The
// run is bounded by the client's time limit and by the caller's context:
// when either ends first, the whole group is killed and the operation fails
// with "context deadline exceeded" or "context canceled" as its cause. A
// non-zero exit status fails the operation with "exit status N" (or
// "signal: ...") as its cause. Where a reply is read, the whole standard
// output must be one JSON object: text before or after it fails the
// operation even with exit status 0. A reply's `code` other than 0 is the
// platform's refusal, reported with its `msg`.
//
// Thread safety: the client holds no mutable state; any number of threads
// may call it at once, and each call runs its own child.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"

namespace orbana::im {

// What the streaming card adapter needs from the platform. LarkCLIClient is
// the implementation; tests of the adapter use an in-process one.
class LarkClient {
 public:
  virtual ~LarkClient() = default;

  // The tool can be started: `lark-cli --version` exits with status 0.
  virtual Status check_health(const ContextPtr& ctx) = 0;
  // A streaming card (schema 2.0) titled `title`, holding one empty
  // markdown element `element_id`; gives the card id as received (possibly
  // empty).
  virtual Result<std::string> create_streaming_card_entity(const ContextPtr& ctx, std::string_view title,
                                                           std::string_view element_id) = 0;
  // Sends the card into the chat as an interactive message; gives the
  // message id.
  virtual Result<std::string> send_card_entity_message(const ContextPtr& ctx, std::string_view chat_id,
                                                       std::string_view card_id) = 0;
  // A plain text message; `text` reaches the tool as one argument, unchanged.
  virtual Status send_text_message(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) = 0;
  // Streaming on or off; `sequence` is the caller's growing count per card.
  virtual Status set_card_streaming_mode(const ContextPtr& ctx, std::string_view card_id, bool enabled,
                                         std::int64_t sequence) = 0;
  // Replaces the element's whole markdown text.
  virtual Status update_streaming_element(const ContextPtr& ctx, std::string_view card_id, std::string_view element_id,
                                          std::string_view content, std::int64_t sequence) = 0;
};

// Our environment without the configuration overrides, for every child
// that runs `lark-cli`.
std::vector<std::string> lark_cli_environment();

class LarkCLIClient final : public LarkClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  // `cli_path` is looked up on PATH when it holds no "/". `logger` is
  // required.
  LarkCLIClient(std::string cli_path, std::shared_ptr<log::Logger> logger,
                std::chrono::milliseconds timeout = kDefaultTimeout);

  const std::string& cli_path() const { return cli_path_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  Status check_health(const ContextPtr& ctx) override;
  Result<std::string> create_streaming_card_entity(const ContextPtr& ctx, std::string_view title,
                                                   std::string_view element_id) override;
  Result<std::string> send_card_entity_message(const ContextPtr& ctx, std::string_view chat_id,
                                               std::string_view card_id) override;
  Status send_text_message(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) override;
  Status set_card_streaming_mode(const ContextPtr& ctx, std::string_view card_id, bool enabled,
                                 std::int64_t sequence) override;
  Status update_streaming_element(const ContextPtr& ctx, std::string_view card_id, std::string_view element_id,
                                  std::string_view content, std::int64_t sequence) override;

 private:
  struct Run;
  Run run(const ContextPtr& ctx, std::vector<std::string> args) const;
  log::Logger& logger() const;

  const std::string cli_path_;
  const std::shared_ptr<log::Logger> logger_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace orbana::im
