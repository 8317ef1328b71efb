#include "base/text_cut.h"

#include "base/utf8.h"

namespace orbana {

namespace {

std::string marker(std::size_t dropped) {
  const std::string count = dropped < 1000 ? std::to_string(dropped) : std::to_string(dropped / 1000) + "k";
  return "\n\n[...truncated " + count + " chars...]\n\n";
}

// The longest suffix of at most `max_bytes` bytes that starts on a character.
std::string_view tail_utf8(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  std::size_t start = s.size() - max_bytes;
  // Skip continuation bytes: they belong to a character that starts earlier.
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

}  // namespace

std::string cut_head_tail(const TextEnds& text, std::size_t limit) {
  if (text.bytes <= limit) return std::string(text.head);
  const std::string m = marker(text.bytes - limit);
  if (m.size() >= limit) return std::string(cut_utf8(text.head, limit));
  const std::size_t room = limit - m.size();
  const std::size_t head_len = room * 40 / 100;
  const std::string_view head = cut_utf8(text.head, head_len);
  const std::string_view tail = tail_utf8(text.tail, room - head_len);
  std::string out;
  out.reserve(head.size() + m.size() + tail.size());
  out.append(head).append(m).append(tail);
  return out;
}

}  // namespace orbana
