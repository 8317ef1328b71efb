#pragma once
// Lists that go on past a row they cannot read. A row holding a value this
// server never writes (a message role, a registry sync status, a human
// task status of some other program or a hand edit) is left out of the
// list and logged, so one damaged row hides nothing else: not the rest of
// the page, and not, through a thread's history, every later run of its
// thread. Reads of one row by its key stay strict and fail on such a row.
// Not for use outside src/repo.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database.h"

namespace orbana::repo::detail {

// "<column> IN ('a', 'b', ...)" over `texts`, the values this server
// writes to `column` (plain words). A count made with it leaves out what a
// list skips for holding any other value, so the two agree.
std::string written_values(std::string_view column, std::initializer_list<std::string_view> texts);

// Logs "Unreadable row skipped" as a warning with the table, the row's id
// (its first column) and why, through the store's logger (none: nowhere).
void log_unreadable_row(const db::Database& db, std::string_view table, const db::Row& row, const Error& why);

// Each row read by `read` (Status(const db::Row&, T&)), in order; the rows
// it fails are skipped and logged.
template <class T, class Read>
std::vector<T> read_readable(const db::Database& db, std::string_view table, const db::Rows& rows, Read&& read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    T item{};
    if (Status s = read(row, item); !s) {
      log_unreadable_row(db, table, row, s.error());
      continue;
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace orbana::repo::detail
