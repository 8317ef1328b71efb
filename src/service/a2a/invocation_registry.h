#pragma once
// The agent invocations that may call back into the server. Each record
// pairs an invocation with the callback token its agent process presents;
// a token proves exactly one invocation. The registry also knows each
// thread's newest invocation and each role's newest invocation per thread.
//
// Records are added only by `add`, which the server never calls: its
// registry stays empty and refuses every callback.

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/uuid.h"

namespace orbana::a2a {

struct InvocationRecord {
  Uuid id;
  Uuid thread_id;
  std::string role_id;  // the agent role configuration id text
  std::string user_id;
  std::string callback_token;  // secret: never logged
  std::optional<Uuid> parent_invocation_id;
  Clock::WallTime created_at{};
  std::string status;  // "running" while the invocation runs
};

// The thread id text, ":" and the role id.
std::string slot_key(const Uuid& thread_id, std::string_view role_id);

class InvocationRegistry {
 public:
  explicit InvocationRegistry(const Clock& clock = Clock::system()) : clock_(clock) {}

  InvocationRegistry(const InvocationRegistry&) = delete;
  InvocationRegistry& operator=(const InvocationRegistry&) = delete;

  // Registers a running invocation under a fresh 256-bit callback token and
  // makes it the newest of its thread and of its role in the thread.
  // Registering an id again replaces its record and retires its old token.
  // Returns the token, to be handed to the agent process only.
  std::string add(const Uuid& id, const Uuid& thread_id, std::string role_id, std::string user_id,
                  std::optional<Uuid> parent_invocation_id = std::nullopt);

  // The invocation's record when the token is the one issued for exactly
  // this invocation; nullopt otherwise (unknown token, another
  // invocation's token, retired token).
  std::optional<InvocationRecord> verify(const Uuid& invocation_id, std::string_view callback_token) const;
  // Whether the invocation is known and no newer one of its thread exists.
  bool is_latest(const Uuid& invocation_id) const;
  // Whether the role's newest invocation in the thread is known and running.
  bool has_active_slot(const Uuid& thread_id, std::string_view role_id) const;

  // The run ended: its status changes and its token stops working.
  void complete(const Uuid& invocation_id);
  void cancel(const Uuid& invocation_id);
  // Forgets invocations registered longer than `max_age` ago, with their
  // tokens and the newest-invocation entries that name them.
  void cleanup(std::chrono::nanoseconds max_age);

 private:
  void finish(const Uuid& invocation_id, std::string_view status);
  // Caller holds the write lock.
  void retire_token(const InvocationRecord& r);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, InvocationRecord> records_;
  std::unordered_map<Uuid, Uuid> thread_latest_;           // thread -> newest invocation
  std::unordered_map<std::string, Uuid> role_latest_;      // slot key -> newest invocation of that role
  std::unordered_map<std::string, Uuid> token_records_;    // token digest -> invocation
};

}  // namespace orbana::a2a
