#include "service/agent/text.h"

#include "base/utf8.h"

namespace orbana::agent {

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

std::string truncate_head_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string m = marker(text.size() - limit);
  if (m.size() >= limit) return std::string(cut_utf8(text, limit));
  const std::size_t room = limit - m.size();
  const std::size_t head_len = room * 40 / 100;
  const std::string_view head = cut_utf8(text, head_len);
  const std::string_view tail = tail_utf8(text, room - head_len);
  std::string out;
  out.reserve(head.size() + m.size() + tail.size());
  out.append(head).append(m).append(tail);
  return out;
}

std::string format_full_prompt(const ContextLayers* layers, std::string_view input) {
  std::string out;
  if (layers != nullptr) {
    if (!layers->layer0.empty()) out += "<system>\n" + layers->layer0 + "\n</system>\n\n";
    if (!layers->layer1.empty()) out += "<conversation>\n" + layers->layer1 + "\n</conversation>\n\n";
    if (!layers->layer2.empty()) out += "<artifacts>\n" + layers->layer2 + "\n</artifacts>\n\n";
    if (!layers->layer3.empty()) out += "<environment>\n" + layers->layer3 + "\n</environment>\n\n";
  }
  if (input.find("## 协作规则") != std::string_view::npos || input.find("Direct message from") != std::string_view::npos) {
    out += "<a2a_input>\n";
    out += input;
    out += "\n</a2a_input>\n";
  } else {
    out += "<user>\n";
    out += input;
    out += "\n</user>\n";
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(cut_utf8(text, max_bytes)) + "...";
}

}  // namespace orbana::agent
