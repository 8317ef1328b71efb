#pragma once
// A small least-recently-used cache of prepared statements, keyed by their
// SQL text, for one connection. Not thread-safe: the connection's holder
// owns it.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orbana::db {

template <class Handle, class Finalize>
class StatementCache {
 public:
  StatementCache(std::size_t capacity, Finalize finalize) : capacity_(capacity), finalize_(std::move(finalize)) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The cached statement for `sql`, marked most recently used; nullptr when absent.
  Handle find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  // Takes ownership of `h`; evicts the least recently used beyond capacity.
  void put(std::string_view sql, Handle h) {
    if (capacity_ == 0) {
      finalize_(h);
      return;
    }
    entries_.emplace_front(std::string(sql), h);
    index_.emplace(entries_.front().first, entries_.begin());
    while (entries_.size() > capacity_) {
      auto& last = entries_.back();
      index_.erase(last.first);
      finalize_(last.second);
      entries_.pop_back();
    }
  }

  // Drops one statement (after it failed in a way that may have spoiled it).
  void erase(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto entry = it->second;
    index_.erase(it);
    finalize_(entry->second);
    entries_.erase(entry);
  }

  void clear() {
    index_.clear();
    for (auto& e : entries_) finalize_(e.second);
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  // The keys are views of the strings held by the list nodes, which never move.
  std::size_t capacity_;
  Finalize finalize_;
  std::list<std::pair<std::string, Handle>> entries_;
  std::unordered_map<std::string_view, typename std::list<std::pair<std::string, Handle>>::iterator> index_;
};

}  // namespace orbana::db
