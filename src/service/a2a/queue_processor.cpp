/*
 * Moves waiting queue entries into agent starts on the pool, with a set of slot keys keeping two
 * starts of one thread and role apart. A trigger picks an entry, claims its slot, marks it
 * processing and submits execute_entry; a step that fails undoes the ones before it. The task then
 * spawns the agent, removes the entry, announces the outcome and looks for more work, so one
 * trigger can drain a thread's queue step by step. slots_mu_ guards the slot set alone and is not
 * held during queue, registry or spawn calls.
 */
#include "service/a2a/queue_processor.h"

#include "base/executor.h"
#include "base/json.h"
#include "base/time.h"
#include "service/a2a/invocation_registry.h"

namespace orbana::a2a {

// clock_ is bound from the member deps_, not the moved-from parameter, which works because deps_
// is declared first; the clock must not be null.
QueueProcessor::QueueProcessor(QueueProcessorDeps deps)
    : deps_(std::move(deps)), clock_(*deps_.clock) {}

bool QueueProcessor::claim_slot(const std::string& key) {
  std::lock_guard lock(slots_mu_);
  // The insert tests and claims in one step: of two threads after the same key, one gets true and
  // the other false.
  return processing_slots_.insert(key).second;
}

void QueueProcessor::free_slot(const std::string& key) {
  std::lock_guard lock(slots_mu_);
  processing_slots_.erase(key);
}

void QueueProcessor::release_slot(const Uuid& thread_id, std::string_view role_id) {
  free_slot(slot_key(thread_id, role_id));
}

// A false answer can be outdated at once, since the lock is dropped before the registry is asked,
// so callers still have to win claim_slot.
bool QueueProcessor::slot_busy(const Uuid& thread_id, std::string_view role_id, const std::string& key) {
  {
    std::lock_guard lock(slots_mu_);
    if (processing_slots_.contains(key)) return true;
  }
  return deps_.registry && deps_.registry->has_active_slot(thread_id, role_id);
}

void QueueProcessor::run_in_background(const EntryPtr& entry, const std::string& key) {
  // The task keeps its own copy of the entry pointer and runs with the background context, not the
  // trigger's; it also uses this, so the processor must outlive it.
  const bool queued = deps_.pool->submit([this, entry] { execute_entry(background(), entry); });
  if (queued) return;
  // Shutting down: the entry goes back to waiting instead of staying
  // "processing" with its slot held for ever.
  deps_.queue->rollback_processing(entry->thread_id.to_string(), entry->id.to_string());
  free_slot(key);
}

Status QueueProcessor::try_auto_execute(const ContextPtr&, const Uuid& thread_id) {
  if (!deps_.queue) return {};
  const std::string thread = thread_id.to_string();
  for (const EntryPtr& e : deps_.queue->list_auto_execute(thread)) {
    const std::string_view role_id = e->first_target();
    const std::string key = slot_key(thread_id, role_id);
    // For waiting entries A1, B1, A2 this starts A1 and B1; A2 is passed over while A1 holds the
    // slot, and other roles still get their turn.
    if (slot_busy(thread_id, role_id, key)) continue;
    if (!claim_slot(key)) continue;
    if (!deps_.queue->mark_processing_by_id(thread, e->id.to_string())) {
      free_slot(key);
      continue;
    }
    run_in_background(e, key);
  }
  return {};
}

Status QueueProcessor::try_execute_next_across_users(const ContextPtr&, const Uuid& thread_id) {
  if (!deps_.queue) return {};
  const std::string thread = thread_id.to_string();
  EntryPtr oldest = deps_.queue->peek_oldest_across_users(thread);
  if (!oldest) return {};
  const std::string_view role_id = oldest->first_target();
  const std::string key = slot_key(thread_id, role_id);
  if (slot_busy(thread_id, role_id, key)) return {};
  if (!claim_slot(key)) return {};
  EntryPtr marked = deps_.queue->mark_processing(thread_id, oldest->user_id);
  // mark_processing goes by user, not by entry, so it may have taken another entry than the one
  // the slot was claimed for; that one goes back to waiting.
  if (marked && marked->id == oldest->id) {
    run_in_background(marked, key);
    return {};
  }
  free_slot(key);
  if (marked) deps_.queue->rollback_processing(thread, marked->id.to_string());
  return {};
}

void QueueProcessor::start_next_for_role(const Uuid& thread_id, std::string_view role_id) {
  if (!deps_.queue) return;
  const std::string thread = thread_id.to_string();
  for (const EntryPtr& e : deps_.queue->list_auto_execute(thread)) {
    if (e->first_target() != role_id) continue;
    const std::string key = slot_key(thread_id, role_id);
    // A role has one slot per thread, so with it taken no later entry of the role could start
    // either.
    if (slot_busy(thread_id, role_id, key) || !claim_slot(key)) return;
    if (!deps_.queue->mark_processing_by_id(thread, e->id.to_string())) {
      free_slot(key);
      return;
    }
    run_in_background(e, key);
    return;
  }
}

void QueueProcessor::announce_completed(const Uuid& thread_id, events::QueueUpdated::Outcome status) {
  if (deps_.events == nullptr) return;
  deps_.events->queue_updated(events::QueueUpdated{
      .thread_id = thread_id,
      .timestamp_ms = unix_millis(clock_.now()),
      .action = events::QueueUpdated::Action::Completed,
      .status = status,
  });
}

void QueueProcessor::execute_entry(const ContextPtr& ctx, const EntryPtr& entry) {
  if (!entry) return;
  // The entry is "processing": its content no longer changes.
  const std::string role_id(entry->first_target());
  const bool started = deps_.spawn_agent && deps_.spawn_agent(ctx, entry->thread_id, role_id, entry->content);
  using Outcome = events::QueueUpdated::Outcome;
  const Outcome status = started ? Outcome::Succeeded : Outcome::Failed;

  if (deps_.message_updater && entry->message_id) {
    ignore_error(deps_.message_updater(ctx, entry->message_id->to_string(), unix_millis(clock_.now())),
                 "the run has its outcome; a missed stamp changes nothing about it");
  }
  // Removed after a failed start too, so it is not tried again.
  if (deps_.queue) deps_.queue->remove_processed_across_users(entry->thread_id.to_string(), entry->id.to_string());

  announce_completed(entry->thread_id, status);

  if (started) {
    // The slot is still held here, so this search passes over further entries of the same role.
    ignore_error(on_invocation_complete(ctx, entry->thread_id, role_id, status), "what cannot start now stays queued");
  }

  if (!entry->target_agents.empty()) {
    release_slot(entry->thread_id, role_id);
    // Entries of this role skipped while the slot was held would otherwise
    // wait for a trigger that may never come.
    start_next_for_role(entry->thread_id, role_id);
  }
}

Status QueueProcessor::on_invocation_complete(const ContextPtr& ctx, const Uuid& thread_id, std::string_view,
                                              events::QueueUpdated::Outcome) {
  if (!deps_.queue || !deps_.queue->has_queued_for_thread(thread_id.to_string())) return {};
  if (auto st = try_execute_next_across_users(ctx, thread_id); !st) return st;
  return try_auto_execute(ctx, thread_id);
}

}  // namespace orbana::a2a
