/*
 * Keeps session records in memory and moves failed ones from active to sealed. The record map owns
 * the data; the chain, active and CLI maps hold only record ids, so they are changed together with
 * it under one mutex. The recorder creates a record and, for a failed run, has the sealer mark it
 * as sealing and a pool task finalize it. Callers get copies of records, so a change reaches the
 * store only through update.
 */
#include "service/a2a/session_chain.h"

#include <algorithm>

#include "base/executor.h"
#include "base/time.h"
#include "base/uuid.h"
#include "log/logger.h"

namespace orbana::a2a {

std::string_view to_text(SessionStatus s) {
  switch (s) {
    case SessionStatus::Active:
      return "active";
    case SessionStatus::Sealing:
      return "sealing";
    case SessionStatus::Sealed:
      return "sealed";
  }
  return "";
}

// Role "cat" and thread "t1" give "cat:t1". Every chain and active index lookup builds its key
// here, so the format can change in this one place.
std::string SessionChainStore::chain_key(std::string_view role_id, std::string_view thread_id) {
  std::string key;
  key.reserve(role_id.size() + 1 + thread_id.size());
  key.append(role_id).append(":").append(thread_id);
  return key;
}

std::optional<SessionRecord> SessionChainStore::create(const CreateSessionInput& in) {
  const std::int64_t now = unix_millis(clock_.now());
  const std::string key = chain_key(in.role_id, in.thread_id);

  std::unique_lock lock(mu_);
  auto& chain = chains_[key];
  SessionRecord r;
  r.id = new_id();
  r.cli_session_id = in.cli_session_id;
  r.thread_id = in.thread_id;
  r.role_id = in.role_id;
  r.user_id = in.user_id;
  // Taken before the id is pushed: the first record gets 0, the second 1. Eviction shrinks the
  // chain, so a number can come up again.
  r.seq = static_cast<std::int64_t>(chain.size());
  r.created_at = now;
  r.updated_at = now;

  chain.push_back(r.id);
  // This replaces the chain's earlier active id. The earlier record keeps its Active status but
  // can now be evicted as stale.
  active_index_[key] = r.id;
  cli_index_[r.cli_session_id] = r.id;
  const std::string id = r.id;
  records_.emplace(id, r);

  // The new record is already counted, so the 1001st triggers this. It can't be the victim itself,
  // being Active and its chain's active record.
  if (records_.size() > kMaxRecords && !evict_one()) {
    // Eviction fails only when each record is the active one of its own chain. The refused record
    // is then alone in its chain, and no earlier active id needs restoring.
    remove_record(id);
    return std::nullopt;
  }
  return r;
}

bool SessionChainStore::evict_one() {
  auto is_chain_active = [this](const SessionRecord& r) {
    auto it = active_index_.find(chain_key(r.role_id, r.thread_id));
    return it != active_index_.end() && it->second == r.id;
  };
  const SessionRecord* victim = nullptr;
  // Three passes, one per preference. Within a pass the first match in hash map order is taken,
  // which says nothing about age.
  for (const auto& [id, r] : records_) {
    if (r.status == SessionStatus::Sealed) {
      victim = &r;
      break;
    }
  }
  if (!victim) {
    for (const auto& [id, r] : records_) {
      // No sealed record exists at this point, so a match here is one in Sealing.
      if (r.status != SessionStatus::Active) {
        victim = &r;
        break;
      }
    }
  }
  if (!victim) {
    for (const auto& [id, r] : records_) {
      if (!is_chain_active(r)) {
        victim = &r;
        break;
      }
    }
  }
  if (!victim) return false;
  // The id is copied because the original lives inside the record about to be erased.
  remove_record(std::string(victim->id));
  return true;
}

// Index entries go only while they still name this record, since a newer one may have taken them
// over: with records A and B in a chain, removing A leaves the active entry at B. A chain left
// empty is dropped with its key.
void SessionChainStore::remove_record(const std::string& id) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  const SessionRecord& r = it->second;
  if (auto c = cli_index_.find(r.cli_session_id); c != cli_index_.end() && c->second == id) cli_index_.erase(c);
  const std::string key = chain_key(r.role_id, r.thread_id);
  if (auto a = active_index_.find(key); a != active_index_.end() && a->second == id) active_index_.erase(a);
  if (auto ch = chains_.find(key); ch != chains_.end()) {
    std::erase(ch->second, id);
    if (ch->second.empty()) chains_.erase(ch);
  }
  // Erased last, because r refers into this entry and supplies the keys used above.
  records_.erase(it);
}

std::optional<SessionRecord> SessionChainStore::get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionRecord> SessionChainStore::update(std::string_view id, const SessionRecordPatch& patch) {
  const std::int64_t now = unix_millis(clock_.now());
  std::unique_lock lock(mu_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  SessionRecord& r = it->second;
  if (patch.cli_session_id) {
    // The old CLI id is the lookup key, so its entry must go before the field is overwritten.
    if (auto c = cli_index_.find(r.cli_session_id); c != cli_index_.end() && c->second == r.id) cli_index_.erase(c);
    r.cli_session_id = *patch.cli_session_id;
    cli_index_[r.cli_session_id] = r.id;
  }
  if (patch.status) {
    r.status = *patch.status;
    // Leaving Active clears the index entry, but setting Active again does not put it back.
    if (r.status != SessionStatus::Active) {
      auto a = active_index_.find(chain_key(r.role_id, r.thread_id));
      if (a != active_index_.end() && a->second == r.id) active_index_.erase(a);
    }
  }
  if (patch.context_health) r.context_health = *patch.context_health;
  if (patch.last_usage) r.last_usage = *patch.last_usage;
  if (patch.message_count) r.message_count = *patch.message_count;
  if (patch.seal_reason) r.seal_reason = *patch.seal_reason;
  if (patch.sealed_at) r.sealed_at = *patch.sealed_at;
  if (patch.compression_count) r.compression_count = *patch.compression_count;
  if (patch.consecutive_restore_failures) r.consecutive_restore_failures = *patch.consecutive_restore_failures;
  r.updated_at = patch.updated_at.value_or(now);
  // The copy is made while the lock is still held.
  return r;
}

std::size_t SessionChainStore::size() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

std::vector<std::string> SessionChainStore::chain(std::string_view role_id, std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  auto it = chains_.find(chain_key(role_id, thread_id));
  return it == chains_.end() ? std::vector<std::string>{} : it->second;
}

std::string SessionChainStore::active_record(std::string_view role_id, std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  auto it = active_index_.find(chain_key(role_id, thread_id));
  return it == active_index_.end() ? std::string() : it->second;
}

SealResult SessionSealer::request_seal(std::string_view record_id, std::string_view reason) {
  auto r = store_.get(record_id);
  if (!r) return {false, SessionStatus::Sealed, {}};
  if (r->status != SessionStatus::Active) return {false, r->status, {}};
  SessionRecordPatch patch;
  patch.status = SessionStatus::Sealing;
  patch.seal_reason = std::string(reason);
  patch.updated_at = unix_millis(clock_.now());
  auto updated = store_.update(record_id, patch);
  // The record can be evicted between get and update; that is answered like an unknown id.
  if (!updated) return {false, SessionStatus::Sealed, {}};
  if (updated->status != SessionStatus::Sealing) return {false, updated->status, {}};
  return {true, SessionStatus::Sealing, updated->id};
}

void SessionSealer::finalize(std::string_view record_id) {
  auto r = store_.get(record_id);
  // A record already sealed stops here, so a repeated call keeps the first sealing time.
  if (!r || r->status != SessionStatus::Sealing) return;
  {
    std::lock_guard lock(pending_mu_);
    // The insert fails while another call is finalizing this record. The lock ends with the block,
    // so it is not held while the store takes its own.
    if (!pending_.insert(r->id).second) return;
  }
  // One clock reading serves both fields, so sealed_at and updated_at are equal.
  const std::int64_t now = unix_millis(clock_.now());
  SessionRecordPatch patch;
  patch.status = SessionStatus::Sealed;
  patch.sealed_at = now;
  patch.updated_at = now;
  store_.update(record_id, patch);
  std::lock_guard lock(pending_mu_);
  pending_.erase(r->id);
}

void SessionRecorderImpl::record_failed_session(std::string_view thread_id, std::string_view config_id,
                                                std::string_view session_id) {
  if (session_id.empty()) return;
  // The config id is stored as the role id, so chains are kept per config and thread; the user id
  // stays empty.
  auto record = store_.create({std::string(session_id), std::string(thread_id), std::string(config_id), {}});
  if (!record) return;
  const SealResult seal = sealer_.request_seal(record->id, kSealReasonError);
  if (seal.accepted) {
    // The task holds its own copy of the id and a reference to the sealer, not to this recorder.
    // The sealer must therefore outlive the task.
    SessionSealer& sealer = sealer_;
    std::string id = record->id;
    auto finish = [&sealer, id] { sealer.finalize(id); };
    // A pool that no longer takes tasks is shutting down; the seal is
    // finished here rather than left half-done.
    if (!pool_.submit(finish)) finish();
  }
  // Acceptance covers only the step to Sealing; the pool may not have finalized the record yet.
  log_.info("Failed session recorded and sealed",
            {log::str("sessionId", session_id), log::str("threadId", thread_id), log::str("catId", config_id),
             log::str("recordId", record->id), log::str("sealAccepted", seal.accepted ? "true" : "false")});
}

void SessionRecorderImpl::record_successful_session(std::string_view thread_id, std::string_view config_id,
                                                    std::string_view session_id) {
  if (session_id.empty()) return;
  auto record = store_.create({std::string(session_id), std::string(thread_id), std::string(config_id), {}});
  if (!record) return;
  log_.info("Successful session recorded", {log::str("sessionId", session_id), log::str("threadId", thread_id),
                                            log::str("catId", config_id), log::str("recordId", record->id)});
}

}  // namespace orbana::a2a
