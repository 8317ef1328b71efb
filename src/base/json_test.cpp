/*
 * Checks writing, parsing and typed member reads of the JSON module against fixed expected texts.
 * Most tests are tables of rows run through one loop, and several feed the output of one direction
 * into the other, so that dump_json and parse_json have to agree. Text from nested_objects drives
 * the depth and stack tests, where the outcome depends on the thread's stack size as well as on
 * the values. Reads of single members go through describe, which turns each outcome, errors
 * included, into one string a row can compare.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace orbana {
namespace {

// The number rows sit on both sides of the exponent limits: 1e20 is written out in full and 1e21
// is not, 0.000001 stays decimal and 1e-7 does not. The two 64-bit extremes show that integers do
// not pass through a double, which could not hold them exactly.
TEST(Json, DumpWritesWhatGoWrites) {
  struct Case {
    Json value;
    std::string text;
  };
  // The bell literal is split before "del" because a hex escape takes in all hex digits that
  // follow, so "d" and "e" would join \x07. Byte 0x7F is expected unescaped. The object row lists
  // "b" before "a" to show that keys are not sorted. The four binary bytes come out as a padded
  // base64 string.
  const std::vector<Case> cases = {
      {Json(1.0), "1"},
      {Json(-2.5), "-2.5"},
      {Json(0.1), "0.1"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(-0.0), "-0"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Json("tab\tnl\ncr\rbs\\bell\x07" "del\x7F"), R"("tab\tnl\ncr\rbs\\bell\u0007del)" "\x7F\""},
      {Json("caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9"), "\"caf\xC3\xA9 \\u2028 \\u2029\""},
      {Json(nullptr), "null"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"b", 1}, {"a", Json::array({true, nullptr})}}, R"({"b":1,"a":[true,null]})"},
      {Json::binary({0x66, 0x6F, 0x6F, 0x62}), R"("Zm9vYg==")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.value), c.text);
}

TEST(Json, DumpReplacesInvalidUtf8InValuesAndKeys) {
  Json doc = Json::object();
  // E2 82 is a three-byte sequence cut short and gives two replacements. ED A0 80 encodes a
  // surrogate, which UTF-8 forbids, and gives three. The literal is split because "A" is a hex
  // digit and would extend \x82.
  doc["k\xFF"] = "a\xE2\x82" "A\xED\xA0\x80z";
  const std::string text = dump_json(doc);
  EXPECT_EQ(text, R"({"k\ufffd":"a\ufffd\ufffdA\ufffd\ufffd\ufffdz"})");
  // The same repair as to_valid_utf8, so both paths agree.
  const auto back = parse_json(text);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(to_valid_utf8("k\xFF")).get<std::string>(), to_valid_utf8("a\xE2\x82" "A\xED\xA0\x80z"));
}

// Empty containers stay on one line as {} and [] even when indenting, while the nested object "n"
// shows the indent growing from two spaces to four.
TEST(Json, DumpIndentMatchesMarshalIndent) {
  const Json doc = {{"name", "x"}, {"tags", Json::array({"a", "b"})}, {"empty", Json::object()},
                    {"none", Json::array()}, {"n", {{"v", 2}}}};
  EXPECT_EQ(dump_json(doc, 2),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"n\": {\n"
            "    \"v\": 2\n"
            "  }\n"
            "}");
}

TEST(Json, ParseAcceptsWhatGoAccepts) {
  // Invalid UTF-8 inside a string is taken, repaired byte by byte.
  auto r = parse_json("{\"s\":\"a\xFF\xE2\x82\"}");
  ASSERT_TRUE(r) << r.error().message();
  // Three bad bytes, FF, E2 and 82, become three copies of EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(r->at("s").get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  r = parse_json("  [1, 2.5, \"x\", null, {\"k\": [ ]}]  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_json(*r), R"([1,2.5,"x",null,{"k":[]}])");
  // The text check above cannot tell integer 1 from float 1.0, since both are written as "1", so
  // the stored type is checked separately.
  EXPECT_TRUE((*r)[0].is_number_integer());
}

// A repeated key keeps its last member alone, with that member's place, so
// the members stand in the order the text last gave them.
TEST(Json, RepeatedKeyKeepsTheLastMemberAtItsPlace) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In the third row "a" is dropped twice and ends up after "c". In the last row the second "o"
  // discards the first one whole, nested members included, and the repeated "y" inside the
  // surviving value is still reduced to 2.
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":1,"b":2,"a":3,"c":4,"a":5})", R"({"b":2,"c":4,"a":5})"},
      {R"({"a":1,"b":2,"a":3,"b":4})", R"({"a":3,"b":4})"},
      {R"({"a":{"x":1},"b":0,"a":[2]})", R"({"b":0,"a":[2]})"},
      {R"({"a":1,"b":2,"b":3})", R"({"a":1,"b":3})"},
      {R"({"a":null,"A":1,"a":2})", R"({"A":1,"a":2})"},  // keys differ in case only: both stay
      {R"([{"k":1,"j":2,"k":3},{"k":4}])", R"([{"j":2,"k":3},{"k":4}])"},
      {R"({"o":{"k":1,"j":{"k":0,"k":9},"k":3},"o":{"z":{"y":1,"y":2},"w":0}})", R"({"o":{"z":{"y":2},"w":0}})"},
  };
  for (const auto& c : cases) {
    const auto r = parse_json(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(dump_json(*r), c.want) << c.text;
  }
}

TEST(Json, ParseErrorsAreInvalid) {
  // Besides broken syntax, the rows cover empty input, a second document after the first, and a
  // raw control byte inside a string, which JSON requires to be escaped.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} {}", "nul", "\"\x01\"", "{'a':1}"}) {
    const auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is_invalid(r.error())) << bad;
    // rfind with start position 0 can match only at the front, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
    // The JSON library's own exception tag must not show through in the message.
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  }
}

// Objects nested to the limit, each with a member after the nested one, so
// every level's member vector grows while holding the whole subtree.
std::string nested_objects(int depth) {
  // Depth 2 gives {"a":{"a":1,"b":2},"b":2}. The text is already in compact form, so tests can
  // compare it directly with a dump.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < depth; ++i) text += ",\"b\":2}";
  return text;
}

// Runs fn on a thread with the given stack; ASan reports an overflow.
void on_stack(std::size_t bytes, void (*fn)()) {
  // Uses pthreads because std::thread offers no way to choose the stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  // The function pointer travels through the void* argument and is cast back on the new thread.
  // That is why fn is a plain function pointer: a lambda passed here cannot capture anything.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* f) -> void* { reinterpret_cast<void (*)()>(f)(); return nullptr; },
                           reinterpret_cast<void*>(fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Tests exactly the limit and one level more, for arrays and objects alike, so that a limit off by
// one fails in either direction. arrays(2) is "[[]]".
TEST(Json, ParseLimitsNesting) {
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const std::string& deepest : {arrays(kMaxJsonDepth), nested_objects(kMaxJsonDepth)}) {
    const auto r = parse_json(deepest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dump_json(*r), deepest);
  }
  for (const std::string& too_deep : {arrays(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1)}) {
    const auto r = parse_json(too_deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth of " + std::to_string(kMaxJsonDepth));
  }
}

// Parsing does not recurse per level: a document at the limit parses on a
// quarter-megabyte stack. (Growing an object's members by copying copied
// each member's subtree recursively and overflowed here.)
TEST(Json, ParseAtTheLimitNeedsLittleStack) {
  on_stack(256 * 1024, [] {
    // The result is destroyed inside this lambda, so tearing the document down has to fit the
    // small stack too.
    const auto r = parse_json(nested_objects(kMaxJsonDepth));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["b"], 2);
  });
}

// What callers do with a parsed document (copy, compare, dump, destroy)
// does recurse; at the limit it fits a default thread stack.
TEST(Json, DocumentAtTheLimitIsUsableOnAThread) {
  std::thread([] {
    const auto r = parse_json(nested_objects(kMaxJsonDepth));
    ASSERT_TRUE(r);
    const Json copy = *r;
    EXPECT_EQ(copy, *r);
    EXPECT_EQ(dump_json(copy), nested_objects(kMaxJsonDepth));
    // The library's own dump gives the same text here because the document holds just small
    // integers and plain keys, nothing the two writers format differently.
    EXPECT_EQ(copy.dump(), nested_objects(kMaxJsonDepth));
  }).join();
}

// One object with many members must not cost time quadratic in its size
// (ordered_map's own insertion searches every key before each insert).
TEST(Json, ParseLargeObjectKeepsOrderAndIsLinear) {
  std::string text = "{";
  const int n = 100000;
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Every even key again, through the index: each repeat takes the place
  // of the last member.
  for (int i = 0; i < n; i += 2) text += "\"k" + std::to_string(i) + "\":-" + std::to_string(i) + ",";
  // This member follows the loops' trailing comma, which would otherwise make the text invalid.
  text += "\"last\":0}";
  const auto start = std::chrono::steady_clock::now();
  const auto r = parse_json(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  // The 50000 repeats add no members: 100000 distinct keys plus "last" make 100001.
  ASSERT_EQ(r->size(), static_cast<std::size_t>(n + 1));
  // The odd keys were never repeated, so they come first and fill places 0 to 49999. The even keys
  // follow from place 50000 in the order of their repeats, which puts k500 at 50000 + 250.
  EXPECT_EQ(r->begin().key(), "k1");
  EXPECT_EQ(std::next(r->begin(), n / 2 - 1).key(), "k99999");
  EXPECT_EQ(std::next(r->begin(), n / 2).key(), "k0");
  EXPECT_EQ(std::next(r->begin(), n / 2 + 250).key(), "k500");
  EXPECT_EQ(r->at("k500").get<int>(), -500);
  EXPECT_EQ(r->at("k99999").get<int>(), 99999);
  EXPECT_EQ(std::prev(r->end()).key(), "last");
  // Linear work takes well under a second even with sanitizers; the
  // quadratic path takes minutes.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Each row reads one member and describes what came back.
template <class T>
std::string describe(const Json& obj, std::string_view key) {
  const auto r = read_field<T>(obj, key);
  // An error of another kind gets a suffix that no expected text contains, so its row fails.
  if (!r) return "error: " + r.error().message() + (is_invalid(r.error()) ? "" : " (wrong kind)");
  switch (r->state) {
    case Field<T>::Absent: return "absent";
    case Field<T>::Null: return "null";
    case Field<T>::Value:
      // Json and vectors need branches of their own: a Json is dumped as it stands, and a vector
      // goes through to_json_array.
      if constexpr (std::is_same_v<T, Json>) {
        return "value " + dump_json(r->value);
      } else if constexpr (json_detail::is_vector<T>::value) {
        return "value " + dump_json(to_json_array(r->value));
      } else {
        return "value " + dump_json(Json(r->value));
      }
  }
  return "?";
}

TEST(Json, ReadFieldTellsAbsentNullAndValueApart) {
  const Json obj = *parse_json(
      R"({"s":"x","n":null,"i":5,"f":1.5,"b":true,"neg":-1,"big":300,"huge":18446744073709551615,)"
      R"("list":["a",null,"b"],"mixed":["a",1],"obj":{"k":1}})");
  struct Case {
    // Each row reads a different type T, so the call is wrapped in a function that hides T.
    std::function<std::string()> read;
    std::string want;
  };
  // The integer rows probe the range checks: 300 exceeds the 255 of uint8 but fits int16, -1 fits
  // no unsigned type, and the largest uint64 is too big for int64. A null inside a list becomes
  // "", whereas one wrong element refuses the whole list, and the error then names the array, not
  // the element.
  const std::vector<Case> cases = {
      {[&] { return describe<std::string>(obj, "s"); }, R"(value "x")"},
      {[&] { return describe<std::string>(obj, "missing"); }, "absent"},
      {[&] { return describe<std::string>(obj, "n"); }, "null"},
      {[&] { return describe<int>(obj, "n"); }, "null"},
      {[&] { return describe<std::string>(obj, "i"); },
       R"(error: json: cannot unmarshal number into field "i" of type string)"},
      {[&] { return describe<std::int64_t>(obj, "i"); }, "value 5"},
      {[&] { return describe<double>(obj, "i"); }, "value 5"},
      {[&] { return describe<double>(obj, "f"); }, "value 1.5"},
      {[&] { return describe<int>(obj, "f"); }, R"(error: json: cannot unmarshal number into field "f" of type int32)"},
      {[&] { return describe<int>(obj, "b"); }, R"(error: json: cannot unmarshal bool into field "b" of type int32)"},
      {[&] { return describe<bool>(obj, "b"); }, "value true"},
      {[&] { return describe<bool>(obj, "s"); }, R"(error: json: cannot unmarshal string into field "s" of type bool)"},
      {[&] { return describe<std::uint32_t>(obj, "neg"); },
       R"(error: json: cannot unmarshal number into field "neg" of type uint32)"},
      {[&] { return describe<std::uint8_t>(obj, "big"); },
       R"(error: json: cannot unmarshal number into field "big" of type uint8)"},
      {[&] { return describe<std::int16_t>(obj, "big"); }, "value 300"},
      {[&] { return describe<std::int64_t>(obj, "huge"); },
       R"(error: json: cannot unmarshal number into field "huge" of type int64)"},
      {[&] { return describe<std::uint64_t>(obj, "huge"); }, "value 18446744073709551615"},
      {[&] { return describe<std::vector<std::string>>(obj, "list"); }, R"(value ["a","","b"])"},
      {[&] { return describe<std::vector<std::string>>(obj, "mixed"); },
       R"(error: json: cannot unmarshal array into field "mixed" of type []string)"},
      {[&] { return describe<std::vector<std::string>>(obj, "s"); },
       R"(error: json: cannot unmarshal string into field "s" of type []string)"},
      {[&] { return describe<Json>(obj, "obj"); }, R"(value {"k":1})"},
      {[&] { return describe<Json>(obj, "n"); }, "null"},
      {[&] { return describe<std::string>(Json::array(), "s"); }, R"(error: json: cannot read field "s" from array)"},
  };
  // The row number identifies a failing case, since the functions cannot be printed.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].read(), cases[i].want) << "row " << i;
}

TEST(Json, ListsAreNullOnlyWhenAbsent) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(dump_json(to_json_array(none)), "[]");
  EXPECT_EQ(dump_json(to_json_array(two)), R"(["a","b"])");
  // T is spelled out because it cannot be deduced from nullptr. A null pointer means no list,
  // while the pointer to an empty vector in the next line means an empty one.
  EXPECT_EQ(dump_json(array_or_null<std::string>(nullptr)), "null");
  EXPECT_EQ(dump_json(array_or_null(&none)), "[]");
  EXPECT_EQ(dump_json(array_or_null(std::optional<std::vector<int>>())), "null");
  EXPECT_EQ(dump_json(array_or_null(std::optional<std::vector<int>>(std::vector<int>{}))), "[]");
  EXPECT_EQ(dump_json(array_or_null(std::optional<std::vector<int>>({1, 2}))), "[1,2]");
}

}  // namespace
}  // namespace orbana
