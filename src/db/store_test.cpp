/*
 * Tests the store helpers for paging, search patterns, JSON columns, missing rows, ids and the
 * clock. The cases that need real SQL run through a fixture that opens a fresh SQLite file in its
 * own temporary directory and removes it afterwards. The others call the helpers directly and need
 * no database.
 */
#include "db/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/time.h"
#include "db/sqlite.h"

namespace orbana::db {
namespace {

namespace fs = std::filesystem;

TEST(Store, PagingIsClamped) {
  struct Case {
    std::int64_t page, size, want_page, want_size, want_offset;
  };
  // A page below 1 becomes 1, a size below 1 becomes 20 and a size above 100 becomes 100. The
  // offset follows from the clamped values: page 3 of size 500 gives (3 - 1) * 100 = 200.
  const std::vector<Case> cases = {
      {0, 0, 1, 20, 0},      {3, 500, 3, 100, 200}, {-5, 10, 1, 10, 0},
      {2, 100, 2, 100, 100}, {1, 101, 1, 100, 0},   {4, -1, 4, 20, 60},
  };
  for (const auto& c : cases) {
    Page p = clamp_page(c.page, c.size);
    EXPECT_EQ(p.page, c.want_page) << c.page << "," << c.size;
    EXPECT_EQ(p.limit(), c.want_size) << c.page << "," << c.size;
    EXPECT_EQ(p.offset(), c.want_offset) << c.page << "," << c.size;
  }
}

class StoreSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orbana-store-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = open_sqlite((dir_ / "t.db").string(), ctx_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The database is closed before its directory goes, so no open handle is left on deleted
    // files.
    db_.reset();
    fs::remove_all(dir_);
  }

  ContextPtr ctx_ = background();
  fs::path dir_;
  std::unique_ptr<Database> db_;
};

// The percent sign and underscore in a search text stay LIKE wildcards instead of being escaped,
// and the rows are picked to show the difference.
TEST_F(StoreSqliteTest, SearchTextKeepsItsWildcards) {
  ASSERT_TRUE(db_->exec(ctx_, "CREATE TABLE t (name TEXT NOT NULL)"));
  for (const char* name : {"50%", "150 apples", "abc50", "5 0", "x5x0", "fifty"}) {
    ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t (name) VALUES (?)", name));
  }
  auto names = [&](std::string_view search) {
    std::vector<std::string> out;
    auto rows = db_->query(ctx_, "SELECT name FROM t WHERE name LIKE ? ORDER BY rowid", like_pattern(search));
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.get<std::string>(0).value());
    }
    return out;
  };
  // The text is wrapped in percent signs as it stands, so a search for 50% finds every row
  // containing 50, not just the one with a percent sign.
  EXPECT_EQ(like_pattern("50%"), "%50%%");
  EXPECT_EQ(names("50%"), (std::vector<std::string>{"50%", "150 apples", "abc50"}));
  // The underscore stands for exactly one character between 5 and 0, so 150 apples and abc50 do
  // not match.
  EXPECT_EQ(names("5_0"), (std::vector<std::string>{"5 0", "x5x0"}));

  // Page 2 of 20 over 25 rows: the last 5.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t (name) VALUES (?)", "more"));
  // Size 0 falls back to 20, so the offset is 20; the 6 rows from above and the 19 new ones leave
  // 5 for this page.
  Page p = clamp_page(2, 0);
  auto page = db_->query(ctx_, "SELECT name FROM t ORDER BY rowid LIMIT ? OFFSET ?", p.limit(), p.offset());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 5u);
}

TEST_F(StoreSqliteTest, JsonColumnsRoundTripFromTextOrBytes) {
  ASSERT_TRUE(db_->exec(ctx_, "CREATE TABLE t (k INTEGER PRIMARY KEY, doc BLOB)"));
  const std::optional<std::vector<std::string>> tags = std::vector<std::string>{"a", "b"};
  // An empty optional is encoded as the JSON word null, which is a stored document and not an SQL
  // NULL; rows 3 and 5 below cover both.
  const std::optional<std::vector<std::string>> absent;
  auto tags_json = encode_json_column(tags);
  auto absent_json = encode_json_column(absent);
  ASSERT_TRUE(tags_json && absent_json);
  EXPECT_EQ(*tags_json, R"(["a","b"])");
  EXPECT_EQ(*absent_json, "null");
  const std::string raw = R"({"b":1,"a":[true]})";

  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t VALUES (1, ?), (2, ?), (3, ?), (4, ?), (5, NULL), (6, ?), (7, ?)",
                        Blob{*tags_json}, *tags_json, Blob{*absent_json}, raw_json(raw), "not json", Blob{""}));
  auto rows = db_->query(ctx_, "SELECT typeof(doc), doc FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  // Must be fatal, since the loop below indexes want by row number.
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ((*rows)[0].get<std::string>(0).value(), "blob");
  EXPECT_EQ((*rows)[1].get<std::string>(0).value(), "text");

  const std::vector<std::vector<std::string>> want = {{"a", "b"}, {"a", "b"}, {}, {}, {}, {}, {}};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto stored = (*rows)[i].get<std::optional<std::string>>(1);
    ASSERT_TRUE(stored) << stored.error().message();
    // Starts with a leftover value to show that decoding clears the target even when the column is
    // NULL, malformed, empty or of another JSON shape.
    std::vector<std::string> decoded{"stale"};
    decode_json_column(*stored, decoded);
    EXPECT_EQ(decoded, want[i]) << "row " << i + 1;
    std::optional<std::vector<std::string>> maybe;
    decode_json_column(*stored, maybe);
    // Just the first two rows hold an array of strings; for the rest the optional ends up empty.
    EXPECT_EQ(maybe.has_value(), i < 2) << "row " << i + 1;
  }
  // A raw document comes back byte for byte, unchecked.
  EXPECT_EQ((*rows)[3].get<std::string>(1).value(), raw);
  std::map<std::string, Json> as_map;
  decode_json_column((*rows)[3].get<std::optional<std::string>>(1).value(), as_map);
  EXPECT_EQ(as_map.size(), 2u);
}

TEST(Store, MissingRowStyles) {
  Error none = no_rows_error();
  Error boom(ErrorKind::Unavailable, "database is locked");

  // The cause decides which of the two messages is used: a missing row takes the first, any other
  // failure the second, which keeps its kind.
  Error a = not_found_or_failed(none, "command not found", "failed to find command");
  EXPECT_EQ(a.message(), "command not found: sql: no rows in result set");
  EXPECT_TRUE(is_not_found(a));
  Error b = not_found_or_failed(boom, "command not found", "failed to find command");
  EXPECT_EQ(b.message(), "failed to find command: database is locked");
  EXPECT_EQ(b.kind(), ErrorKind::Unavailable);

  // A missing row turns into an empty optional, while a real failure must stay an error and not
  // pass for an absent row.
  EXPECT_EQ(none_if_no_rows<int>(tl::unexpected(none)).value(), std::nullopt);
  EXPECT_EQ(none_if_no_rows<int>(7).value(), 7);
  EXPECT_FALSE(none_if_no_rows<int>(tl::unexpected(boom)));
}

TEST(Store, IdsAreReadWithoutChecking) {
  const std::string text = "0b9c8d7e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  EXPECT_EQ(read_id(text).to_string(), text);
  EXPECT_TRUE(read_id("not-an-id").is_nil());
  EXPECT_TRUE(read_optional_id(std::nullopt).is_nil());
  EXPECT_EQ(id_or_null(std::nullopt), std::nullopt);
  // A nil id is still a value and is written as zeros; only an absent optional becomes NULL.
  EXPECT_EQ(id_or_null(Uuid::nil()), "00000000-0000-0000-0000-000000000000");
}

TEST(Store, NowIsUnixMilliseconds) {
  FakeClock clock(from_unix_millis(1772330400123));
  EXPECT_EQ(now_millis(clock), 1772330400123);
}

}  // namespace
}  // namespace orbana::db
