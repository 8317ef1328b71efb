/*
 * Carries out one migrate command on a SQLite file and turns the outcome into an exit status.
 * run() wraps the arguments in a Tool, which picks a handler by the command word; the handler
 * checks its arguments, opens the database, makes a backup if asked, and hands migrations to
 * db::MigrationRunner or plain SQL to sqlite3_exec. Lower steps return Result or Status values,
 * and a failure that stops the command ends in output_error. The order inside a handler matters:
 * opening can create the file, and the backup must come before the change.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli.h"
#include "db/migrate_runner.h"

namespace orbana::migrate {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr close the connection on every return path, including a handle whose opening
// failed, which SQLite still expects to be closed.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// The JSON answer; zero and empty fields are left out.
struct MigrateResult {
  bool success = false;
  int64_t current_version = 0;
  int64_t target_version = 0;
  int64_t migrations = 0;
  std::string backup_path;
  std::string error;
  std::string message;
};

// strftime gives 0 when the text does not fit, which would make the result empty. The longest
// format used here yields 20 characters, well within the 64.
std::string format_local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The conventional log line: "2006/01/02 15:04:05 message", local time.
void log_line(std::string_view message) {
  std::string line = format_local_time("%Y/%m/%d %H:%M:%S ");
  line.append(message).push_back('\n');
  std::cerr << line << std::flush;
}

// An empty path counts as missing, and so does one that cannot be examined: with an error code
// given, exists() returns false instead of throwing.
bool file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

// Creates the missing folders above `path` with mode 0755 (less the umask).
// Failures are left for the open that follows to report.
void make_parent_folders(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  fs::path built;
  // Works from the top down, since mkdir makes one level at a time: "/a/b/c.db" tries "/", "/a"
  // and "/a/b". Levels that are already there fail harmlessly.
  for (const auto& part : parent) {
    built /= part;
    ::mkdir(built.c_str(), 0755);
  }
}

Result<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; the read is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // SQLite may leave no message, so the code's general text stands in. The text is copied before
  // sqlite3_free releases the original; freeing null does nothing.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return fail(std::move(text));
}

// One connection, foreign keys off, a five second wait on a locked file, and
// a read of the schema so a file that is not a database fails here.
Result<Db> open_db(const std::string& path, bool read_only) {
  sqlite3* raw = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, as SQLite usually hands back a handle even when
  // opening fails. The error text is read from that handle, which is null only if it could not be
  // allocated.
  Db db(raw);
  if (rc != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  if (auto s = exec(raw, "PRAGMA foreign_keys = OFF"); !s) return tl::unexpected(s.error());
  if (auto s = exec(raw, "SELECT COUNT(*) FROM sqlite_master"); !s) return tl::unexpected(s.error());
  return db;
}

class Tool {
 public:
  explicit Tool(const CliArgs& args) : args_(args) {}

  int run() {
    const std::string& c = args_.command;
    if (c == "up") return run_up();
    if (c == "down") return run_down();
    if (c == "version") return run_version();
    if (c == "run") return run_run();
    // "status" is also the fallback for a command word that matches none of the above.
    return run_status();
  }

 private:
  // Returns 1 so that a handler can report and leave in one statement. In JSON mode the error goes
  // to standard output like any other answer, with success left at false.
  int output_error(const std::string& message) const {
    if (args_.json_output) {
      MigrateResult r;
      r.error = message;
      print_json(r);
    } else {
      log_line("Error: " + message);
    }
    return 1;
  }

  int output_result(const MigrateResult& r) const {
    if (args_.json_output) {
      print_json(r);
    } else {
      std::cout << "✓ " << r.message << '\n';
    }
    return 0;
  }

  static void print_json(const MigrateResult& r) {
    Json j;
    j["success"] = r.success;
    if (r.current_version != 0) j["currentVersion"] = r.current_version;
    if (r.target_version != 0) j["targetVersion"] = r.target_version;
    if (r.migrations != 0) j["migrations"] = r.migrations;
    if (!r.backup_path.empty()) j["backupPath"] = r.backup_path;
    if (!r.error.empty()) j["error"] = r.error;
    if (!r.message.empty()) j["message"] = r.message;
    std::cout << dump_json(j, 2) << '\n';
  }

  // The runner works on the caller's raw handle, so the Db that owns it must stay alive as long as
  // the runner is used.
  db::MigrationRunner make_runner(sqlite3* db) const {
    db::MigrationRunner runner(db, [](std::string_view line) { log_line(line); });
    runner.set_verbose(args_.verbose);
    return runner;
  }

  // Copies the open database through SQLite's backup interface, which reads
  // a consistent snapshot including pages still in a write-ahead log, unlike
  // a copy of the main file's bytes. An empty result means no backup.
  std::string create_backup(sqlite3* source) const {
    // The copy lies beside the database: for "d.db" it is "d.db.backup-" followed by the local
    // date and time to the second.
    std::string name = args_.db_path + ".backup-" + format_local_time("%Y%m%d-%H%M%S");
    auto made = copy_database(source, name);
    if (!made) {
      std::error_code ec;
      // Clears away a partly written copy, so that no incomplete file keeps the name of a backup.
      fs::remove(name, ec);
      if (args_.verbose) log_line("备份失败: " + made.error().message());
      return {};
    }
    if (args_.verbose) log_line("备份已创建: " + name);
    return name;
  }

  static Status copy_database(sqlite3* source, const std::string& name) {
    std::error_code ec;
    fs::remove(name, ec);  // replace an earlier file of the same name
    // Removing a file that does not exist is no error, so `ec` is set only when an existing one
    // could not be removed.
    if (ec) return fail("remove " + name + ": " + ec.message());
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db target(raw);
    if (rc != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_backup* backup = sqlite3_backup_init(raw, "main", source, "main");
    if (backup == nullptr) return fail(sqlite3_errmsg(raw));
    // -1 asks for all the pages in a single step. Complete success is SQLITE_DONE, not SQLITE_OK.
    rc = sqlite3_backup_step(backup, -1);
    // Called before `rc` is judged, so the backup object is released on failure too.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
    // Closes the copy before its mode is changed. chmod then sets 0644 exactly, whatever the umask
    // made of it at creation.
    target.reset();
    if (::chmod(name.c_str(), 0644) != 0) return fail("chmod " + name + ": " + std::strerror(errno));
    return {};
  }

  int report_version(bool with_listing) {
    // Answered before open_db, which would create the missing file. Asking for the version must
    // not leave a new database behind.
    if (!file_exists(args_.db_path)) {
      if (args_.json_output) {
        MigrateResult r;
        r.success = true;
        r.message = "database not found";
        print_json(r);
      } else {
        std::cout << "Current version: 0 (database not found)\n";
      }
      return 0;
    }
    auto db = open_db(args_.db_path, false);
    if (!db) return output_error("打开数据库失败: " + db.error().message());
    auto runner = make_runner(db->get());
    auto version = runner.current_version();
    if (!version) return output_error("获取版本失败: " + version.error().message());

    // JSON mode ends here for both commands, so the listing appears in the text form only. Version
    // 0 is left out of the JSON, as print_json skips zeros.
    if (args_.json_output) {
      MigrateResult r;
      r.success = true;
      r.current_version = *version;
      print_json(r);
      return 0;
    }
    std::cout << "Current version: " << *version << '\n';
    if (!with_listing) return 0;
    if (args_.migrations_dir.empty()) {
      std::cout << "\n(Use --version to check pending migrations)\n";
      return 0;
    }
    std::cout << "\nMigration status:\n";
    // If the listing cannot be made it is left out; the version has been printed by then and the
    // status stays 0.
    if (auto listing = runner.status_listing(args_.migrations_dir)) std::cout << *listing;
    return 0;
  }

  int run_status() { return report_version(true); }
  int run_version() { return report_version(false); }

  int run_up() {
    const std::string& dir = args_.migrations_dir;
    if (dir.empty()) return output_error("需要指定 --version 或 --dir");
    std::error_code ec;
    if (!fs::exists(dir, ec)) return output_error("迁移目录不存在: " + dir);
    if (args_.db_path.empty()) return output_error("需要指定 --db 参数");

    // Noted before open_db creates the file. The folder creation, the backup and the final message
    // all depend on whether it was there at the start.
    bool existed = file_exists(args_.db_path);
    // Leaves before the folder is made and the file opened for writing, so a dry run changes
    // nothing on disk.
    if (args_.dry_run) return dry_run_up(existed);
    if (!existed) make_parent_folders(args_.db_path);

    auto db = open_db(args_.db_path, false);
    if (!db) return output_error("打开数据库失败: " + db.error().message());
    auto runner = make_runner(db->get());
    auto current = runner.current_version();
    if (!current) return output_error("获取版本失败: " + current.error().message());

    MigrateResult r;
    // A file that is new or still at version 0 gets no backup.
    if (args_.backup && existed && *current > 0) r.backup_path = create_backup(db->get());

    // Targets start at 1. The default 0 and negative numbers count as not given and go to up(),
    // which takes no limit.
    Status applied = args_.target >= 1 ? runner.up_to(dir, args_.target) : runner.up(dir);
    if (!applied) return output_error("迁移失败: " + applied.error().message());

    int64_t now = runner.current_version().value_or(-1);
    int64_t tables = count_tables(db->get());
    r.success = true;
    // In this answer "current" is the version before the run and "target" the one reached. Going
    // from 3 to 7 gives currentVersion 3, targetVersion 7, migrations 4 and the message "migrated
    // 4 versions (3 -> 7)".
    r.current_version = *current;
    r.target_version = now;
    r.migrations = now - *current;
    if (!existed) {
      r.message =
          "initialized database with " + std::to_string(tables) + " tables (version " + std::to_string(now) + ")";
    } else if (r.migrations < 1) {
      r.message = "no migrations needed (version " + std::to_string(*current) + ")";
    } else {
      r.message = "migrated " + std::to_string(r.migrations) + " versions (" + std::to_string(*current) + " -> " +
                  std::to_string(now) + ")";
    }
    output_result(r);
    // The JSON answer already carries the path, so this line is for the text form.
    if (!args_.json_output && !r.backup_path.empty()) std::cout << "  Backup: " << r.backup_path << '\n';
    return 0;
  }

  // Reports what `up` would do without creating the file, its folder or the
  // version table: an existing file is opened read-only, a missing one is
  // read as an empty database.
  int dry_run_up(bool existed) {
    // `existed` doubles as the read-only flag: true for the real file, false for the empty
    // in-memory database.
    auto db = open_db(existed ? args_.db_path : ":memory:", existed);
    if (!db) return output_error("打开数据库失败: " + db.error().message());
    auto runner = make_runner(db->get());
    auto current = runner.current_version();
    if (!current) return output_error("获取版本失败: " + current.error().message());
    std::cout << "Dry-run: would migrate from version " << *current << '\n';
    if (auto listing = runner.status_listing(args_.migrations_dir)) std::cout << *listing;
    return 0;
  }

  // Leaves out SQLite's own tables, such as sqlite_sequence. If the query cannot be prepared or
  // run the count is 0, and finalizing a null statement does nothing.
  static int64_t count_tables(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    int64_t count = 0;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return count;
  }

  int run_down() {
    if (args_.migrations_dir.empty()) return output_error("需要指定 --version 或 --dir");
    if (args_.db_path.empty()) return output_error("需要指定 --db 参数");
    // Unlike `up`, this needs an existing file. Without the check open_db would create an empty
    // one to roll back.
    if (!file_exists(args_.db_path)) return output_error("数据库不存在");
    if (args_.dry_run) {
      std::cout << "Dry-run: would rollback one migration\n";
      return 0;
    }

    auto db = open_db(args_.db_path, false);
    if (!db) return output_error("打开数据库失败: " + db.error().message());
    MigrateResult r;
    // Made before the rollback, so it holds the state that is about to be undone.
    if (args_.backup) r.backup_path = create_backup(db->get());

    auto runner = make_runner(db->get());
    // As in run_up, a target below 1 counts as not given; down() is then called without one.
    Status done =
        args_.target >= 1 ? runner.down_to(args_.migrations_dir, args_.target) : runner.down(args_.migrations_dir);
    if (!done) return output_error("回滚失败: " + done.error().message());

    r.success = true;
    r.target_version = runner.current_version().value_or(-1);
    return output_result(r);
  }

  int run_run() {
    const std::string& file = args_.file;
    if (file.empty()) return output_error("需要指定 --file 参数");
    struct stat st {};
    // Only a path that is really absent is reported here. Other failures, such as a lack of
    // permission, go on to read_whole_file, whose message includes the system's reason.
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return output_error("SQL 文件不存在: " + file);
    }
    // The SQL is read in full before the database is touched, so an unreadable file cannot leave a
    // new, empty database behind.
    auto content = read_whole_file(file);
    if (!content) return output_error("读取文件失败: " + content.error().message());
    if (args_.db_path.empty()) return output_error("需要指定 --db 参数");

    if (args_.dry_run) {
      if (args_.json_output) {
        MigrateResult r;
        r.success = true;
        r.message = "dry-run: would execute SQL file";
        print_json(r);
        return 0;
      }
      constexpr size_t kPreview = 500;
      // Counted in bytes: 500 are shown whole, 501 are cut to 500 and followed by "...".
      std::string preview = content->size() > kPreview ? content->substr(0, kPreview) + "..." : *content;
      std::cout << "Dry-run: would execute " << file << '\n' << "Content preview:\n" << preview << '\n';
      return 0;
    }

    // Has to precede open_db, as in run_up. A file created by this run has nothing to back up.
    bool existed = file_exists(args_.db_path);
    if (!existed) make_parent_folders(args_.db_path);
    auto db = open_db(args_.db_path, false);
    if (!db) return output_error("打开数据库失败: " + db.error().message());
    MigrateResult r;
    if (args_.backup && existed) r.backup_path = create_backup(db->get());

    // One batch outside any transaction: statements before a failing one stay.
    if (auto s = exec(db->get(), *content); !s) return output_error("执行 SQL 失败: " + s.error().message());

    r.success = true;
    r.message = "executed SQL file: " + fs::path(file).filename().string();
    output_result(r);
    if (!args_.json_output && !r.backup_path.empty()) std::cout << "  Backup: " << r.backup_path << '\n';
    return 0;
  }

  // A reference, not a copy: the arguments must outlive the Tool. In run() they do, since the Tool
  // is a temporary that ends with the call.
  const CliArgs& args_;
};

}  // namespace

int run(const CliArgs& args) { return Tool(args).run(); }

}  // namespace orbana::migrate
