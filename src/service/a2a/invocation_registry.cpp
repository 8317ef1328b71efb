/*
 * Four maps are kept in step under one reader-writer lock: the records by invocation id, and three
 * indexes (thread, role slot, token digest) that hold only ids leading back to a record. Adding a
 * run fills all four, and finishing it changes the record's status and drops its digest but leaves
 * the record for the age-based clean-up. Lookups go through an index to the record, and an id
 * without a record is answered with a refusal.
 */
#include "service/a2a/invocation_registry.h"

#include <mutex>
#include <vector>

#include "service/a2a/secret_token.h"

namespace orbana::a2a {

std::string slot_key(const Uuid& thread_id, std::string_view role_id) {
  // write fills these 36 characters in place, so the role id starts at offset 37 in every key and
  // two different pairs cannot give the same text.
  std::string key(36, '\0');
  thread_id.write(key.data());
  key.push_back(':');
  key.append(role_id);
  return key;
}

std::string InvocationRegistry::add(const Uuid& id, const Uuid& thread_id, std::string role_id, std::string user_id,
                                    std::optional<Uuid> parent_invocation_id) {
  InvocationRecord r{id,
                     thread_id,
                     std::move(role_id),
                     std::move(user_id),
                     new_secret_token(),
                     parent_invocation_id,
                     clock_.now(),
                     "running"};
  // Token, digest and slot key are taken before r is moved into the map; hashing here also keeps
  // that work outside the lock.
  std::string token = r.callback_token;
  std::string digest = secret_digest(token);
  std::string key = slot_key(thread_id, r.role_id);

  std::unique_lock lock(mu_);
  // Must come before the record is replaced, since the old digest is computed from the old
  // record's token; afterwards its entry could no longer be found.
  if (auto old = records_.find(id); old != records_.end()) retire_token(old->second);
  records_.insert_or_assign(id, std::move(r));
  thread_latest_.insert_or_assign(thread_id, id);
  role_latest_.insert_or_assign(std::move(key), id);
  token_records_.insert_or_assign(std::move(digest), id);
  return token;
}

std::optional<InvocationRecord> InvocationRegistry::verify(const Uuid& invocation_id,
                                                           std::string_view callback_token) const {
  const std::string digest = secret_digest(callback_token);
  std::shared_lock lock(mu_);
  auto t = token_records_.find(digest);
  if (t == token_records_.end() || t->second != invocation_id) return std::nullopt;
  auto r = records_.find(invocation_id);
  if (r == records_.end()) return std::nullopt;
  // The digest matched; the full comparison guards against a collision.
  if (!secrets_equal(r->second.callback_token, callback_token)) return std::nullopt;
  return r->second;
}

bool InvocationRegistry::is_latest(const Uuid& invocation_id) const {
  std::shared_lock lock(mu_);
  auto r = records_.find(invocation_id);
  if (r == records_.end()) return false;
  auto latest = thread_latest_.find(r->second.thread_id);
  return latest == thread_latest_.end() || latest->second == invocation_id;
}

bool InvocationRegistry::has_active_slot(const Uuid& thread_id, std::string_view role_id) const {
  const std::string key = slot_key(thread_id, role_id);
  std::shared_lock lock(mu_);
  auto latest = role_latest_.find(key);
  if (latest == role_latest_.end()) return false;
  auto r = records_.find(latest->second);
  // A finished record stays until clean-up, so finding one is not enough and the status decides.
  return r != records_.end() && r->second.status == "running";
}

void InvocationRegistry::complete(const Uuid& invocation_id) { finish(invocation_id, "completed"); }

void InvocationRegistry::cancel(const Uuid& invocation_id) { finish(invocation_id, "cancelled"); }

// An unknown id is ignored. Finishing twice overwrites the status, while the second token removal
// finds nothing.
void InvocationRegistry::finish(const Uuid& invocation_id, std::string_view status) {
  std::unique_lock lock(mu_);
  auto r = records_.find(invocation_id);
  if (r == records_.end()) return;
  r->second.status = status;
  retire_token(r->second);
}

void InvocationRegistry::retire_token(const InvocationRecord& r) {
  auto t = token_records_.find(secret_digest(r.callback_token));
  // The id check leaves the entry alone if the digest has since been filed for another invocation.
  if (t != token_records_.end() && t->second == r.id) token_records_.erase(t);
}

void InvocationRegistry::cleanup(std::chrono::nanoseconds max_age) {
  const auto cutoff = clock_.now() - std::chrono::duration_cast<Clock::WallTime::duration>(max_age);
  std::unique_lock lock(mu_);
  // Ids are collected first because erasing inside the range-for would invalidate its iterator.
  std::vector<Uuid> gone;
  for (const auto& [id, r] : records_) {
    // Age alone counts, so running records go too. With a max_age of 5 minutes at 10:10, a record
    // from 10:05 exactly stays and an older one goes.
    if (r.created_at < cutoff) gone.push_back(id);
  }
  for (const Uuid& id : gone) {
    auto r = records_.find(id);
    retire_token(r->second);
    if (auto t = thread_latest_.find(r->second.thread_id); t != thread_latest_.end() && t->second == id) {
      thread_latest_.erase(t);
    }
    if (auto c = role_latest_.find(slot_key(r->second.thread_id, r->second.role_id));
        c != role_latest_.end() && c->second == id) {
      role_latest_.erase(c);
    }
    // Last, because the steps above still read the record through r.
    records_.erase(r);
  }
}

}  // namespace orbana::a2a
