#include "service/message/page_json.h"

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
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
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

// Stands in for stored blocks while the rest of the message is written, and
// is then replaced by them. Inside a written string every quote is escaped,
// so the member's text cannot turn up anywhere but as the member itself.
constexpr std::string_view kSlot = "[0]";
constexpr std::string_view kSlotMember = "\"contentBlocks\":[0]";

void append_message(std::string& out, model::Message& m) {
  std::optional<std::string> blocks;
  if (m.content_blocks && !m.content_blocks->empty() && is_written_json(*m.content_blocks)) {
    blocks = std::move(m.content_blocks);
    m.content_blocks = std::string(kSlot);
  }
  const std::string text = dump_json(model::to_json(m));
  if (blocks) {
    if (const std::size_t member = text.find(kSlotMember); member != std::string::npos) {
      const std::size_t slot = member + kSlotMember.size() - kSlot.size();
      out.append(text, 0, slot);
      out += *blocks;
      out.append(text, slot + kSlot.size());
      return;
    }
    // Not reached while messages write their blocks; if they ever stop,
    // the answer stays what dump_json makes of the message.
    m.content_blocks = std::move(blocks);
    out += dump_json(model::to_json(m));
    return;
  }
  out += text;
}

}  // namespace

bool is_written_json(std::string_view text) { return Scanner(text).document(); }

void append_messages_json(std::string& out, std::vector<model::Message>&& messages) {
  if (messages.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    append_message(out, messages[i]);
  }
  out += ']';
}

}  // namespace orbana::message
