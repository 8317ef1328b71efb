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
//   MaskedChunks chunks(mask, on_chunk);           // one run's chunks
//   chunks.pass(chunk);                            // ... for each chunk
//   chunks.finish();                               // before the run returns
//
// Every occurrence becomes a mask that shows at most a fixed short part of
// the secret (mask_secret). No text that leaves MaskedChunks, alone or
// joined with the texts that left before it, holds a secret whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "service/agent/adapter.h"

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

  bool empty() const { return secrets_.empty(); }

  // `text` with every secret masked, written plainly or with any of its
  // bytes JSON-escaped; none when it holds no secret. A masked span of
  // escapes is replaced whole, so a JSON text stays JSON. Each secret's
  // mask is mask_secret(secret), unless that could make the secret again
  // with the text beside it (a secret that begins with its own last
  // bytes): then a mark of four bytes that cannot.
  std::optional<std::string> masked(std::string_view text) const;

 private:
  friend class SecretStream;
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

// One stream of text (a run's reply, its thinking) masked as its pieces
// arrive: a piece leaves at once but for a tail that could begin a secret,
// held until the next piece shows whether it does. Matching goes on across
// flush(), so a secret whose beginning left at a flush has the rest masked.
class SecretStream {
 public:
  explicit SecretStream(const SecretMask& mask) : mask_(mask), matcher_(mask) {}

  // What may leave now of the text so far, `piece` being its newest part.
  std::string add(std::string_view piece);
  // The tail held back, to leave now (the stream's block ends here).
  std::string flush();
  bool holding() const { return !held_.empty(); }

 private:
  const SecretMask& mask_;
  SecretMatcher matcher_;
  std::string held_;
  std::uint64_t held_from_ = 0;  // the stream position of held_'s first byte
};

// A run's chunks on their way to the engine, masked as the engine joins
// them: the text chunks as one text (the reply is their text joined, across
// blocks), the thinking chunks as another, every other text (a tool's input
// and result, a question, a status) whole. A held tail leaves before a chunk
// that ends its block or carries text of its own, so no chunk moves to
// another block and the order of texts is kept. The contents of all chunks
// in order (a reply with thoughts or tool results is joined so) are watched
// too: a secret begun in one kind of chunk and ended in another has its end
// masked. Not thread-safe: chunks of one run come one at a time.
class MaskedChunks {
 public:
  // `next` may be empty: nothing is passed on.
  MaskedChunks(const SecretMask& mask, ChunkCallback next);

  void pass(const Chunk& chunk);
  // Passes on what is still held; call once the CLI has written its last.
  void finish();

 private:
  void flush_text();
  void flush_thinking();
  void mask_json(Json& value) const;
  // Passes `c` on, the end of a secret its content completes in the joined
  // contents masked.
  void send(Chunk& c);

  const SecretMask& mask_;
  ChunkCallback next_;
  SecretStream text_;
  SecretStream thinking_;
  SecretMatcher joined_;
  std::uint64_t joined_size_ = 0;
};

}  // namespace orbana::agent::cli
