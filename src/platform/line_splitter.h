#pragma once
// Splitting a child's output into lines as its bytes arrive, in pieces of
// any size: the splitter ChildSession runs over every agent's standard
// output and error. Lines end at "\n"; a "\r" right before it is dropped,
// and at the end of the stream a last line without "\n" is still a line.
//
//   LineSplitter split(10 << 20, LineSplitter::Long::Strict, 256 << 10);
//   auto fed = split.feed(bytes, on_line, on_skipped, on_head);  // per read
//   if (fed == LineSplitter::Fed::TooLong) ...                   // stop reading
//   split.finish(on_line, on_skipped);                           // at the end
//
// Holds at most the limit (or, with parts, a part and one read) of a line
// however long it is; with parts, what the taker of the heads says it
// still holds counts towards the limit with it. One splitter is fed by one
// thread at a time.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbana::platform {

// Splits a stream into lines as its bytes arrive.
class LineSplitter {
 public:
  enum class Fed { Ok, TooLong, Stopped };
  // What becomes of a line over the limit. Strict: it is an error (its
  // length with its "\n" counts). Cut: it keeps its first `max_line` bytes.
  // Skip: it is dropped and its length handed to `skipped` (its "\n" counts
  // towards the limit, as Strict).
  enum class Long { Strict, Cut, Skip };

  // What `parted` gives for a head: whether to go on, and how many bytes of
  // the line's heads handed over so far the taker still holds. Those count
  // towards the limit in place of every byte handed over, so a taker that
  // drops what it has no use for is bound by what it keeps; none: it keeps
  // them all.
  struct Taken {
    bool go = true;
    std::optional<std::size_t> held;
  };

  // `part` (Strict only; zero: never): a line's head is handed to `parted`
  // whenever this many bytes of it are held, and only its end is emitted.
  LineSplitter(std::size_t max_line, Long mode, std::size_t part = 0)
      : max_line_(max_line), mode_(mode), part_(mode == Long::Strict ? part : 0) {}

  // Hands each line completed by `data` to `emit`, the length of each
  // skipped line to `skipped`, and each head of a long line to `parted`
  // (which gives a Taken); any of them stops the feed when it says so.
  template <typename Emit, typename Skipped, typename Parted>
  Fed feed(std::string_view data, Emit& emit, Skipped& skipped, Parted& parted) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (dropped_ > 0) {
        dropped_ += piece.size();
      } else if (!cut_) {
        const std::size_t held = heads_held_ + pending_.size();
        const std::size_t room = room_for_line() - std::min(room_for_line(), held);
        if (piece.size() <= room) {
          pending_.append(piece);
        } else if (mode_ == Long::Strict) {
          return Fed::TooLong;
        } else if (mode_ == Long::Cut) {
          pending_.append(piece.substr(0, room));
          cut_ = true;
        } else {
          dropped_ = pending_.size() + piece.size();
          pending_.clear();
        }
      }
      if (nl == std::string_view::npos) {
        if (part_ > 0 && pending_.size() >= part_ && !hand_head(parted)) return Fed::Stopped;
        break;
      }
      if (!emit_pending(emit, skipped)) return Fed::Stopped;
      data.remove_prefix(nl + 1);
    }
    return Fed::Ok;
  }

  // The end of the stream: a last line without "\n" is still a line.
  template <typename Emit, typename Skipped>
  Fed finish(Emit& emit, Skipped& skipped) {
    if (pending_.empty() && !parted_ && !cut_ && dropped_ == 0) return Fed::Ok;
    return emit_pending(emit, skipped) ? Fed::Ok : Fed::Stopped;
  }

 private:
  // Bytes a line may hold without its "\n".
  std::size_t room_for_line() const {
    return mode_ == Long::Cut ? max_line_ : (max_line_ > 0 ? max_line_ - 1 : 0);
  }

  // Hands what is held of an unfinished line over, but a last "\r", which
  // may yet turn out to end the line.
  template <typename Parted>
  bool hand_head(Parted& parted) {
    const bool cr = pending_.back() == '\r';
    const std::string_view head(pending_.data(), pending_.size() - (cr ? 1 : 0));
    if (head.empty()) return true;
    const Taken taken = parted(head);
    heads_held_ = taken.held.value_or(heads_held_ + head.size());
    parted_ = true;
    pending_.erase(0, head.size());
    return taken.go;
  }

  template <typename Emit, typename Skipped>
  bool emit_pending(Emit& emit, Skipped& skipped) {
    if (dropped_ > 0) {
      const std::size_t bytes = dropped_;
      dropped_ = 0;
      return skipped(bytes);
    }
    std::string_view line = pending_;
    // A cut line keeps all it holds: a "\r" there is not the line's end.
    if (!cut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool go = emit(line);
    pending_.clear();
    heads_held_ = 0;
    parted_ = false;
    // A long line's buffer goes with it: a reader kept for a whole run
    // should not hold the longest line it ever read.
    if (pending_.capacity() > kKeptBuffer) pending_ = std::string();
    cut_ = false;
    return go;
  }

  static constexpr std::size_t kKeptBuffer = 256 * 1024;

  std::size_t max_line_;
  Long mode_;
  std::size_t part_;
  std::string pending_;
  std::size_t heads_held_ = 0;  // bytes of the current line's heads their taker still holds
  bool parted_ = false;         // heads of the current line were handed over
  bool cut_ = false;            // the rest of a cut line is dropped
  std::size_t dropped_ = 0;     // bytes so far of a line being skipped
};


}  // namespace orbana::platform
