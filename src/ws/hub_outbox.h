#pragma once
// What waits to be written to one browser, bounded by bytes, and how a
// browser that falls behind catches up: while envelopes wait, a text delta
// of an agent run is merged into the text delta waiting just before it when
// both continue the same text block of the same run, so the browser gets
// the same text, in the same order, in fewer and larger envelopes. Every
// other envelope waits and leaves exactly as it was broadcast.
//
// Thread safety: every method may be called from any thread; the hub puts,
// the connection's writer takes (through its source, see
// http::WsConnection::set_source).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "events/message.h"

namespace orbana::ws {

// One encoded envelope on its way to the clients of a thread, with where
// its text sits when it is a text delta that may be merged.
class Outgoing {
 public:
  // Encodes the envelope once for every receiving client.
  explicit Outgoing(const events::WSMessage& message);
  // Takes an envelope its sender encoded, trusting its text delta marks.
  explicit Outgoing(const events::EncodedMessage& message);

  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }
  bool mergeable() const { return chunk_end_ > 0; }
  // The text delta's chunk as it stands in the bytes (JSON-escaped, without
  // its quotes); empty for other envelopes.
  std::string_view escaped_chunk() const;
  // True when `next` continues this delta's text block: both text deltas
  // of the same run, agent and thread, alike in every byte but their
  // timestamp and their text.
  bool continued_by(const Outgoing& next) const;

 private:
  std::shared_ptr<const std::string> bytes_;
  // Offsets into bytes_ of the timestamp digits and of the chunk text; all
  // zero when the envelope is not a mergeable text delta.
  std::size_t stamp_begin_ = 0, stamp_end_ = 0, chunk_begin_ = 0, chunk_end_ = 0;

  friend class Outbox;
};

class Outbox {
 public:
  enum class Put {
    kQueued,    // waits to be taken, on its own or merged
    kOverflow,  // would pass the byte bound behind others waiting: not queued
    kClosed,    // the outbox no longer takes anything
  };

  // `limit`: bytes that may wait besides the largest envelope waiting as
  // it was broadcast (a merged delta counts its text once, and always
  // counts). That one envelope may be of any size: a run's closing reply
  // carries its whole text, and the status that follows it must still fit
  // behind it. It costs nothing per browser either, since every browser
  // of the thread shares its bytes; what a browser holds alone (merged
  // text) and everything else waiting stays within `limit`.
  explicit Outbox(std::size_t limit) : limit_(limit) {}

  Put put(const Outgoing& item);
  // The oldest waiting envelope, encoded (a merged delta is built now);
  // null when none waits or the outbox is closed.
  std::shared_ptr<const std::string> take();
  // Drops what waits and refuses everything from now on.
  void close();

  std::size_t waiting_bytes() const;

 private:
  struct Entry {
    Outgoing item;
    std::string merged_chunk;  // the escaped text of every delta merged in so far
    bool merged = false;
    std::size_t cost = 0;
  };

  // The largest cost among the unmerged entries, leaving out `leaving`
  // (an entry about to be merged into) when given.
  std::size_t largest_whole(const Entry* leaving) const;
  void forget_whole(std::size_t cost);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::multiset<std::size_t> whole_costs_;  // one per unmerged entry
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace orbana::ws
