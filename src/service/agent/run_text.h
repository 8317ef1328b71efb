#pragma once
// Where a piece of a run's text is: a string of its own, or the text of the
// text blocks it goes with. A run's reply streams into its text blocks, and
// a multi-megabyte reply is meant to be held once until its ending is
// stored, so the ending names "the blocks' text" and joins it only as it
// writes it. An own string is shared by copies: an ending that names one
// text twice (a completed run's output and its reply message) holds it once.
//
//   RunText said = RunText::of_blocks();       // what the run streamed
//   RunText note = "the agent ended without a reply";
//   std::string reply = said.text(blocks);     // joined here, not before
//
// A RunText never holds the blocks themselves: whoever holds one holds the
// blocks it goes with (an ending decision's `blocks`, a held ending's). It
// is a value like a string: copies may go to other threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/agent/content_block.h"

namespace orbana::agent {

class RunText {
 public:
  // Its own text; implicit, so a text is written where a RunText goes.
  RunText(std::string own = {}) {
    if (!own.empty()) own_ = std::make_shared<std::string>(std::move(own));
  }
  RunText(const char* own) : RunText(std::string(own)) {}
  // The text of the text blocks it goes with.
  static RunText of_blocks() {
    RunText t;
    t.in_blocks_ = true;
    return t;
  }

  bool in_blocks() const { return in_blocks_; }
  // Its own text; empty when the text is in the blocks.
  std::string_view own() const { return own_ ? std::string_view(*own_) : std::string_view(); }

  std::size_t size(const std::vector<ContentBlockData>& blocks) const {
    return in_blocks_ ? text_size_of(blocks) : own().size();
  }
  // The text as a string of its own: copied, or joined from `blocks`.
  std::string text(const std::vector<ContentBlockData>& blocks) const {
    return in_blocks_ ? text_of(blocks) : std::string(own());
  }
  // The same, moving the own string out when no copy of this RunText still
  // shares it. Leaves this one empty.
  std::string take(const std::vector<ContentBlockData>& blocks) && {
    std::string out;
    if (in_blocks_) {
      out = text_of(blocks);
    } else if (own_) {
      out = own_.use_count() == 1 ? std::move(*own_) : *own_;
    }
    *this = RunText();
    return out;
  }

 private:
  bool in_blocks_ = false;
  // Null for an empty own text. Never changed while shared: take() moves
  // it out only from its last holder, which no other thread can copy.
  std::shared_ptr<std::string> own_;
};

}  // namespace orbana::agent
