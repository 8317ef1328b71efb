#include "base/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

namespace orbana {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorKind::Invalid, "not positive");
  return v;
}

TEST(Error, WrapPrefixesStepAndKeepsKind) {
  auto r = parse_positive(-1);
  ASSERT_FALSE(r);
  Error outer = wrap("failed to read config", wrap("decode", r.error()));
  EXPECT_EQ(outer.message(), "failed to read config: decode: not positive");
  EXPECT_TRUE(is_invalid(outer));
  EXPECT_FALSE(is_not_found(outer));
  EXPECT_EQ(*parse_positive(3), 3);
}

// A finer kind is a code, not the message's words: it survives wrapping,
// and an error that only says the same words does not have it.
TEST(Error, CodesSurviveWrappingAndAreNotTheirWords) {
  static constexpr ErrorCode kBusy{"busy"};
  static constexpr ErrorCode kOther{"busy"};
  const Error coded = wrap("failed to start", fail(ErrorKind::Conflict, kBusy, "busy: try later").value());
  EXPECT_TRUE(coded.has_code(kBusy));
  EXPECT_FALSE(coded.has_code(kOther)) << "codes compare by identity";
  EXPECT_TRUE(is_conflict(coded));
  EXPECT_EQ(coded.message(), "failed to start: busy: try later");
  EXPECT_FALSE(Error(ErrorKind::Conflict, "busy: try later").has_code(kBusy));
  EXPECT_EQ(Error(ErrorKind::Conflict, "busy").code(), nullptr);
}

Result<std::string> describe(int v) {
  if (v > 9) return fail(ErrorKind::Conflict, "too many digits");
  return "n=" + std::to_string(v);
}

// and_then takes continuations that return a Result and keeps the Result
// type (so the outcome is still must-use); the first error stops the chain
// with its kind and text.
TEST(Error, AndThenChainsResults) {
  static_assert(std::is_same_v<decltype(parse_positive(1).and_then(describe)), Result<std::string>>);
  struct Case {
    int input;
    std::optional<std::string> value;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {3, "n=3", ErrorKind::Internal, ""},
      {0, std::nullopt, ErrorKind::Invalid, "not positive"},
      {12, std::nullopt, ErrorKind::Conflict, "too many digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<int> first = parse_positive(c.input);
    for (const Result<std::string>& r : {first.and_then(describe), parse_positive(c.input).and_then(describe)}) {
      if (c.value) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.value);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }

  int calls = 0;
  auto step = [&calls]() -> Status {
    ++calls;
    return {};
  };
  const Status failed = fail(ErrorKind::NotFound, "gone");
  Status after = failed.and_then(step);
  ASSERT_FALSE(after);
  EXPECT_TRUE(is_not_found(after.error()));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Status{}.and_then(step));
  EXPECT_EQ(calls, 1);
}

// A plain tl::expected (what tl's own map gives) becomes a Result, and a
// Result takes values and errors by assignment.
TEST(Error, ResultConvertsAndAssigns) {
  Result<int> r = parse_positive(4).map([](int v) { return v * 2; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8);
  r = fail(ErrorKind::Deadline, "late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_deadline(r.error()));
  r = 5;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace orbana
