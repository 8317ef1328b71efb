/*
 * Keeps waiting agent runs in per-user lists under each thread and moves them between waiting,
 * processing and gone. An entry comes in through enqueue, is marked processing in place, and then
 * either returns to waiting by a rollback or is removed. Marking does not take it out of its list,
 * so it still shows in listings and in the agent count until removal. Methods that change
 * something take the lock exclusively and the read-only ones share it, while the private find
 * helpers rely on their caller's lock.
 */
#include "service/a2a/invocation_queue.h"

#include <algorithm>
#include <mutex>

namespace orbana::a2a {
namespace {

// Thread and user need no check, because both entries belong to the same sub-queue. Target lists
// compare element by element, so {a, b} and {b, a} are different requests.
bool waits_for_same_thing(const QueueEntry& tail, const QueueEntry& e) {
  return tail.status == EntryStatus::Queued && tail.source == e.source && tail.intent == e.intent &&
         tail.target_agents == e.target_agents;
}

// The id is written as exactly 36 characters into a stack buffer and viewed with an explicit
// length, so no terminator is needed and no string is allocated for each entry compared.
bool has_id(const QueueEntry& e, std::string_view id_text) {
  char text[36];
  e.id.write(text);
  return id_text == std::string_view(text, sizeof text);
}

}  // namespace

const InvocationQueue::ThreadQueues* InvocationQueue::find_thread(std::string_view thread_id) const {
  // find, unlike operator[], adds no empty thread for an unknown id.
  auto it = threads_.find(std::string(thread_id));
  return it == threads_.end() ? nullptr : &it->second;
}

InvocationQueue::ThreadQueues* InvocationQueue::find_thread(std::string_view thread_id) {
  auto it = threads_.find(std::string(thread_id));
  return it == threads_.end() ? nullptr : &it->second;
}

// The plain pointer is for use under the caller's lock only: once that is released, another thread
// may remove the entry.
QueueEntry* InvocationQueue::find_entry(std::string_view thread_id, std::string_view entry_id, EntryStatus status) {
  auto* thread = find_thread(thread_id);
  if (!thread) return nullptr;
  for (auto& [user, queue] : *thread) {
    for (auto& e : queue) {
      if (has_id(*e, entry_id) && e->status == status) return e.get();
    }
  }
  return nullptr;
}

EnqueueResult InvocationQueue::enqueue(QueueEntry entry) {
  // Filled in before the lock is taken, to keep the locked part short. A merge discards both
  // values along with the rest of the new entry, except its content and message id.
  if (entry.id.is_nil()) entry.id = Uuid::random();
  if (entry.created_at == Clock::WallTime{}) entry.created_at = clock_.now();
  entry.status = EntryStatus::Queued;

  std::unique_lock lock(mu_);
  // operator[] creates the thread and sub-queue on first use. A new sub-queue has nothing waiting,
  // so its first entry is never refused.
  SubQueue& queue = threads_[entry.thread_id.to_string()][entry.user_id];
  // Merging is tried before the limit is checked, so a sub-queue with five waiting entries still
  // accepts a repeat of its tail.
  if (!queue.empty()) {
    QueueEntry& tail = *queue.back();
    if (waits_for_same_thing(tail, entry)) {
      tail.content.append("\n").append(entry.content);
      if (entry.message_id) tail.merged_msg_ids.push_back(*entry.message_id);
      return {EnqueueOutcome::Merged, queue.back(), queue.size()};
    }
  }
  const auto waiting = std::count_if(queue.begin(), queue.end(),
                                     [](const EntryPtr& e) { return e->status == EntryStatus::Queued; });
  // Entries being processed take no place: of five entries with one processing, four wait, so a
  // sixth is accepted and gets position 6.
  if (static_cast<std::size_t>(waiting) >= kMaxQueueDepth) return {EnqueueOutcome::Full, nullptr, 0};
  queue.push_back(std::make_shared<QueueEntry>(std::move(entry)));
  return {EnqueueOutcome::Enqueued, queue.back(), queue.size()};
}

EntryPtr InvocationQueue::mark_processing(const Uuid& thread_id, std::string_view user_id) {
  std::unique_lock lock(mu_);
  auto* thread = find_thread(thread_id.to_string());
  if (!thread) return nullptr;
  auto it = thread->find(std::string(user_id));
  if (it == thread->end()) return nullptr;
  for (auto& e : it->second) {
    if (e->status == EntryStatus::Queued) {
      e->status = EntryStatus::Processing;
      // The caller shares this entry with the sub-queue, which keeps it until it is removed by id.
      return e;
    }
  }
  return nullptr;
}

std::vector<QueueEntry> InvocationQueue::list(const Uuid& thread_id, std::string_view user_id) const {
  std::shared_lock lock(mu_);
  std::vector<QueueEntry> out;
  const auto* thread = find_thread(thread_id.to_string());
  if (!thread) return out;
  auto it = thread->find(std::string(user_id));
  if (it == thread->end()) return out;
  out.reserve(it->second.size());
  // Copied by value under the lock, so later merges and status changes do not reach the caller's
  // list.
  for (const auto& e : it->second) out.push_back(*e);
  return out;
}

bool InvocationQueue::has_queued_agent(std::string_view thread_id, std::string_view role_id) const {
  std::shared_lock lock(mu_);
  const auto* thread = find_thread(thread_id);
  if (!thread) return false;
  for (const auto& [user, queue] : *thread) {
    for (const auto& e : queue) {
      if (e->status != EntryStatus::Queued) continue;
      if (std::find(e->target_agents.begin(), e->target_agents.end(), role_id) != e->target_agents.end()) return true;
    }
  }
  return false;
}

// Processing entries count as well, so a run being started still uses up part of the thread's
// depth until its entry is removed.
std::size_t InvocationQueue::count_agent_entries_for_thread(std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  const auto* thread = find_thread(thread_id);
  if (!thread) return 0;
  std::size_t n = 0;
  for (const auto& [user, queue] : *thread) {
    n += static_cast<std::size_t>(
        std::count_if(queue.begin(), queue.end(), [](const EntryPtr& e) { return e->source == "agent"; }));
  }
  return n;
}

EntryPtr InvocationQueue::peek_oldest_across_users(std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  const auto* thread = find_thread(thread_id);
  if (!thread) return nullptr;
  EntryPtr oldest;
  for (const auto& [user, queue] : *thread) {
    for (const auto& e : queue) {
      // The strict comparison keeps the first entry met on equal times. Users come in hash map
      // order, so which of two users wins such a tie is not fixed.
      if (e->status == EntryStatus::Queued && (!oldest || e->created_at < oldest->created_at)) oldest = e;
    }
  }
  return oldest;
}

std::vector<std::string> InvocationQueue::list_users_for_thread(std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const auto* thread = find_thread(thread_id);
  if (!thread) return out;
  for (const auto& [user, queue] : *thread) {
    // A user whose entries are all processing is still listed, since only an empty list leaves a
    // user out.
    if (!user.empty() && !queue.empty()) out.push_back(user);
  }
  return out;
}

bool InvocationQueue::has_queued_for_thread(std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  const auto* thread = find_thread(thread_id);
  if (!thread) return false;
  for (const auto& [user, queue] : *thread) {
    for (const auto& e : queue) {
      if (e->status == EntryStatus::Queued) return true;
    }
  }
  return false;
}

bool InvocationQueue::mark_processing_by_id(std::string_view thread_id, std::string_view entry_id) {
  std::unique_lock lock(mu_);
  QueueEntry* e = find_entry(thread_id, entry_id, EntryStatus::Queued);
  if (!e) return false;
  e->status = EntryStatus::Processing;
  return true;
}

bool InvocationQueue::rollback_processing(std::string_view thread_id, std::string_view entry_id) {
  std::unique_lock lock(mu_);
  QueueEntry* e = find_entry(thread_id, entry_id, EntryStatus::Processing);
  if (!e) return false;
  // The entry never left its place, so it waits again ahead of those queued after it. If it is the
  // tail, it can take merges again.
  e->status = EntryStatus::Queued;
  return true;
}

EntryPtr InvocationQueue::remove_processed_across_users(std::string_view thread_id, std::string_view entry_id) {
  std::unique_lock lock(mu_);
  auto* thread = find_thread(thread_id);
  if (!thread) return nullptr;
  for (auto& [user, queue] : *thread) {
    auto it = std::find_if(queue.begin(), queue.end(), [&](const EntryPtr& e) {
      return e->status == EntryStatus::Processing && has_id(*e, entry_id);
    });
    if (it != queue.end()) {
      // The pointer is taken out before erase destroys its slot. Erasing inside the loop is fine
      // because the function returns before the iteration goes on.
      EntryPtr removed = std::move(*it);
      queue.erase(it);
      return removed;
    }
  }
  return nullptr;
}

// The result is a snapshot: an entry may have stopped waiting by the time the caller acts on it,
// which mark_processing_by_id reports by returning false.
std::vector<EntryPtr> InvocationQueue::list_auto_execute(std::string_view thread_id) const {
  std::vector<EntryPtr> out;
  {
    // The shared lock covers only the collecting, where status is read; it is released before the
    // sort.
    std::shared_lock lock(mu_);
    const auto* thread = find_thread(thread_id);
    if (!thread) return out;
    for (const auto& [user, queue] : *thread) {
      for (const auto& e : queue) {
        if (e->status == EntryStatus::Queued && e->auto_execute) out.push_back(e);
      }
    }
  }
  // Creation times never change, so the order needs no lock.
  std::stable_sort(out.begin(), out.end(),
                   [](const EntryPtr& a, const EntryPtr& b) { return a->created_at < b->created_at; });
  return out;
}

}  // namespace orbana::a2a
