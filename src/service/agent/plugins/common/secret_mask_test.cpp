#include "service/agent/plugins/common/secret_mask.h"

#include "service/agent/plugins/common/masked_chunks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orbana::agent::cli {
namespace {

constexpr std::string_view kToken = "sk-e2e-secret";  // shorter than kShownFrom: shows nothing
constexpr std::string_view kLong = "sk-ant-api03-0123456789abcdefghijklmnopqrstuvwxyzAB";

// Every character as a \u escape.
std::string all_escaped(std::string_view s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

TEST(MaskSecret, ShowsAtMostAFixedQuarterOfAnyToken) {
  const struct {
    std::string value, want;
  } cases[] = {
      {"", "<empty>"},
      {"12345678", "****"},
      {"123456789", "****"},
      {std::string(31, 'a'), "****"},
      {std::string(kLong), "sk-a****yzAB"},
      {"ab\"d" + std::string(40, 'x') + "wxyz", "****"},  // a quote would break the JSON it is put in
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.value), c.want) << c.value;
}

TEST(SecretMask, MasksEachSecretWrittenPlainlyOrEscaped) {
  const SecretMask mask({kToken, kLong, "short", ""});
  const std::string t(kToken);
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing to hide", std::nullopt},
      {"a short word stays", std::nullopt},
      {"sk-e2e-secre", std::nullopt},
      {"401: token " + t + " was refused", "401: token **** was refused"},
      {t + t, "********"},
      {"{\"t\":\"" + t + "\",\"k\":\"" + std::string(kLong) + "\"}", "{\"t\":\"****\",\"k\":\"sk-a****yzAB\"}"},
      {"{\"t\":\"" + all_escaped(kToken) + "\"}", "{\"t\":\"****\"}"},
      {"{\"t\":\"\\u0073k-e2e\\u002dsecret!\"}", "{\"t\":\"****!\"}"},
      {"{\"t\":\"sk\\-e2e-secret\"}", std::nullopt},  // not an escape: the text is not the token
      {"\\\\" + t, "\\\\****"},
      {"\\" + t, "\\****"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.masked(c.text), c.want) << c.text;
}

// A run's mask knows the adapter's token and the run's own secrets (the
// person's login); the adapter's mask is left as it was.
TEST(SecretMask, ARunsMaskKnowsTheTokenAndTheRunsSecrets) {
  const SecretMask token({"sk-token-aaaaaaaa"});
  const SecretMask run = token.with({"person-refresh-bbbbbbbb", "short"});
  EXPECT_EQ(run.masked("a sk-token-aaaaaaaa b person-refresh-bbbbbbbb c short"), "a **** b **** c short");
  EXPECT_EQ(token.masked("person-refresh-bbbbbbbb"), std::nullopt);
}

TEST(SecretMask, MasksEscapesOfEveryKindAndKeepsTheLineJson) {
  const std::string token = "tok/\xc3\xa9\xf0\x9f\x98\x80-secret\"x";  // '/', 'é', an emoji, a quote
  const SecretMask mask({token});
  const std::string line =
      "{\"a\":\"tok\\/\\u00e9\\ud83d\\ude00-secret\\\"x\",\"b\":\"" + all_escaped("tok/") + "\xc3\xa9\xf0\x9f\x98\x80-secret\\\"x\"}";
  const auto masked = mask.masked(line);
  ASSERT_TRUE(masked);
  const auto doc = parse_json(*masked);
  ASSERT_TRUE(doc) << *masked;
  EXPECT_EQ(doc->at("a"), "****");
  EXPECT_EQ(doc->at("b"), "****");
}

// A line logged to diagnose a run may end in the beginning of a token the
// CLI ends in its next line: any 8 bytes of it are masked.
TEST(SecretMask, ALoggedLineShowsNoEightBytesOfAToken) {
  const SecretMask mask({kToken});
  const struct {
    std::string text, want;
  } cases[] = {
      {"nothing to hide", "nothing to hide"},
      {"key sk-e2e-secr", "key ****"},
      {"sk-e2e-s", "****"},
      {"sk-e2e- and -secret", "sk-e2e- and -secret"},  // seven bytes each
      {"x e2e-secret y", "x **** y"},
      {"sk-e2e-se, e2e-secret", "****, ****"},
      {"{\"t\":\"" + all_escaped(kToken) + "\"}", "{\"t\":\"****\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.without_pieces(c.text), c.want) << c.text;
}

// The masks are chosen so that no mask, with the text around it, makes a
// secret again: here a token that begins and ends with the same byte is
// written so that its last byte begins it again.
TEST(SecretMask, NoMaskJoinsWithItsNeighboursIntoTheSecret) {
  const std::string token = "a" + std::string(40, 'b') + "cdea";
  const SecretMask mask({token});
  const std::string text = token + token.substr(1) + " " + token.substr(0, token.size() - 1) + token;
  const auto masked = mask.masked(text);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find(token), std::string::npos) << *masked;
}

Chunk chunk(ChunkKind kind, std::string content, bool done = false) {
  Chunk c;
  c.kind = kind;
  c.content = std::move(content);
  c.done = done;
  return c;
}

// A run's chunks through MaskedChunks: what left, in order, and at every
// chunk how many bytes it held.
struct Passed {
  std::vector<Chunk> out;
  std::size_t most_held = 0;

  Passed(const SecretMask& mask, const std::vector<Chunk>& in) {
    MaskedChunks chunks(mask, [&](const Chunk& c) { out.push_back(c); });
    for (const Chunk& c : in) {
      chunks.pass(c);
      most_held = std::max(most_held, chunks.held_bytes());
    }
    chunks.finish();
  }
  // The contents of the chunks of `kind` joined, as the engine joins them.
  std::string of(ChunkKind kind) const {
    std::string all;
    for (const Chunk& c : out) {
      if (c.kind == kind) all += c.content;
    }
    return all;
  }
  // The kinds in order, a run of one kind named once.
  std::string kinds() const {
    std::string all;
    for (const Chunk& c : out) {
      const std::string k(to_text(c.kind));
      if (!all.ends_with(k + " ")) all += k + " ";
    }
    return all;
  }
};

// `text` as chunks of `kind`: whole, or a byte a chunk.
std::vector<Chunk> pieces(ChunkKind kind, const std::string& text, bool bytes) {
  if (!bytes) return {chunk(kind, text)};
  std::vector<Chunk> out;
  for (char c : text) out.push_back(chunk(kind, std::string(1, c)));
  return out;
}

// However a text is cut into pieces, what leaves is the text masked at
// once, and nothing that left, with all that left before it, holds the
// token.
TEST(MaskedChunks, AnyCutOfATextLeavesItMaskedAsAWhole) {
  const SecretMask mask({kToken});
  const std::string t(kToken);
  const std::vector<std::string> texts = {"Signing in with " + t + " now.", "sk-e2e-" + t + "sk", t + t,
                                         "x " + all_escaped(kToken) + " y", "C:\\new\\table sk-e2e-secre", "\\"};
  for (const std::string& text : texts) {
    const std::string whole = mask.masked(text).value_or(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const Passed p(mask, {chunk(ChunkKind::Text, text.substr(0, cut)), chunk(ChunkKind::Text, text.substr(cut))});
      EXPECT_EQ(p.of(ChunkKind::Text), whole) << text << " cut at " << cut;
    }
    std::string so_far;
    MaskedChunks chunks(mask, [&](const Chunk& c) {
      so_far += c.content;
      EXPECT_EQ(so_far.find(t), std::string::npos) << text;
    });
    for (const Chunk& c : pieces(ChunkKind::Text, text, true)) chunks.pass(c);
    chunks.finish();
    EXPECT_EQ(so_far, whole) << text;
  }
}

// A token begun at the end of one kind of block and ended at the start of
// another, cut anywhere, whole pieces or a byte a chunk: no byte of it
// leaves. Its mask shows where it begins, a cut mark where it ends; every
// block keeps its bytes and its place; what waits is never the token.
TEST(MaskedChunks, ATokenCutBetweenTwoKindsOfBlockLeavesNoPartOfIt) {
  const SecretMask mask({kToken});
  const std::string t(kToken);
  using K = ChunkKind;
  const K streamed[] = {K::Text, K::Thinking};
  // A tool call's text is its input, or its title (OpenCode names a call
  // by a title of its own words).
  struct Next {
    K kind;
    bool title = false;
  };
  const Next after[] = {{K::Text},     {K::Thinking}, {K::ToolUse},       {K::ToolResult},
                        {K::Question}, {K::Status},   {K::ToolUse, true}, {K::Error}};
  // The chunks a next text comes in, as a CLI writes it, and what of it a
  // person is shown.
  const auto next_of = [](Next next, const std::string& text, bool bytes) {
    const K kind = next.kind;
    if (kind == K::Text || kind == K::Thinking) return pieces(kind, text, bytes);
    Chunk c = chunk(kind, text);
    if (next.title) {
      c.content.clear();
      c.tool_name = text;
    } else if (kind == K::ToolUse) {
      c.content.clear();
      c.tool_input = Json{{"command", text}};
    } else if (kind == K::Question) {
      c.content.clear();
      QuestionItem q;
      q.question = text;
      c.questions.push_back(q);
    }
    return std::vector<Chunk>{c};
  };
  const auto shown = [](const Passed& p, Next next) {
    const K kind = next.kind;
    if (kind == K::Text || kind == K::Thinking) return p.of(kind);
    for (const Chunk& c : p.out) {
      if (c.kind != kind) continue;
      if (next.title) return c.tool_name;
      if (kind == K::ToolUse) return c.tool_input->value("command", "");
      if (kind == K::Question) return c.questions.at(0).question;
      return c.content;
    }
    return std::string("<none>");
  };
  for (const K first : streamed) {
    for (const Next next : after) {
      const K second = next.kind;
      if (first == second) continue;
      for (const auto& [bytes, escaped] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        for (std::size_t cut = 1; cut < t.size(); ++cut) {
          const std::string row = std::string(to_text(first)) + " then " + std::string(to_text(second)) +
                                  (next.title ? " title" : "") + (bytes ? " a byte a chunk" : "") +
                                  (escaped ? " escaped" : "") + ", cut at " + std::to_string(cut);
          const std::string begun = escaped ? all_escaped(t.substr(0, cut)) : t.substr(0, cut);
          std::vector<Chunk> in = pieces(first, "A " + begun, bytes);
          // The Claude CLI closes a thought before the next block.
          if (first == K::Thinking) in.push_back(chunk(K::Thinking, "", true));
          const auto head = next_of(next, t.substr(cut) + " B", bytes);
          in.insert(in.end(), head.begin(), head.end());
          const Passed p(mask, in);
          EXPECT_EQ(p.of(first), "A ****") << row;
          EXPECT_EQ(shown(p, next), "**** B") << row;
          EXPECT_EQ(p.kinds(), std::string(to_text(first)) + " " + std::string(to_text(second)) + " ") << row;
          if (!escaped) {
            EXPECT_LT(p.most_held, t.size()) << row;
          }
          if (first == K::Thinking) {
            const auto last =
                std::find_if(p.out.rbegin(), p.out.rend(), [](const Chunk& c) { return c.kind == K::Thinking; });
            EXPECT_TRUE(last->done) << row;
          }

          // The same tail before a text that does not end the token leaves
          // as it was, in its block, before that text.
          std::vector<Chunk> other = pieces(first, "A " + begun, bytes);
          const auto not_head = next_of(next, "X" + t.substr(cut) + " B", bytes);
          other.insert(other.end(), not_head.begin(), not_head.end());
          const Passed q(mask, other);
          EXPECT_EQ(q.of(first), "A " + begun) << row;
          EXPECT_EQ(shown(q, next), "X" + t.substr(cut) + " B") << row;
          EXPECT_EQ(q.kinds(), std::string(to_text(first)) + " " + std::string(to_text(second)) + " ") << row;
        }
      }
    }
  }
}

// A tool call leaves whole, but for one whose title ends in four or more
// bytes of a token: it waits for the next text or title, and the token is
// masked in both. Fewer show in the title (a mask shows four anyway), and
// the rest is masked where it comes, in a text, in the next call's title or
// in a result, as for a tool's input. The call's input strings, which come
// between its title and what follows in the joined texts, change nothing:
// a title reads on into the next text or title.
TEST(MaskedChunks, ATokenBegunInAToolTitleHasItsRestMasked) {
  const SecretMask mask({kToken});
  const std::string t(kToken);
  for (const bool input : {false, true}) {
    const auto titled = [&](std::string title) {
      Chunk c = chunk(ChunkKind::ToolUse, "");
      c.tool_id = "t1";
      c.tool_name = std::move(title);
      if (input) c.tool_input = Json{{"command", "ls -la"}, {"description", "List the files"}};
      return c;
    };
    for (std::size_t cut = 1; cut < t.size(); ++cut) {
      const std::string row = std::to_string(cut) + (input ? " with input" : "");
      const std::string begun = "run " + t.substr(0, cut);
      const std::string shown = cut >= 4 ? "run ****" : begun;
      const std::string rest = t.substr(cut) + " B";
      const Passed text(mask, {titled(begun), chunk(ChunkKind::Text, rest)});
      EXPECT_EQ(text.out.at(0).tool_name, shown) << row;
      EXPECT_EQ(text.of(ChunkKind::Text), "**** B") << row;
      EXPECT_EQ(text.kinds(), "tool_use text ") << row;
      // A text that goes on with the token a byte at a time.
      std::vector<Chunk> bytes = {titled(begun)};
      for (const Chunk& c : pieces(ChunkKind::Text, rest, true)) bytes.push_back(c);
      const Passed slow(mask, bytes);
      EXPECT_EQ(slow.out.at(0).tool_name, shown) << row;
      EXPECT_EQ(slow.of(ChunkKind::Text), "**** B") << row;
      const Passed title(mask, {titled(begun), titled(rest)});
      EXPECT_EQ(title.out.at(0).tool_name, shown) << row;
      EXPECT_EQ(title.out.at(1).tool_name, "**** B") << row;
      if (input) {
        EXPECT_EQ(*title.out.at(1).tool_input, *titled("").tool_input) << row;
      }
      if (!input) {
        const Passed result(mask, {titled(begun), chunk(ChunkKind::ToolResult, rest)});
        EXPECT_EQ(result.out.at(0).tool_name, shown) << row;
        EXPECT_EQ(result.of(ChunkKind::ToolResult), "**** B") << row;
      }
      // A call whose title the next chunk does not go on with leaves as it
      // was, before that chunk; so does one before a thought.
      const Passed other(mask, {titled(begun), chunk(ChunkKind::Text, "X" + rest)});
      EXPECT_EQ(other.out.at(0).tool_name, begun) << row;
      EXPECT_EQ(other.of(ChunkKind::Text), "X" + rest) << row;
      const Passed thought(mask, {titled(begun), chunk(ChunkKind::Thinking, rest)});
      EXPECT_EQ(thought.out.at(0).tool_name, begun) << row;
      EXPECT_EQ(thought.kinds(), "tool_use thinking ") << row;
      // A text that ends in the token's beginning reads on into a title.
      const Passed before(mask, {chunk(ChunkKind::Text, "A " + t.substr(0, cut)), titled(rest)});
      EXPECT_EQ(before.of(ChunkKind::Text), "A ****") << row;
      EXPECT_EQ(before.out.back().tool_name, "**** B") << row;
    }
  }
  // A whole token in a title is masked as in an input.
  Chunk c = chunk(ChunkKind::ToolUse, "");
  c.tool_name = "curl " + t;
  EXPECT_EQ(Passed(mask, {c}).out.at(0).tool_name, "curl ****");
}

// A secret the mask learns while the run goes is masked in every chunk
// from then on, whole or cut; a secret it knew and had begun to see before
// is masked where it began.
TEST(MaskedChunks, ASecretLearntWhileTheRunGoesIsMaskedFromThenOn) {
  const std::string t(kToken), fresh(kLong);
  std::string reply;
  MaskedChunks chunks(SecretMask({kToken}), [&](const Chunk& c) { reply += c.content; });
  chunks.pass(chunk(ChunkKind::Text, "A sk-e2e"));
  chunks.learn({fresh, t, "short"});
  EXPECT_EQ(chunks.mask().size(), 2u);
  chunks.pass(chunk(ChunkKind::Text, "-secret, then " + fresh + " and " + fresh.substr(0, 20)));
  chunks.pass(chunk(ChunkKind::Text, fresh.substr(20) + " B"));
  chunks.finish();
  EXPECT_EQ(reply, "A ****, then sk-a****yzAB and sk-a****yzAB B");
}

// A token across three blocks (a text, a thought, a text) is masked in
// each; the run's end passes on a tail that waited, as it was; figures
// pass on a held thought.
TEST(MaskedChunks, WhatWaitsLeavesMaskedOrWhole) {
  const SecretMask mask({kToken});
  const Passed three(mask, {chunk(ChunkKind::Text, "a sk-"), chunk(ChunkKind::Thinking, "e2e"),
                            chunk(ChunkKind::Text, "-secret b")});
  EXPECT_EQ(three.of(ChunkKind::Text), "a ******** b");
  EXPECT_EQ(three.of(ChunkKind::Thinking), "****");
  EXPECT_EQ(three.kinds(), "text thinking text ");

  const Passed ended(mask, {chunk(ChunkKind::Thinking, "so sk-e2e"), chunk(ChunkKind::Text, "x sk-e2e-secr")});
  EXPECT_EQ(ended.of(ChunkKind::Thinking), "so sk-e2e");
  EXPECT_EQ(ended.of(ChunkKind::Text), "x sk-e2e-secr");
  EXPECT_EQ(ended.kinds(), "thinking text ");

  // Figures would close a held thought: it leaves before them, and the
  // token's rest is cut where it comes.
  Chunk usage;
  usage.kind = ChunkKind::Usage;
  const Passed figures(mask, {chunk(ChunkKind::Thinking, "so sk-e2e"), usage, chunk(ChunkKind::Text, "-secret x")});
  EXPECT_EQ(figures.of(ChunkKind::Thinking), "so sk-e2e");
  EXPECT_EQ(figures.of(ChunkKind::Text), "**** x");
  EXPECT_EQ(figures.kinds(), "thinking usage text ");
}

// Where the text cannot wait (a tool's call comes between two texts), what
// left cannot be called back: the rest of the token is masked where it
// comes.
TEST(MaskedChunks, ATokenCutWhereTheTextCannotWaitHasItsRestMasked) {
  const SecretMask mask({kToken});
  Chunk tool;
  tool.kind = ChunkKind::ToolUse;
  tool.tool_id = "t1";
  const Passed p(mask, {chunk(ChunkKind::Text, "key: sk-e2e"), tool, chunk(ChunkKind::Text, "-secret, done")});
  EXPECT_EQ(p.of(ChunkKind::Text), "key: sk-e2e****, done");
  EXPECT_EQ(p.kinds(), "text tool_use text ");
}

TEST(MaskedChunks, MasksTheRunAsTheEngineJoinsIt) {
  const SecretMask mask({kToken});
  std::vector<Chunk> got;
  MaskedChunks chunks(mask, [&](const Chunk& c) { got.push_back(c); });
  const auto text = [](std::string s) { return chunk(ChunkKind::Text, std::move(s)); };
  Chunk tool;
  tool.kind = ChunkKind::ToolUse;
  tool.tool_id = "t1";
  tool.tool_input = Json{{"command", "curl -H 'x-api-key: sk-e2e-secret'"}, {"n", {1, "sk-e2e-secret"}}};
  Chunk result;
  result.kind = ChunkKind::ToolResult;
  result.tool_id = "t1";
  result.content = "echoed sk-e2e-secret";
  Chunk usage;
  usage.kind = ChunkKind::Usage;

  chunks.pass(chunk(ChunkKind::Thinking, "I hold sk-e2e"));
  chunks.pass(chunk(ChunkKind::Thinking, "-secret.", true));
  chunks.pass(text("Signing in with sk-e"));
  chunks.pass(usage);
  chunks.pass(text("2e-secret now; "));
  chunks.pass(text("and sk-"));
  chunks.pass(tool);
  chunks.pass(result);
  chunks.pass(text("e2e-secret again sk-e2e"));
  chunks.finish();

  std::string kinds, reply, thought;
  for (const auto& c : got) {
    kinds += std::string(to_text(c.kind)) + (c.done ? "!" : "") + " ";
    if (c.kind == ChunkKind::Text) reply += c.content;
    if (c.kind == ChunkKind::Thinking) thought += c.content;
  }
  // The held tail goes before the chunk that cannot wait; figures pass a
  // held text.
  EXPECT_EQ(kinds, "thinking thinking! text usage text text text tool_use tool_result text text ");
  EXPECT_EQ(thought, "I hold ****.");
  EXPECT_EQ(reply, "Signing in with **** now; and sk-**** again sk-e2e");
  ASSERT_EQ(got.size(), 11u);
  ASSERT_TRUE(got[7].tool_input);
  EXPECT_EQ(*got[7].tool_input, (Json{{"command", "curl -H 'x-api-key: ****'"}, {"n", {1, "****"}}}));
  EXPECT_EQ(got[8].content, "echoed ****");
}

}  // namespace
}  // namespace orbana::agent::cli
