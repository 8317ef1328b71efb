#include "ws/hub_outbox.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace orbana::ws {

namespace {

// The payload of a streamed text delta, keys in the order its sender
// writes them: invocationId, chunk, chunkType, agentId, agentName.
bool is_text_delta(const events::WSMessage& m) {
  if (m.type != "agent_output_chunk" || !m.payload.is_object() || m.payload.size() != 5) return false;
  static constexpr const char* kKeys[] = {"invocationId", "chunk", "chunkType", "agentId", "agentName"};
  std::size_t i = 0;
  for (const auto& [key, value] : m.payload.items()) {
    if (key != kKeys[i++] || !value.is_string()) return false;
  }
  return m.payload["chunkType"].get_ref<const std::string&>() == "text";
}

bool same_range(std::string_view a, std::size_t a_begin, std::size_t a_end, std::string_view b, std::size_t b_begin,
                std::size_t b_end) {
  return a.substr(a_begin, a_end - a_begin) == b.substr(b_begin, b_end - b_begin);
}

}  // namespace

Outgoing::Outgoing(const events::WSMessage& message) : bytes_(encode(message)) {
  if (!is_text_delta(message)) return;
  // Inside the compact encoding a quote that ends a string is never
  // escaped and one inside a string always is, so each of these marks
  // occurs once, where the envelope's own keys are.
  const std::string_view text = *bytes_;
  constexpr std::string_view kStamp = ",\"timestamp\":";
  constexpr std::string_view kPayload = ",\"payload\":{";
  constexpr std::string_view kChunk = "\",\"chunk\":\"";
  constexpr std::string_view kChunkEnd = "\",\"chunkType\":\"";
  const std::size_t stamp = text.find(kStamp);
  if (stamp == std::string_view::npos) return;
  const std::size_t payload = text.find(kPayload, stamp);
  if (payload == std::string_view::npos) return;
  const std::size_t chunk = text.find(kChunk, payload);
  if (chunk == std::string_view::npos) return;
  const std::size_t chunk_end = text.find(kChunkEnd, chunk + kChunk.size());
  if (chunk_end == std::string_view::npos) return;
  stamp_begin_ = stamp + kStamp.size();
  stamp_end_ = payload;
  chunk_begin_ = chunk + kChunk.size();
  chunk_end_ = chunk_end;
}

Outgoing::Outgoing(const events::EncodedMessage& message) : bytes_(message.bytes) {
  if (!bytes_ || !message.text_delta) return;
  stamp_begin_ = message.text_delta->timestamp.begin;
  stamp_end_ = message.text_delta->timestamp.end;
  chunk_begin_ = message.text_delta->chunk.begin;
  chunk_end_ = message.text_delta->chunk.end;
}

std::string_view Outgoing::escaped_chunk() const {
  if (!mergeable()) return {};
  return std::string_view(*bytes_).substr(chunk_begin_, chunk_end_ - chunk_begin_);
}

bool Outgoing::continued_by(const Outgoing& next) const {
  if (!mergeable() || !next.mergeable()) return false;
  const std::string_view a = *bytes_, b = *next.bytes_;
  return same_range(a, 0, stamp_begin_, b, 0, next.stamp_begin_) &&
         same_range(a, stamp_end_, chunk_begin_, b, next.stamp_end_, next.chunk_begin_) &&
         same_range(a, chunk_end_, a.size(), b, next.chunk_end_, b.size());
}

std::size_t Outbox::largest_whole(const Entry* leaving) const {
  if (whole_costs_.empty()) return 0;
  const auto top = std::prev(whole_costs_.end());
  if (leaving == nullptr || leaving->merged || *top != leaving->cost) return *top;
  return top == whole_costs_.begin() ? 0 : *std::prev(top);
}

void Outbox::forget_whole(std::size_t cost) { whole_costs_.erase(whole_costs_.find(cost)); }

Outbox::Put Outbox::put(const Outgoing& item) {
  std::lock_guard lk(mu_);
  if (closed_) return Put::kClosed;
  Entry* last = entries_.empty() ? nullptr : &entries_.back();
  // Merged into the delta waiting last, only its text is added.
  const bool merge = last != nullptr && last->item.continued_by(item);
  const std::size_t cost = merge ? item.escaped_chunk().size() : item.bytes()->size();
  // The largest envelope waiting whole does not count against the bound,
  // so an empty outbox takes one of any size, and a reply larger than the
  // bound still has room behind it for what follows.
  const std::size_t exempt = merge ? largest_whole(last) : std::max(largest_whole(nullptr), cost);
  if (bytes_ + cost - exempt > limit_) return Put::kOverflow;
  bytes_ += cost;
  if (!merge) {
    entries_.push_back(Entry{item, {}, false, cost});
    whole_costs_.insert(cost);
    return Put::kQueued;
  }
  if (!last->merged) {
    forget_whole(last->cost);
    last->merged_chunk = std::string(last->item.escaped_chunk());
    last->merged = true;
  }
  last->merged_chunk += item.escaped_chunk();
  last->cost += cost;
  return Put::kQueued;
}

std::shared_ptr<const std::string> Outbox::take() {
  std::optional<Entry> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_ || entries_.empty()) return nullptr;
    taken.emplace(std::move(entries_.front()));
    entries_.pop_front();
    bytes_ -= taken->cost;
    if (!taken->merged) forget_whole(taken->cost);
  }
  const Entry& entry = *taken;
  if (!entry.merged) return entry.item.bytes();
  // The first delta's envelope around the text of all of them; escaped
  // text joins as the unescaped text would.
  const std::string_view first = *entry.item.bytes();
  std::string out;
  out.reserve(first.size() - (entry.item.chunk_end_ - entry.item.chunk_begin_) + entry.merged_chunk.size());
  out.append(first.substr(0, entry.item.chunk_begin_));
  out.append(entry.merged_chunk);
  out.append(first.substr(entry.item.chunk_end_));
  return std::make_shared<const std::string>(std::move(out));
}

void Outbox::close() {
  std::deque<Entry> dropped;
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(entries_);
  whole_costs_.clear();
  bytes_ = 0;
}

std::size_t Outbox::waiting_bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace orbana::ws
