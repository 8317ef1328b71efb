#include "db/store_error.h"

#include <gtest/gtest.h>

namespace orbana::db {
namespace {

// The log names a statement by its verb and table, and never carries a
// literal written into the text.
TEST(StatementHead, NamesVerbAndTableOnly) {
  struct Case {
    std::string_view sql, head;
  };
  const Case cases[] = {
      {"INSERT INTO agent_configs (id, name) VALUES (?, ?)", "INSERT INTO agent_configs"},
      {"  select a.id, b.name from projects a JOIN threads b ON a.id = b.project_id", "select FROM projects"},
      {"UPDATE threads SET name = ? WHERE id = ?", "UPDATE threads"},
      {"DELETE FROM rules WHERE id = ?", "DELETE FROM rules"},
      {"SELECT COUNT(*) FROM `skills`", "SELECT FROM `skills`"},
      {"SELECT 'sk-secret' AS k", "SELECT"},
      {"UPDATE", "UPDATE"},
      {"PRAGMA max_page_count = 5", "PRAGMA max_page_count 5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statement_head(c.sql), c.head) << c.sql;
}

}  // namespace
}  // namespace orbana::db
