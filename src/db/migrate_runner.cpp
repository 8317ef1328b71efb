/*
 * Compares a folder of numbered SQL files with the rows of a version table in SQLite and runs the
 * up or down part of the files that the requested direction calls for. Both directions start by
 * listing the folder and reading the current version, then hand one file at a time to run_file,
 * which parses it and commits its SQL together with the change to the version table. That table is
 * the only state kept between runs; it is created on first use, and the current version is derived
 * from it afresh rather than cached. BEGIN does not nest in SQLite, so the connection must not be
 * inside a transaction when migrations run.
 */
#include "db/migrate_runner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace orbana::db {
namespace {

namespace fs = std::filesystem;

// Ties the statement to a scope, so the early returns below cannot leak it.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Copies the text, because SQLite may overwrite its buffer on the next call on the connection.
// Call it right after the failing call.
std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Compiles the first statement in `sql`. The length is passed along, so the view needs no
// terminating null.
Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    // After a failed prepare `raw` is null and finalizing null does nothing, so the message read
    // next is still the one of the prepare.
    sqlite3_finalize(raw);
    return fail(db_error(db));
  }
  return Stmt(raw);
}

// Runs all statements of `sql` in order and stops at the first that fails. It opens no
// transaction, so undoing the earlier statements is up to the caller.
Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // SQLite may fail without supplying a message; the generic text of the result code then stands
  // in. The text is copied before the buffer is freed.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return fail(std::move(text));
}

// Leaves the connection outside any transaction, whatever state a failed
// statement left it in (SQLite rolls some failures back by itself).
void roll_back_open_transaction(sqlite3* db) {
  // Autocommit is off exactly while a transaction is open, and a ROLLBACK outside one would itself
  // be an error.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Returns a view into `s`, valid as long as the text behind it. Blank input gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives length
  // 2.
  return s.substr(b, e - b + 1);
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it passes the check below and comes
  // back as an empty string.
  text << in.rdbuf();
  if (in.bad()) return fail("read " + path.string() + ": " + std::strerror(errno));
  return std::move(text).str();
}

std::string format_ms(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// Two statements meant for one exec call inside a transaction. AUTOINCREMENT never reuses an id,
// even after rows are deleted, so descending id is newest first. The version 0 row marks a
// database with nothing applied yet.
const std::string kCreateTable = "CREATE TABLE " + std::string(kMigrationTable) +
                                 " (\n"
                                 "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                 "  version_id INTEGER NOT NULL,\n"
                                 "  is_applied INTEGER NOT NULL,\n"
                                 "  tstamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
                                 ");\n"
                                 "INSERT INTO " +
                                 std::string(kMigrationTable) + " (version_id, is_applied) VALUES (0, 1);";

}  // namespace

Result<std::vector<MigrationFile>> list_migrations(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ErrorKind::NotFound, "read migrations folder " + dir.string() + ": " + ec.message());

  std::vector<MigrationFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("read migrations folder " + dir.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    std::string_view view = name;
    size_t digits = 0;
    while (digits < view.size() && view[digits] >= '0' && view[digits] <= '9') ++digits;
    // The length test also keeps view[digits] in range. "1_.sql" has 6 characters where 1 + 2 + 4
    // = 7 are needed, so it is passed over.
    constexpr std::string_view kExt = ".sql";
    // "<digits>_<name>.sql" with a name of at least one character.
    if (digits == 0 || view.size() < digits + 2 + kExt.size() || view[digits] != '_' || !view.ends_with(kExt)) {
      continue;
    }
    std::error_code type_ec;
    // Drops directories with a matching name, and also entries whose type cannot be read.
    if (!it->is_regular_file(type_ec)) continue;

    int64_t version = 0;
    auto [end, err] = std::from_chars(view.data(), view.data() + digits, version);
    // The characters are known to be digits, so this can only fail for a value above the int64_t
    // maximum. Leading zeros do not matter: "00010" gives 10.
    if (err != std::errc() || end != view.data() + digits) {
      return fail(ErrorKind::Invalid, "migration version out of range: " + name);
    }
    // Version 0 belongs to the row written with the table, so a file must not claim it.
    if (version == 0) return fail(ErrorKind::Invalid, "migration version must be above 0: " + name);
    files.push_back({version, std::move(name), it->path()});
  }

  // Sorts by number, not by name: "9_b.sql" comes before "00010_c.sql". The callers rely on this
  // order.
  std::sort(files.begin(), files.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.version < b.version; });
  // Equal versions are neighbours after the sort, so comparing each file with the one before it
  // finds them.
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].version == files[i - 1].version) {
      return fail(ErrorKind::Invalid, "duplicate migration version " + std::to_string(files[i].version) + ": " +
                                          files[i - 1].name + " and " + files[i].name);
    }
  }
  return files;
}

// Walks the text line by line through the sections Before, Up and Down, which can only move
// forward. Markers are compared after trimming, so indentation and a trailing "\r" do no harm. A
// file without a down marker is accepted and gets an empty down part.
Result<MigrationScript> parse_migration(std::string_view text) {
  auto quoted = [](std::string_view marker) { return "\"" + std::string(marker) + "\""; };
  auto invalid = [](std::string message) { return fail(ErrorKind::Invalid, std::move(message)); };
  enum class Section { Before, Up, Down } section = Section::Before;
  MigrationScript script;
  // Reported once the up marker turns up; a file that has no up marker gets the "no marker" error
  // instead.
  bool stray_statement = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // Moves past the line break, or to the end when the last line has none, which ends the loop.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;

    std::string_view t = trim(line);
    if (t == kUpMarker) {
      if (stray_statement) return invalid("statement before the " + quoted(kUpMarker) + " marker");
      if (section != Section::Before) {
        return invalid("more than one " + quoted(kUpMarker) + " marker or one after " + quoted(kDownMarker));
      }
      section = Section::Up;
      continue;
    }
    if (t == kDownMarker) {
      if (section == Section::Before) return invalid(quoted(kDownMarker) + " before " + quoted(kUpMarker));
      if (section == Section::Down) return invalid("more than one " + quoted(kDownMarker) + " marker");
      section = Section::Down;
      continue;
    }
    switch (section) {
      case Section::Before:
        // SQL here would silently never run.
        if (!t.empty() && !t.starts_with("--")) stray_statement = true;
        break;
      case Section::Up:
        // Keeps the line untrimmed, since blanks may matter inside an SQL string. A last line
        // without a break gains one.
        script.up.append(line).push_back('\n');
        break;
      case Section::Down:
        script.down.append(line).push_back('\n');
        break;
    }
  }
  if (section == Section::Before) return invalid("no " + quoted(kUpMarker) + " marker");
  return script;
}

MigrationRunner::MigrationRunner(sqlite3* db, Sink progress) : db_(db), progress_(std::move(progress)) {}

void MigrationRunner::log(std::string_view line) const {
  if (progress_) {
    progress_(line);
  } else {
    std::cerr << line << '\n';
  }
}

Result<bool> MigrationRunner::table_exists() {
  auto stmt = prepare(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt) return tl::unexpected(stmt.error());
  // SQLITE_STATIC lets SQLite keep the pointer without copying, which is fine for a constant that
  // lives as long as the program.
  sqlite3_bind_text(stmt->get(), 1, kMigrationTable.data(), static_cast<int>(kMigrationTable.size()), SQLITE_STATIC);
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db_));
}

// Looks for the table without a lock first, so the usual case takes no write lock. A read-only
// connection returns the false it found.
Result<bool> MigrationRunner::ensure_table() {
  auto exists = table_exists();
  if (!exists || *exists || sqlite3_db_readonly(db_, "main") == 1) return exists;

  // Under the write lock, so two processes starting on a fresh file do not
  // both add the version 0 record.
  if (auto s = exec(db_, "BEGIN IMMEDIATE"); !s) return fail_wrap("create version table", s.error());
  Status created;
  // Another process may have created the table between the first look and getting the lock. In
  // that case `created` stays a success and the COMMIT just releases the lock.
  exists = table_exists();
  if (!exists) {
    created = tl::unexpected(exists.error());
  } else if (!*exists) {
    created = exec(db_, kCreateTable);
  }
  if (created) created = exec(db_, "COMMIT");
  if (!created) {
    // A failed COMMIT can leave the transaction open, so this covers that case as well as a failed
    // CREATE.
    roll_back_open_transaction(db_);
    return fail_wrap("create version table", created.error());
  }
  if (verbose_) log("created version table " + std::string(kMigrationTable));
  return true;
}

// Reads the rows from the highest id down and keeps the first one met per version, so the result
// is ordered by when records were added, not by version number.
Result<std::vector<std::pair<int64_t, MigrationRunner::Record>>> MigrationRunner::newest_records() {
  std::vector<std::pair<int64_t, Record>> records;
  auto exists = ensure_table();
  if (!exists) return tl::unexpected(exists.error());
  if (!*exists) return records;  // read-only database that was never migrated

  auto stmt =
      prepare(db_, "SELECT version_id, is_applied, tstamp FROM " + std::string(kMigrationTable) + " ORDER BY id DESC");
  if (!stmt) return tl::unexpected(stmt.error());
  std::set<int64_t> seen;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    int64_t version = sqlite3_column_int64(stmt->get(), 0);
    if (!seen.insert(version).second) continue;
    Record r;
    r.applied = sqlite3_column_int64(stmt->get(), 1) != 0;
    // The pointer is valid only until the next step, hence the copy. A null time stamp leaves the
    // string empty.
    if (auto* ts = sqlite3_column_text(stmt->get(), 2)) r.tstamp = reinterpret_cast<const char*>(ts);
    records.emplace_back(version, std::move(r));
  }
  // The loop also ends on an error; the partial list is then discarded.
  if (rc != SQLITE_DONE) return fail(db_error(db_));
  return records;
}

// Takes the applied version recorded last, which need not be the highest number.
Result<int64_t> MigrationRunner::current_version() {
  auto records = newest_records();
  if (!records) return tl::unexpected(records.error());
  for (const auto& [version, record] : *records) {
    if (record.applied) return version;
  }
  return 0;
}

// Reads and parses the file before BEGIN, so a missing or malformed file never touches the
// database. Errors carry the file name in front.
Status MigrationRunner::run_file(const MigrationFile& file, bool up) {
  auto failed = [&](const Error& e) { return fail_wrap(file.name, e); };
  auto text = read_file(file.path);
  if (!text) return failed(text.error());
  auto script = parse_migration(*text);
  if (!script) return failed(script.error());
  const std::string& sql = up ? script->up : script->down;
  if (verbose_) {
    log(std::string(up ? "applying " : "rolling back ") + file.name + " (" + std::to_string(sql.size()) +
        " bytes of SQL)");
  }

  auto start = std::chrono::steady_clock::now();
  Status s = exec(db_, "BEGIN");
  if (!s) return failed(s.error());
  s = exec(db_, sql);
  if (s) {
    // Rolling back deletes all rows of the version, including those marked not applied.
    // roll_back_above relies on this to move on to an older version.
    std::string record_sql =
        up ? "INSERT INTO " + std::string(kMigrationTable) + " (version_id, is_applied) VALUES (?, 1)"
           : "DELETE FROM " + std::string(kMigrationTable) + " WHERE version_id = ?";
    auto stmt = prepare(db_, record_sql);
    if (!stmt) {
      s = tl::unexpected(stmt.error());
    } else {
      sqlite3_bind_int64(stmt->get(), 1, file.version);
      if (sqlite3_step(stmt->get()) != SQLITE_DONE) s = fail(db_error(db_));
    }
  }
  if (s) s = exec(db_, "COMMIT");
  if (!s) {
    roll_back_open_transaction(db_);
    // The error text was copied when the failure happened, so the ROLLBACK before this cannot
    // replace it.
    return failed(s.error());
  }
  log(std::string(up ? "applied " : "rolled back ") + file.name + " (" +
      format_ms(std::chrono::steady_clock::now() - start) + ")");
  return {};
}

Status MigrationRunner::apply_pending(const fs::path& dir, int64_t target) {
  auto files = list_migrations(dir);
  if (!files) return tl::unexpected(files.error());
  if (verbose_) log("reading migrations from " + dir.string() + ": " + std::to_string(files->size()) + " files");
  auto current = current_version();
  if (!current) return tl::unexpected(current.error());

  int applied = 0;
  // The ascending order allows the break at the first file above `target`. With version 3 current,
  // a late file 2 is passed over and 4 runs. A failure ends the run, and files already committed
  // stay.
  for (const auto& file : *files) {
    if (file.version <= *current) continue;
    if (file.version > target) break;
    if (auto s = run_file(file, true); !s) return s;
    ++applied;
  }
  if (applied == 0) {
    log("no migrations to apply; current version: " + std::to_string(*current));
    return {};
  }
  auto now = current_version();
  if (!now) return tl::unexpected(now.error());
  log("database is at version " + std::to_string(*now));
  return {};
}

// The largest int64_t serves as "no limit".
Status MigrationRunner::up(const fs::path& dir) { return apply_pending(dir, std::numeric_limits<int64_t>::max()); }

Status MigrationRunner::up_to(const fs::path& dir, int64_t target) { return apply_pending(dir, target); }

// Serves both down and down_to. At version 0 a single step is an error, while down_to reports that
// there is nothing to do.
Status MigrationRunner::roll_back_above(const fs::path& dir, int64_t target, bool one_step) {
  auto files = list_migrations(dir);
  if (!files) return tl::unexpected(files.error());
  auto current = current_version();
  if (!current) return tl::unexpected(current.error());
  if (one_step && *current == 0) return fail(ErrorKind::Invalid, "no migration to roll back (version 0)");

  // The test against 0 below keeps the version 0 row even when `target` is negative.
  int rolled_back = 0;
  // Each step removes every record of one version, so the loop ends.
  while (*current > target && *current > 0) {
    auto file =
        std::find_if(files->begin(), files->end(), [&](const MigrationFile& f) { return f.version == *current; });
    if (file == files->end()) {
      return fail(ErrorKind::NotFound,
                  "no migration file of version " + std::to_string(*current) + " in " + dir.string());
    }
    if (auto s = run_file(*file, false); !s) return s;
    ++rolled_back;
    // The next version comes from the table, since numbers may have gaps: after 10 it can be 9 and
    // then 1. Reading it before the one-step break also makes the final log line right.
    current = current_version();
    if (!current) return tl::unexpected(current.error());
    if (one_step) break;
  }
  if (rolled_back == 0) {
    log("no migrations to roll back; current version: " + std::to_string(*current));
  } else {
    log("database is at version " + std::to_string(*current));
  }
  return {};
}

Status MigrationRunner::down(const fs::path& dir) { return roll_back_above(dir, 0, true); }

Status MigrationRunner::down_to(const fs::path& dir, int64_t target) { return roll_back_above(dir, target, false); }

Result<std::vector<MigrationStatus>> MigrationRunner::status(const fs::path& dir) {
  auto files = list_migrations(dir);
  if (!files) return tl::unexpected(files.error());
  auto records = newest_records();
  if (!records) return tl::unexpected(records.error());

  // Records come newest first: the first applied one is the current version.
  int64_t current = 0;
  bool found_current = false;
  // Points into `records`, which must stay unchanged while the map is in use.
  std::map<int64_t, const Record*> by_version;
  for (const auto& [version, record] : *records) {
    if (record.applied && !found_current) {
      current = version;
      found_current = true;
    }
    by_version.emplace(version, &record);
  }

  std::vector<MigrationStatus> out;
  out.reserve(files->size());
  for (auto& file : *files) {
    MigrationStatus st;
    auto it = by_version.find(file.version);
    if (it != by_version.end() && it->second->applied) {
      st.state = MigrationState::Applied;
      st.applied_at = it->second->tstamp;
    } else {
      // With version 3 current, an unapplied file 2 is Skipped and file 4 is Pending. A version
      // whose newest record is marked not applied counts as unapplied.
      st.state = file.version < current ? MigrationState::Skipped : MigrationState::Pending;
    }
    // Empties the entry in `files`, so it has to come after the last use of file.version.
    st.file = std::move(file);
    out.push_back(std::move(st));
  }
  return out;
}

Result<std::string> MigrationRunner::status_listing(const fs::path& dir) {
  auto entries = status(dir);
  if (!entries) return tl::unexpected(entries.error());
  std::string text =
      "    Applied At (UTC)          Migration\n"
      "    ========================================\n";
  for (const auto& e : *entries) {
    std::string when = e.state == MigrationState::Applied   ? e.applied_at
                       : e.state == MigrationState::Pending ? "Pending"
                                                            : "Skipped (below current)";
    // Pads to a common column: a 19-character time stamp gets 5 blanks, the 23-character skipped
    // text gets one. Longer text is not cut.
    if (when.size() < 24) when.resize(24, ' ');
    text += "    " + when + "  -- " + e.file.name + "\n";
  }
  return text;
}

}  // namespace orbana::db
