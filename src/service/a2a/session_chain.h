#pragma once
// The CLI session chain: every agent run that reports a CLI session id
// leaves a record, chained per agent role and thread
// in the order the runs ended. A failed run's record is sealed at once
// ("active" -> "sealing" -> "sealed", reason "error"). The store is in
// memory, holds at most kMaxRecords records and makes room by evicting
// sealed records first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "log/logger.h"
#include "service/agent/collaborators.h"

namespace orbana {
class TaskPool;
}

namespace orbana::a2a {

enum class SessionStatus { Active, Sealing, Sealed };
// "active", "sealing", "sealed".
std::string_view to_text(SessionStatus s);

inline constexpr std::string_view kSealReasonError = "error";

struct SessionRecord {
  std::string id;  // a random UUID text
  std::string cli_session_id;
  std::string thread_id;
  std::string role_id;
  std::string user_id;
  std::int64_t seq = 0;  // records the chain held before this one
  SessionStatus status = SessionStatus::Active;
  std::string context_health;
  std::optional<std::int64_t> last_usage;
  std::int64_t message_count = 0;
  std::string seal_reason;
  std::optional<std::int64_t> sealed_at;  // Unix milliseconds
  std::int64_t compression_count = 0;
  std::int64_t consecutive_restore_failures = 0;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;  // Unix milliseconds
};

struct CreateSessionInput {
  std::string cli_session_id;
  std::string thread_id;
  std::string role_id;
  std::string user_id;
};

// Absent fields leave the record's value as it is.
struct SessionRecordPatch {
  std::optional<std::string> cli_session_id;
  std::optional<SessionStatus> status;
  std::optional<std::string> context_health;
  std::optional<std::int64_t> last_usage;
  std::optional<std::int64_t> message_count;
  std::optional<std::string> seal_reason;
  std::optional<std::int64_t> sealed_at;
  std::optional<std::int64_t> compression_count;
  std::optional<std::int64_t> consecutive_restore_failures;
  std::optional<std::int64_t> updated_at;  // absent: now
};

class SessionChainStore {
 public:
  static constexpr std::size_t kMaxRecords = 1000;

  explicit SessionChainStore(const Clock& clock = Clock::system()) : clock_(clock) {}

  SessionChainStore(const SessionChainStore&) = delete;
  SessionChainStore& operator=(const SessionChainStore&) = delete;

  // A new "active" record, the newest and active one of its chain. When
  // the store is then over its cap one record is evicted: a sealed one,
  // else one not "active", else one that is not its chain's active record;
  // with none of those the new record is dropped again and nullopt comes
  // back.
  std::optional<SessionRecord> create(const CreateSessionInput& in);
  std::optional<SessionRecord> get(std::string_view id) const;
  // The record after the patch; nullopt for an unknown id. A status other
  // than "active" takes the record out of its chain's active index.
  std::optional<SessionRecord> update(std::string_view id, const SessionRecordPatch& patch);

  std::size_t size() const;
  // The chain's record ids, oldest first.
  std::vector<std::string> chain(std::string_view role_id, std::string_view thread_id) const;
  // The chain's active record id, "" when it has none.
  std::string active_record(std::string_view role_id, std::string_view thread_id) const;

 private:
  static std::string chain_key(std::string_view role_id, std::string_view thread_id);
  // Caller holds the write lock.
  bool evict_one();
  void remove_record(const std::string& id);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SessionRecord> records_;
  std::unordered_map<std::string, std::vector<std::string>> chains_;  // chain key -> ids, oldest first
  std::unordered_map<std::string, std::string> active_index_;         // chain key -> active record id
  std::unordered_map<std::string, std::string> cli_index_;            // CLI session id -> record id
};

struct SealResult {
  bool accepted = false;
  SessionStatus status = SessionStatus::Sealed;
  std::string session_id;  // the record id when accepted
};

class SessionSealer {
 public:
  explicit SessionSealer(SessionChainStore& store, const Clock& clock = Clock::system()) : store_(store), clock_(clock) {}

  SessionSealer(const SessionSealer&) = delete;
  SessionSealer& operator=(const SessionSealer&) = delete;

  // "active" -> "sealing" with the reason. Any other status, or an unknown
  // record (answered as "sealed"), is not accepted and changes nothing.
  SealResult request_seal(std::string_view record_id, std::string_view reason);
  // "sealing" -> "sealed" with its sealing time; anything else, or a
  // finalization of the same record already under way, does nothing.
  void finalize(std::string_view record_id);

 private:
  SessionChainStore& store_;
  const Clock& clock_;
  std::mutex pending_mu_;
  std::unordered_set<std::string> pending_;  // records being finalized
};

// The engine's session recorder: records runs in `store` and logs each
// record on `logger`. A failed run's seal is finished on `pool`.
class SessionRecorderImpl final : public agent::SessionRecorder {
 public:
  SessionRecorderImpl(TaskPool& pool, SessionChainStore& store, SessionSealer& sealer, log::Logger& logger)
      : pool_(pool), store_(store), sealer_(sealer), log_(logger) {}

  void record_failed_session(std::string_view thread_id, std::string_view config_id,
                             std::string_view session_id) override;
  void record_successful_session(std::string_view thread_id, std::string_view config_id,
                                 std::string_view session_id) override;

 private:
  TaskPool& pool_;
  SessionChainStore& store_;
  SessionSealer& sealer_;
  log::Logger& log_;
};

}  // namespace orbana::a2a
