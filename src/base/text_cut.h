#pragma once
// A long text shown by its head and its end around a marker that says how
// much was left out, never splitting a character. The cut needs only the
// text's two ends and its length, so a store can hand over a few kilobytes
// of each end of a text of many megabytes instead of the text itself:
//
//   auto shown = cut_head_tail({.head = text, .tail = text, .bytes = text.size()}, 64 * 1024);
//   // or, from a store that read each end's first and last `limit` characters:
//   auto same = cut_head_tail({.head = first, .tail = last, .bytes = stored_bytes}, 64 * 1024);

#include <cstddef>
#include <string>
#include <string_view>

namespace orbana {

// A text by its ends. `head` is a prefix of the text and `tail` a suffix
// that starts on a character; `bytes` is the whole text's length. A text of
// at most the limit is whole in `head`. Each end holds at least the limit's
// bytes where the text is longer (or is the whole text).
struct TextEnds {
  std::string_view head;
  std::string_view tail;
  std::size_t bytes = 0;
};

// The text when it holds at most `limit` bytes; else at most `limit` bytes:
// about two fifths of its head, "\n\n[...truncated N chars...]\n\n" (N the
// bytes beyond the limit, as "12k" from 1000 on) and its end.
std::string cut_head_tail(const TextEnds& text, std::size_t limit);

}  // namespace orbana
