#pragma once
// The table of the installer's 37 commands and the dispatcher that runs
// them for the page.
//
// The shell hands every call whose name does not begin with "plugin:" to
// dispatch(). A name matches only byte for byte; dispatch() returns false
// for any other name, having sent nothing. For a known name it returns true
// at once and the call's Reply is answered exactly once:
//   - sync commands run one at a time, in arrival order, on one serial
//     worker (never the GTK thread, so a slow probe does not freeze the
//     window);
//   - async commands run as tasks on a small pool, any number at a time;
//   - async, blocking commands run their body on a separate blocking pool
//     and their task waits for it.
// Arguments are read inside the task with strict types (see Args); an
// argument failure, a failing body and a body that throws all become one
// failure reply with a text.
//
//   Dispatcher d(host, state);
//   bool known = d.dispatch({"get_disk_space", Json{{"path", "/"}},
//                            Reply([](bool ok, Json v) { ... })});

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "base/executor.h"
#include "base/json.h"
#include "commands/commands.h"
#include "services/host.h"
#include "services/records.h"

namespace orbana::installer::shell {

// What the page passed: normally a JSON value, or raw bytes, which no
// installer command accepts.
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<Json, RawBytes>;

// The one answer of a call. Move-only; the first ok()/fail() sends, later
// ones are ignored, and a Reply destroyed unanswered sends a failure, so a
// task that ends (or is dropped) without answering never leaves the page
// waiting.
class Reply {
 public:
  using Send = std::function<void(bool ok, Json value)>;

  explicit Reply(Send send) : send_(std::move(send)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(Json value);
  void fail(std::string text);
  void send(const commands::CommandResult& result);
  bool sent() const { return !send_; }
  // Drops the call without answering it.
  void release() { send_ = nullptr; }

 private:
  Send send_;
};

struct Call {
  std::string name;
  Payload payload;
  Reply reply;
};

enum class Kind { Sync, Async, AsyncBlocking };
std::string_view kind_name(Kind k);  // "sync", "async", "async-blocking"

// Takes a command's JSON arguments from its payload. The first failure is
// kept and every later read fails too, so a body can read all its
// parameters in table order and check once.
class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  std::optional<std::string> text(std::string_view key);
  std::optional<std::optional<std::string>> opt_text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::optional<std::uint16_t>> opt_port(std::string_view key);
  std::optional<std::optional<DatabaseConfigInput>> opt_database(std::string_view key);
  std::optional<InstallConfig> install_config(std::string_view key);

  bool failed() const { return error_.has_value(); }
  // The failure text, naming the key, the command and the reason.
  const std::string& error() const { return *error_; }

 private:
  // The member, nullptr when absent (or null for an optional one), or
  // nullopt after a failure.
  std::optional<const Json*> member(std::string_view key, bool required);
  void fail(std::string_view key, std::string_view reason);

  std::string_view command_;
  const Payload& payload_;
  std::optional<std::string> error_;
};

class Dispatcher {
 public:
  struct Options {
    std::size_t async_threads = 4;
    std::size_t blocking_threads = 2;
  };

  // `host` and `state` outlive the dispatcher.
  Dispatcher(Host& host, AppState& state, Options options);
  Dispatcher(Host& host, AppState& state) : Dispatcher(host, state, Options{}) {}
  // Runs every queued call to its end, then joins the workers.
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the name is one of the table's: the reply has been sent or a
  // task that sends it is queued. False otherwise, with nothing sent (the
  // call's Reply is released without answering: the caller refuses it).
  bool dispatch(Call call);

  // Waits until no command is queued or running (tests, shutdown).
  void wait_idle();

  struct Entry {
    std::string_view name;
    Kind kind;
    std::vector<std::string_view> args;  // JSON argument keys, in order
  };
  static const std::vector<Entry>& table();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shell's refusal of a name the dispatcher does not know.
std::string command_not_found(std::string_view name);

// probe_dependency for "node", "git", "claude" and "opencode", in order.
Json check_all_dependencies();

}  // namespace orbana::installer::shell
