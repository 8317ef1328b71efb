#pragma once
// The secrets the server hands a CLI (the base agent's token), kept out of
// everything the server takes back from it.
//
// A CLI may write a secret back plainly, with some of its bytes JSON-escaped
// ("\u0073k-…", "\/"), or in pieces (a model repeating a token streams it
// in two text deltas). Masking each line as it comes catches the first two;
// only the text as it is joined catches the third. So:
//
//   SecretMask mask({token});
//   line = mask.masked(line).value_or(line);       // a line, a whole value
//
// and for a run's chunks as the engine joins them, MaskedChunks
// (masked_chunks.h). Every occurrence becomes a mask that shows at most a
// fixed short part of the secret (mask_secret).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orbana::agent::cli {

// A secret as logs show it: "<empty>", "****" below kShownFrom bytes, else
// its first four bytes, "****" and its last four, so what shows is never
// more than a quarter of it. Shown bytes are letters, digits, '-', '_' and
// '.' only (a mask goes inside JSON texts and quoted command lines): a
// secret that begins or ends with anything else shows as "****".
inline constexpr std::size_t kShownFrom = 32;
std::string mask_secret(std::string_view value);

class SecretMask {
 public:
  // Secrets shorter than this are not looked for: too likely to be
  // ordinary words of a reply.
  static constexpr std::size_t kShortest = 8;

  explicit SecretMask(std::initializer_list<std::string_view> secrets);
  explicit SecretMask(const std::vector<std::string_view>& secrets);

  // This mask's secrets and `more` (a run's, such as what the CLI's home
  // holds of the person's login). This mask's secrets keep their places
  // and come first, so a matcher of this mask can follow the new one
  // (SecretMatcher::follow).
  SecretMask with(const std::vector<std::string>& more) const;

  bool empty() const { return secrets_.empty(); }
  // How many secrets it looks for (those long enough, each once).
  std::size_t size() const { return secrets_.size(); }

  // `text` with every secret masked, written plainly or with any of its
  // bytes JSON-escaped; none when it holds no secret. A masked span of
  // escapes is replaced whole, so a JSON text stays JSON. Each secret's
  // mask is mask_secret(secret), unless that could make the secret again
  // with the text beside it (a secret that begins with its own last
  // bytes): then a mark of four bytes that cannot.
  std::optional<std::string> masked(std::string_view text) const;

  // masked(text), and every other run of kShortest or more bytes of a
  // secret, written plainly, replaced by a mark: for a line logged to
  // diagnose a run, which may hold the beginning of a secret whose end
  // the CLI writes later. Marks ordinary text only by chance; takes time
  // linear in the text.
  std::string without_pieces(std::string_view text) const;

 private:
  friend class SecretMatcher;
  friend class MaskedChunks;

  struct Secret {
    std::string text;
    std::string mask;                // what replaces it
    std::vector<std::size_t> border; // the longest proper border of each prefix
  };
  std::vector<Secret> secrets_;
  // What replaces the rest of a secret whose beginning had left before it
  // was known to be one.
  std::string cut_;
  std::size_t longest_ = 0;
  // The bytes a secret can begin with, written plainly or escaped.
  std::array<bool, 256> first_{};
  // Every run of kShortest bytes of a secret.
  std::unordered_set<std::string> pieces_;
};

// Finds the secrets of a SecretMask in a text fed byte by byte, JSON
// escapes decoded, in time linear in the text. Positions are the caller's
// (a byte's place in the whole stream).
class SecretMatcher {
 public:
  struct Match {
    std::uint64_t from = 0;  // the first raw byte of the secret
    std::uint64_t to = 0;    // one past its last
    std::size_t secret = 0;
  };

  explicit SecretMatcher(const SecretMask& mask);

  // Feeds the raw byte `c` at position `at`, adding to `found` the secrets
  // that end with it (after each, the matcher starts afresh). Positions
  // only grow.
  void feed(char c, std::uint64_t at, std::vector<Match>& found);
  // Where the earliest text that could still become part of a secret
  // begins (a secret's beginning, an unfinished escape); none when no text
  // could.
  std::optional<std::uint64_t> open_from() const;
  // The first byte of `text` from `from` on that can change what the
  // matcher sees; the bytes before it pass with nothing to feed.
  std::size_t next_to_feed(std::string_view text, std::size_t from) const;
  // The mask it reads was replaced by one made from it by `with`: what it
  // had matched stays, and the new secrets begin unmatched at the next
  // byte fed.
  void follow();

 private:
  // One character as written (a byte, an escape) at raw [from, to).
  void unit(std::string_view decoded, std::uint64_t from, std::uint64_t to, std::vector<Match>& found);
  // An escape that is none after all: its bytes as they are.
  void literal_escape(std::vector<Match>& found);
  void reset();

  const SecretMask& mask_;
  std::vector<std::size_t> matched_;  // per secret: how many bytes of it the text ends with
  // The raw start of the unit of each of the last decoded bytes, a ring
  // of mask_.longest_ places.
  std::vector<std::uint64_t> starts_;
  std::uint64_t decoded_ = 0;  // decoded bytes since the last reset
  std::string escape_;         // an escape not yet complete, from its backslash
  std::uint64_t escape_from_ = 0;
  bool idle_ = true;           // no secret begun, no escape open
};

}  // namespace orbana::agent::cli
