#include "service/message/page_json.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace orbana::message {

namespace {

// Deeper documents are rare in stored blocks; they take the slow path.
constexpr std::size_t kMaxDepth = 512;

// Bytes below 0x80 that dump_json writes as they are.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr bool lower_hex(char c, unsigned& v) {
  if (c >= '0' && c <= '9') {
    v = v * 16 + static_cast<unsigned>(c - '0');
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    return true;
  }
  return false;
}

// The code points dump_json writes as \uXXXX: control characters without a
// short escape, the HTML-sensitive <, > and &, and the JavaScript line
// ends U+2028 and U+2029.
constexpr bool written_as_u_escape(unsigned v) {
  if (v < 0x20) return v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t';
  return v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029;
}

// One pass over the text, without recursion; containers are tracked on a
// stack whose frames are reused, so a large array of small objects does
// not allocate per object.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool document() {
    while (true) {
      const Step step = value();
      if (step == Step::Failed) return false;
      if (step == Step::Opened) continue;  // its first element is next
      // Close every container that ends here, then go on after a comma.
      while (true) {
        if (depth_ == 0) return pos_ == text_.size();
        if (pos_ >= text_.size()) return false;
        Frame& f = frames_[depth_ - 1];
        const char c = text_[pos_++];
        if (c == ',') {
          if (f.object && !key(f)) return false;
          break;
        }
        if (c != (f.object ? '}' : ']')) return false;
        if (f.object && repeats_a_key(f.keys)) return false;
        --depth_;
      }
    }
  }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::string_view> keys;  // as written; written form is unique per text
  };

  enum class Step { Failed, Done, Opened };

  // A whole scalar or empty container (Done), or the opening of a container
  // together with its first key (Opened).
  Step value() {
    if (pos_ >= text_.size()) return Step::Failed;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (depth_ == kMaxDepth) return Step::Failed;
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return Step::Done;
      }
      if (frames_.size() == depth_) frames_.emplace_back();
      Frame& f = frames_[depth_++];
      f.object = c == '{';
      f.keys.clear();
      if (f.object && !key(f)) return Step::Failed;
      return Step::Opened;
    }
    bool ok = false;
    if (c == '"') {
      ok = string().has_value();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = integer();
    } else {
      for (std::string_view word : {"true", "false", "null"}) {
        if (text_.substr(pos_, word.size()) == word) {
          pos_ += word.size();
          ok = true;
          break;
        }
      }
    }
    return ok ? Step::Done : Step::Failed;
  }

  bool key(Frame& f) {
    auto k = string();
    if (!k || pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    f.keys.push_back(*k);
    return true;
  }

  // The text between the quotes.
  std::optional<std::string_view> string() {
    const std::size_t start = ++pos_;
    const std::size_t n = text_.size();
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (plain_ascii(c)) {
        ++pos_;
      } else if (c == '"') {
        return text_.substr(start, pos_++ - start);
      } else if (c == '\\') {
        if (!escape()) return std::nullopt;
      } else if (c < 0x80) {
        return std::nullopt;  // a raw control character, <, > or &
      } else {
        const std::size_t len = utf8_char_len(text_.substr(pos_));
        if (len == 0) return std::nullopt;
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text_[pos_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(text_[pos_ + 2]) & 0xFE) == 0xA8) {
          return std::nullopt;  // U+2028 or U+2029, which dump_json escapes
        }
        pos_ += len;
      }
    }
    return std::nullopt;
  }

  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    switch (text_[pos_ + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        pos_ += 2;
        return true;
      case 'u': {
        if (pos_ + 6 > text_.size()) return false;
        unsigned v = 0;
        for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
          if (!lower_hex(text_[i], v)) return false;
        }
        pos_ += 6;
        return written_as_u_escape(v);
      }
      default:
        return false;
    }
  }

  // Only integers that read back as themselves: no fraction or exponent,
  // no "-0", nothing out of the 64-bit ranges.
  bool integer() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || (count > 1 && text_[digits] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (digits != start) {
      if (count == 1 && text_[digits] == '0') return false;
      std::int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last;
    }
    std::uint64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    return r.ec == std::errc() && r.ptr == last;
  }

  static bool repeats_a_key(std::vector<std::string_view>& keys) {
    if (keys.size() < 2) return false;
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
};

constexpr char kHex[] = "0123456789abcdef";

// Appends `s` as a JSON string exactly as dump_json writes one, straight
// into `out`: the long texts of a reply are written once, not copied into a
// document, written into a text of their own and copied again.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8_char_len(s.substr(i));
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0x0F];
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

// The message's other members are written by its own JSON form, with
// stand-ins for the two long ones, which are then put in their places.
// Inside a written string every quote is escaped, so a stand-in's member
// text cannot turn up anywhere but as the member itself; the first match is
// the message's own member, since only short strings come before it.
constexpr std::string_view kContentMember = "\"content\":\"\"";
constexpr std::string_view kBlocksSlot = "[0]";
constexpr std::string_view kBlocksMember = "\"contentBlocks\":[0]";

// Writes `m`, lending its two long texts out while its other members are
// written and putting them back after: nothing long is copied or freed.
void append_message(std::string& out, model::Message& m) {
  const bool verbatim_blocks = m.content_blocks && !m.content_blocks->empty() && is_written_json(*m.content_blocks);
  std::string content;
  std::string blocks;
  std::swap(content, m.content);
  if (verbatim_blocks) {
    std::swap(blocks, *m.content_blocks);
    *m.content_blocks = kBlocksSlot;
  }
  const std::string text = dump_json(model::to_json(m));
  std::swap(content, m.content);
  if (verbatim_blocks) std::swap(blocks, *m.content_blocks);

  std::string_view rest = text;
  const std::size_t c = rest.find(kContentMember);
  const std::size_t b = verbatim_blocks ? rest.find(kBlocksMember) : 0;
  if (c == std::string_view::npos || b == std::string_view::npos || (verbatim_blocks && b < c)) {
    // Not reached while messages write these members in this order; if
    // they ever stop, the answer stays what dump_json makes of the message.
    out += dump_json(model::to_json(m));
    return;
  }
  const std::size_t content_at = c + kContentMember.size() - 2;
  out.append(rest.substr(0, content_at));
  append_string(out, m.content);
  rest.remove_prefix(content_at + 2);
  if (verbatim_blocks) {
    const std::size_t blocks_at = b + kBlocksMember.size() - kBlocksSlot.size() - (content_at + 2);
    out.append(rest.substr(0, blocks_at));
    out += *m.content_blocks;
    rest.remove_prefix(blocks_at + kBlocksSlot.size());
  }
  out.append(rest);
}

// An upper bound of the page's written size for the usual reply (escapes
// rarely double a text), so the answer is allocated once rather than grown
// by doubling, each of which copies all of it again. Room reserved and never
// written costs no memory.
std::size_t expected_size(const model::Message& m) {
  std::size_t n = 512 + m.content.size() * 2 + m.agent_id.size() * 2;
  if (m.content_blocks) n += m.content_blocks->size();
  if (m.metadata) n += m.metadata->size() * 2;
  return n;
}

std::size_t expected_size(const std::vector<model::Message>& messages) {
  std::size_t n = 2;
  for (const auto& m : messages) n += expected_size(m);
  return n;
}

// Reserves room for a large answer and asks for it to be backed by huge
// pages: the answer is written once, front to back, and on a virtual
// machine the first touch of each 4 KiB page costs more than writing it.
// Only a hint; without it the answer is the same.
void reserve_answer(std::string& out, std::size_t n) {
  out.reserve(n);
  constexpr std::size_t kHuge = 2u << 20;
  if (out.capacity() < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

bool is_written_json(std::string_view text) { return Scanner(text).document(); }

void append_messages_json(std::string& out, std::vector<model::Message>& messages) {
  if (messages.empty()) {
    out += "[]";
    return;
  }
  reserve_answer(out, out.size() + expected_size(messages));
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    append_message(out, messages[i]);
  }
  out += ']';
}

void append_message_json(std::string& out, model::Message& m) {
  reserve_answer(out, out.size() + expected_size(m));
  append_message(out, m);
}

}  // namespace orbana::message
