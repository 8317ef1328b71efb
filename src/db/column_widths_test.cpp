#include "db/column_widths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::db {
namespace {

// Each statement with one text of 256 characters at the position `wide`
// (the others short): refused exactly when that bind is a bounded column.
TEST(ColumnWidths, PairsEachPlaceholderWithItsColumn) {
  const std::string wide(256, 'w');
  struct Case {
    const char* sql;
    int wide;  // index of the wide bind
    bool refused;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO projects (id, name, description) VALUES (?, ?, ?)", 1, true},
      {"INSERT INTO projects (id, name, description) VALUES (?, ?, ?)", 2, false},  // TEXT, unbounded
      {"insert into `projects` (`id`, `name`) values (?, ?)", 1, true},
      // A literal before the placeholders shifts nothing.
      {"INSERT INTO threads (id, status, name) VALUES (?, 'active', ?)", 1, true},
      // A second row pairs its binds with the same columns.
      {"INSERT INTO threads (id, name) VALUES (?, ?), (?, ?)", 3, true},
      {"INSERT INTO threads (id, name) VALUES (?, ?), (?, ?)", 2, false},
      // Binds after the row (an upsert's update part) are not paired.
      {"INSERT INTO threads (id, name) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET status = ?", 2, false},
      {"UPDATE threads SET name = ?, description = ? WHERE id = ?", 0, true},
      // An expression's placeholders are counted, not paired.
      {"UPDATE threads SET status = COALESCE(?, status), name = ? WHERE name = ?", 1, true},
      {"UPDATE threads SET status = COALESCE(?, status), name = ? WHERE name = ?", 0, false},
      // Placeholders of the condition are no column's value.
      {"UPDATE threads SET description = ? WHERE name = ?", 1, false},
      {"UPDATE skills SET use_count = use_count + 1, status = ? WHERE id = ?", 0, true},
      {"DELETE FROM threads WHERE name = ?", 0, false},
      {"SELECT id FROM threads WHERE name = ?", 0, false},
      {"INSERT INTO unknown_table (name) VALUES (?)", 0, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts(4, "short");
    texts[c.wide] = wide;
    const std::vector<Arg> args(texts.begin(), texts.end());
    const Status s = check_widths(c.sql, args);
    EXPECT_EQ(!s, c.refused) << c.sql << " with bind " << c.wide << " wide";
    if (!s) {
      EXPECT_TRUE(is_too_long(s.error())) << s.error().message();
      EXPECT_TRUE(is_invalid(s.error()));
    }
  }
}

TEST(ColumnWidths, CountsCharactersNotBytes) {
  std::string accented;
  for (int i = 0; i < 255; ++i) accented += "\xC3\xA9";  // 510 bytes
  const std::string sql = "UPDATE agent_configs SET name = ? WHERE id = ?";
  EXPECT_TRUE(check_widths(sql, std::vector<Arg>{Arg(accented), Arg("id")}));
  const std::string over = accented + "e";
  const Status s = check_widths(sql, std::vector<Arg>{Arg(over), Arg("id")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "name is too long: at most 255 characters");
  EXPECT_TRUE(is_too_long(wrap("failed to update agent config", s.error())));
  EXPECT_FALSE(is_too_long(Error(ErrorKind::Internal, s.error().message())));
}

}  // namespace
}  // namespace orbana::db
