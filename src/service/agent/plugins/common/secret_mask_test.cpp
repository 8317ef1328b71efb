#include "service/agent/plugins/common/secret_mask.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// Feeds `pieces` to a stream; the texts that left, in order.
std::vector<std::string> streamed(const SecretMask& mask, const std::vector<std::string>& pieces) {
  SecretStream stream(mask);
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(stream.add(p));
  out.push_back(stream.flush());
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t;
  return all;
}

// However a text is cut into pieces, no text that left, with all that left
// before it, holds the token, and the whole is the text masked at once.
TEST(SecretStream, AnyCutOfTheTextLeavesItMaskedAsAWhole) {
  const SecretMask mask({kToken});
  const std::string t(kToken);
  const std::vector<std::string> texts = {"Signing in with " + t + " now.", "sk-e2e-" + t + "sk", t + t,
                                         "x " + all_escaped(kToken) + " y", "C:\\new\\table sk-e2e-secre", "\\"};
  for (const std::string& text : texts) {
    const std::string whole = mask.masked(text).value_or(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const auto out = streamed(mask, {text.substr(0, cut), text.substr(cut)});
      EXPECT_EQ(out[0].find(t), std::string::npos) << text << " cut at " << cut;
      EXPECT_EQ(joined(out), whole) << text << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    const auto out = streamed(mask, bytes);
    std::string so_far;
    for (const auto& o : out) {
      so_far += o;
      EXPECT_EQ(so_far.find(t), std::string::npos) << text;
    }
    EXPECT_EQ(so_far, whole) << text;
  }
}

// A block ends mid-token: what left cannot be called back, so the rest of
// the token is masked where it comes.
TEST(SecretStream, ATokenCutByAFlushHasItsRestMasked) {
  const SecretMask mask({kToken});
  SecretStream stream(mask);
  std::string all = stream.add("key: sk-e2e");
  EXPECT_EQ(all, "key: ");
  all += stream.flush();
  all += stream.add("-secret, done");
  all += stream.flush();
  EXPECT_EQ(all, "key: sk-e2e****, done");
}

TEST(MaskedChunks, MasksTheRunAsTheEngineJoinsIt) {
  const SecretMask mask({kToken});
  std::vector<Chunk> got;
  MaskedChunks chunks(mask, [&](const Chunk& c) { got.push_back(c); });
  const auto text = [](std::string s) {
    Chunk c;
    c.content = std::move(s);
    return c;
  };
  Chunk thinking;
  thinking.kind = ChunkKind::Thinking;
  thinking.content = "I hold sk-e2e";
  Chunk thought_end;
  thought_end.kind = ChunkKind::Thinking;
  thought_end.content = "-secret.";
  thought_end.done = true;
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

  chunks.pass(thinking);
  chunks.pass(thought_end);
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
  // The held tail goes before the chunk that ends its block; a usage
  // figure ends none.
  EXPECT_EQ(kinds, "thinking thinking! text usage text text text tool_use tool_result text text ");
  EXPECT_EQ(thought, "I hold ****.");
  EXPECT_EQ(reply, "Signing in with **** now; and sk-**** again sk-e2e");
  ASSERT_EQ(got.size(), 11u);
  ASSERT_TRUE(got[7].tool_input);
  EXPECT_EQ(*got[7].tool_input, (Json{{"command", "curl -H 'x-api-key: ****'"}, {"n", {1, "****"}}}));
  EXPECT_EQ(got[8].content, "echoed ****");
}

// A reply with thoughts or tool results holds every chunk's content
// joined: a token begun in a text and ended in a tool's result has its end
// masked there.
TEST(MaskedChunks, ATokenSplitAcrossKindsOfChunkHasItsEndMasked) {
  const SecretMask mask({kToken});
  std::string joined;
  MaskedChunks chunks(mask, [&](const Chunk& c) { joined += c.content; });
  Chunk text;
  text.content = "key sk-e2e";
  Chunk result;
  result.kind = ChunkKind::ToolResult;
  result.content = "-secret is it";
  chunks.pass(text);
  chunks.pass(result);
  chunks.finish();
  EXPECT_EQ(joined, "key sk-e2e**** is it");
}

}  // namespace
}  // namespace orbana::agent::cli
