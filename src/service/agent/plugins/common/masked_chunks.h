#pragma once
// A run's chunks on their way to the engine, with the secrets of a
// SecretMask kept out of every text the engine builds from them.
//
//   MaskedChunks chunks(mask, on_chunk);   // one run
//   chunks.pass(chunk);                    // ... for each chunk, in order
//   chunks.finish();                       // once the CLI has written its last
//
// What the engine joins, and so what is watched for a secret:
//  - the text chunks' contents, as one text (the reply is their text joined,
//    across blocks), and the thinking chunks' contents, as another;
//  - the texts of all chunks in order (a reply with thoughts or tool results
//    is read so): a chunk's tool name (an OpenCode call's title is words of
//    the model's), its content, then the strings of its tool input, then
//    its questions' texts;
//  - the text chunks' contents and the tool names, as one text: a call's
//    title reads on from the text before it into the text or title after
//    it, its input strings apart.
//
// A text or thinking chunk leaves at once but for a tail that could begin a
// secret: that tail, and every chunk after it, waits until the next text of
// any kind shows whether it does. If it does, the secret is masked on both
// sides of the cut: its mask where it begins, a cut mark for each later
// piece (SecretMask::masked's marks, which never make a secret with the
// text beside them). The wait keeps the chunks' order, so every byte stays
// in its block, and what waits is never more than a secret's length less
// one (decoded), plus the empty chunks that open or close a thought
// between.
//
// Some chunks cannot wait and leave whole, their texts masked: a tool call
// or its result, a question, a status, an error. What waits before one
// leaves first, masked as the chunk's own texts show. One exception: a tool
// call whose title ends in four or more bytes that begin a secret waits,
// whole, for the next chunk (and, when that is a text going on with the
// secret, for as long as it does), so the secret is masked in its title
// too; any chunk but a text or another call lets it go first. Figures (usage)
// change no block and pass ahead of held text; a held thought, whose
// section they close, leaves before them.
//
// Where nothing can wait, a secret cut there shows its beginning, and the
// rest is cut where it comes: a tool's result or input that ends in one
// (it leaves whole), a thought that figures close, and a text (a thought)
// whose secret goes on only in the next text (thought), after a block of
// another kind (each block keeps its bytes and its place).
//
// The mask may grow while the run goes (learn): a secret it learns is
// looked for from the next chunk on, as each one it knew goes on being.
//
// Not thread-safe: the chunks of one run come one at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/agent/adapter.h"
#include "service/agent/plugins/common/secret_mask.h"

namespace orbana::agent::cli {

class MaskedChunks {
 public:
  // `next` may be empty: nothing is passed on.
  MaskedChunks(SecretMask mask, ChunkCallback next);

  void pass(const Chunk& chunk);
  // Adds `secrets` to the mask: looked for in every chunk passed from now
  // on. Secrets it knows already change nothing.
  void learn(const std::vector<std::string>& secrets);
  const SecretMask& mask() const { return mask_; }
  // Passes on what still waits.
  void finish();

  // The bytes of text that wait, as the CLI wrote them.
  std::size_t held_bytes() const;

 private:
  // A span of the joined texts, [from, to), and what it becomes.
  struct Mark {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string text;
  };
  // Marks that never overlap, in order. A span that overlaps some takes
  // their place with them, marked as the earliest begins.
  class Marks {
   public:
    void add(Mark m);
    // `text`, which lies at [from, from + size), with the marks in it.
    std::string apply(std::string_view text, std::uint64_t from) const;
    // Where a cut at `at` goes so no mark is cut: the end of the mark
    // that holds `at`, else `at`.
    std::uint64_t outside(std::uint64_t at) const;
    void drop_before(std::uint64_t at);

   private:
    std::vector<Mark> marks_;
  };
  // A chunk, or the rest of one, not yet passed on: a text or thinking
  // chunk, a thinking section's start or close, figures.
  struct Held {
    Chunk chunk;  // content: its bytes not yet passed on, as written
    std::uint64_t from = 0;
    Marks marks;
    std::uint64_t end() const { return from + chunk.content.size(); }
  };
  // A text of a chunk that leaves whole.
  struct Placed {
    std::string* text = nullptr;
    std::uint64_t from = 0;
    Marks marks;
    bool title = false;  // a tool name
  };
  enum class View { Joined, Text, Thinking, Titled };

  // A tool call that waits: its texts, and the span of its title.
  struct Waiting {
    Chunk chunk;
    std::vector<Placed> placed;  // into chunk
    std::uint64_t title_from = 0;
    std::uint64_t title_to = 0;
  };

  void stream(const Chunk& c);
  void whole(const Chunk& c);
  // Whether a secret begun in the waiting call's title may still go on.
  bool title_goes_on() const;
  // Passes on the waiting call, if any, masked as what came after showed.
  void leave_waiting();
  // Feeds `text`, at `from` of the joined texts, to `view` and marks what
  // it finds in the held chunks and in `placed`.
  void watch(View view, std::string_view text, std::uint64_t from, std::vector<Placed>* placed);
  void mark(View view, const SecretMatcher::Match& m, std::vector<Placed>* placed);
  // Where what may leave ends: the earliest text that could still begin a
  // secret.
  std::uint64_t hold_from() const;
  // Passes on the held chunks up to `upto` of the joined texts.
  void release(std::uint64_t upto);
  bool holds_thinking() const;

  SecretMask mask_;
  ChunkCallback next_;
  SecretMatcher joined_;
  SecretMatcher text_;
  SecretMatcher thinking_;
  SecretMatcher titled_;
  std::deque<Held> held_;  // after waiting_, when there is one
  std::unique_ptr<Waiting> waiting_;
  std::uint64_t size_ = 0;    // bytes of the joined texts so far
  std::uint64_t passed_ = 0;  // the first of them not yet passed on
};

}  // namespace orbana::agent::cli
