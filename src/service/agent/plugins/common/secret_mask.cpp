#include "service/agent/plugins/common/secret_mask.h"

#include <algorithm>
#include <utility>

namespace orbana::agent::cli {

namespace {

bool shown_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// KMP's table: for each prefix of `s`, the length of its longest proper
// prefix that is also its suffix.
std::vector<std::size_t> borders(std::string_view s) {
  std::vector<std::size_t> b(s.size(), 0);
  for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
    while (k > 0 && s[i] != s[k]) k = b[k - 1];
    if (s[i] == s[k]) ++k;
    b[i] = k;
  }
  return b;
}

// Whether `mask`, put in place of a secret, could make a secret with the
// text beside it: a secret holding it, or beginning with its end, or ending
// with its beginning. Such a mask is never used, so a masked text needs no
// second look.
bool could_join(std::string_view mask, std::string_view secret) {
  if (secret.find(mask) != std::string_view::npos) return true;
  for (std::size_t n = 1; n < mask.size() && n < secret.size(); ++n) {
    if (secret.starts_with(mask.substr(mask.size() - n)) || secret.ends_with(mask.substr(0, n))) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of `s` from `at`; -1 when one is no hex digit.
long hex4(std::string_view s, std::size_t at) {
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::string utf8(unsigned long cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

char simple_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

std::string mask_secret(std::string_view value) {
  if (value.empty()) return "<empty>";
  if (value.size() < kShownFrom) return "****";
  const std::string_view head = value.substr(0, 4), tail = value.substr(value.size() - 4);
  if (!std::all_of(head.begin(), head.end(), shown_byte) || !std::all_of(tail.begin(), tail.end(), shown_byte)) {
    return "****";
  }
  return std::string(head) + "****" + std::string(tail);
}

SecretMask::SecretMask(std::initializer_list<std::string_view> secrets)
    : SecretMask(std::vector<std::string_view>(secrets)) {}

SecretMask SecretMask::with(const std::vector<std::string>& more) const {
  std::vector<std::string_view> all;
  for (const auto& s : secrets_) all.push_back(s.text);
  all.insert(all.end(), more.begin(), more.end());
  return SecretMask(all);
}

SecretMask::SecretMask(const std::vector<std::string_view>& secrets) {
  first_[static_cast<unsigned char>('\\')] = true;
  for (const auto secret : secrets) {
    if (secret.size() < kShortest) continue;
    if (std::any_of(secrets_.begin(), secrets_.end(), [&](const Secret& s) { return s.text == secret; })) continue;
    secrets_.push_back({std::string(secret), mask_secret(secret), borders(secret)});
    first_[static_cast<unsigned char>(secret[0])] = true;
    longest_ = std::max(longest_, secret.size());
  }
  const auto joins_any = [&](std::string_view mask) {
    return std::any_of(secrets_.begin(), secrets_.end(), [&](const Secret& s) { return could_join(mask, s.text); });
  };
  // Two secrets cannot both begin and end with each of three marks.
  for (std::string_view cut : {"****", "####", "~~~~", "^^^^^^"}) {
    cut_ = std::string(cut);
    if (!joins_any(cut)) break;
  }
  for (auto& s : secrets_) {
    if (joins_any(s.mask)) s.mask = cut_;
    for (std::size_t i = 0; i + kShortest <= s.text.size(); ++i) pieces_.insert(s.text.substr(i, kShortest));
  }
}

std::optional<std::string> SecretMask::masked(std::string_view text) const {
  if (secrets_.empty()) return std::nullopt;
  SecretMatcher matcher(*this);
  std::vector<SecretMatcher::Match> found;
  std::optional<std::string> out;
  std::size_t cursor = 0;
  for (std::size_t i = matcher.next_to_feed(text, 0); i < text.size(); i = matcher.next_to_feed(text, i + 1)) {
    matcher.feed(text[i], i, found);
    for (const auto& m : found) {
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(cursor, m.from - cursor)).append(secrets_[m.secret].mask);
      cursor = m.to;
    }
    found.clear();
  }
  if (out) out->append(text.substr(cursor));
  return out;
}

std::string SecretMask::without_pieces(std::string_view text) const {
  std::string whole = masked(text).value_or(std::string(text));
  if (pieces_.empty() || whole.size() < kShortest) return whole;
  const std::string_view w = whole;
  std::string out;
  bool found = false;
  std::size_t kept = 0;  // the first byte not yet in `out`, or hidden
  for (std::size_t i = 0; i + kShortest <= w.size(); ++i) {
    if (!pieces_.contains(std::string(w.substr(i, kShortest)))) continue;
    // A piece that overlaps or touches the last one extends its mark.
    if (!found || i > kept) out.append(w.substr(kept, i - kept)).append(cut_);
    found = true;
    kept = i + kShortest;
  }
  if (!found) return whole;
  out.append(w.substr(kept));
  return out;
}

// ---- the matcher ---------------------------------------------------------

SecretMatcher::SecretMatcher(const SecretMask& mask)
    : mask_(mask), matched_(mask.secrets_.size(), 0), starts_(std::max<std::size_t>(mask.longest_, 1), 0) {}

void SecretMatcher::reset() {
  std::fill(matched_.begin(), matched_.end(), 0);
  decoded_ = 0;
  idle_ = escape_.empty();
}

void SecretMatcher::feed(char c, std::uint64_t at, std::vector<Match>& found) {
  if (escape_.empty()) {
    if (c == '\\') {
      escape_ = "\\";
      escape_from_ = at;
      idle_ = false;
      return;
    }
    unit(std::string_view(&c, 1), at, at + 1, found);
    return;
  }
  escape_ += c;
  const std::string_view e = escape_;
  const std::uint64_t to = at + 1;
  if (e.size() == 2) {
    if (e[1] == 'u') return;
    if (const char d = simple_escape(e[1]); d != 0) {
      escape_.clear();
      unit(std::string_view(&d, 1), escape_from_, to, found);
      return;
    }
    literal_escape(found);
    return;
  }
  // "\uXXXX", or a pair of them for a character past the first plane.
  if (e.size() <= 6 || e.size() >= 9) {
    if (hex_value(c) < 0) {
      literal_escape(found);
      return;
    }
  } else if (e[e.size() - 1] != (e.size() == 7 ? '\\' : 'u')) {
    literal_escape(found);
    return;
  }
  if (e.size() == 6) {
    const long cp = hex4(e, 2);
    if (cp >= 0xD800 && cp <= 0xDBFF) return;  // its low half follows
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      literal_escape(found);
      return;
    }
    const std::string d = utf8(static_cast<unsigned long>(cp));
    escape_.clear();
    unit(d, escape_from_, to, found);
    return;
  }
  if (e.size() == 12) {
    const long high = hex4(e, 2), low = hex4(e, 8);
    if (low < 0xDC00 || low > 0xDFFF) {
      literal_escape(found);
      return;
    }
    const std::string d = utf8(0x10000 + ((static_cast<unsigned long>(high) - 0xD800) << 10) +
                               (static_cast<unsigned long>(low) - 0xDC00));
    escape_.clear();
    unit(d, escape_from_, to, found);
  }
}

void SecretMatcher::literal_escape(std::vector<Match>& found) {
  // The backslash is a byte of its own; what followed it is read again, as
  // it may begin an escape of its own.
  const std::string bytes = std::move(escape_);
  escape_.clear();
  const std::uint64_t from = escape_from_;
  unit(std::string_view(bytes.data(), 1), from, from + 1, found);
  for (std::size_t i = 1; i < bytes.size(); ++i) feed(bytes[i], from + i, found);
}

void SecretMatcher::unit(std::string_view decoded, std::uint64_t from, std::uint64_t to, std::vector<Match>& found) {
  const std::size_t ring = starts_.size();
  for (const char b : decoded) {
    starts_[decoded_ % ring] = from;
    ++decoded_;
    for (std::size_t i = 0; i < matched_.size(); ++i) {
      const auto& s = mask_.secrets_[i];
      std::size_t k = matched_[i];
      while (k > 0 && s.text[k] != b) k = s.border[k - 1];
      if (s.text[k] == b) ++k;
      if (k == s.text.size()) {
        found.push_back({starts_[(decoded_ - k) % ring], to, i});
        // The rest of the unit is masked with it.
        reset();
        return;
      }
      matched_[i] = k;
    }
  }
  idle_ = escape_.empty() && std::all_of(matched_.begin(), matched_.end(), [](std::size_t k) { return k == 0; });
}

std::optional<std::uint64_t> SecretMatcher::open_from() const {
  std::optional<std::uint64_t> from;
  const auto earliest = [&](std::uint64_t at) { from = from ? std::min(*from, at) : at; };
  if (!escape_.empty()) earliest(escape_from_);
  for (const std::size_t k : matched_) {
    if (k > 0) earliest(starts_[(decoded_ - k) % starts_.size()]);
  }
  return from;
}

void SecretMatcher::follow() {
  matched_.resize(mask_.secrets_.size(), 0);
  const std::size_t ring = std::max<std::size_t>(mask_.longest_, 1);
  if (ring == starts_.size()) return;
  // The ring is read by decoded position modulo its size: lay the places
  // it holds out again for the new size.
  std::vector<std::uint64_t> grown(ring, 0);
  const std::uint64_t keep = std::min<std::uint64_t>(decoded_, std::min(ring, starts_.size()));
  for (std::uint64_t d = decoded_ - keep; d < decoded_; ++d) grown[d % ring] = starts_[d % starts_.size()];
  starts_ = std::move(grown);
}

std::size_t SecretMatcher::next_to_feed(std::string_view text, std::size_t from) const {
  if (!idle_) return from;
  const auto& first = mask_.first_;
  while (from < text.size() && !first[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

}  // namespace orbana::agent::cli
