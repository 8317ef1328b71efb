/*
 * Checks parse_args against a table of command lines. Each case starts from a default CliArgs,
 * lets its function change the fields that should differ, and compares the whole struct, so a
 * field set by mistake fails the case as well. On a mismatch PrintTo spells out both structs and
 * the case's name tells which row it was.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orbana::migrate {

// Shows both sides of a failed comparison field by field.
void PrintTo(const CliArgs& a, std::ostream* os) {
  *os << "{command=" << a.command << " db=" << a.db_path << " version=" << a.version << " dir=" << a.migrations_dir
      << " file=" << a.file << " target=" << a.target << " dry_run=" << a.dry_run << " backup=" << a.backup
      << " verbose=" << a.verbose << " json=" << a.json_output << "}";
}

namespace {

// One row of the table. An `expect` with an empty body says that the arguments must leave the
// defaults as they are.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(CliArgs&)> expect;  // applied to the start values
};

// Since "status" is the default command, the row {"up", "status"} expects no change at all: the
// second word has to undo the first.
TEST(ParseArgs, Table) {
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, [](CliArgs&) {}},
      {"last command word wins", {"up", "status"}, [](CliArgs&) {}},
      {"status then up", {"status", "up"}, [](CliArgs& a) { a.command = "up"; }},
      {"flag value is not a command", {"--db", "up"}, [](CliArgs& a) { a.db_path = "up"; }},
      {"unknown and wrongly cased arguments change nothing",
       {"--force", "Up", "-V", "--JSON", "migrate"},
       [](CliArgs&) {}},
      {"target with trailing text", {"--target", "12abc"}, [](CliArgs& a) { a.target = 12; }},
      {"negative target", {"--target", "-4"}, [](CliArgs& a) { a.target = -4; }},
      {"plus sign", {"--target", "+7"}, [](CliArgs& a) { a.target = 7; }},
      {"target without a number", {"--target", "x"}, [](CliArgs&) {}},
      {"target out of range", {"--target", "99999999999999999999"}, [](CliArgs&) {}},
      {"target value is consumed", {"--target", "x", "down"}, [](CliArgs& a) { a.command = "down"; }},
      {"version derives the folder",
       {"up", "--db", "d.db", "--version", "1.2.0"},
       [](CliArgs& a) {
         a.command = "up";
         a.db_path = "d.db";
         a.version = "1.2.0";
         // Nobody passed --dir here, so the folder comes from the version: "sql-change/v" +
         // "1.2.0" + "/sqlite".
         a.migrations_dir = "sql-change/v1.2.0/sqlite";
       }},
      {"dir wins over version, in either order",
       {"--dir", "m", "--version", "1.2.0", "up"},
       [](CliArgs& a) {
         a.command = "up";
         // The version is still stored; it just no longer decides the folder.
         a.version = "1.2.0";
         a.migrations_dir = "m";
       }},
      {"value flag last is ignored", {"up", "--db"}, [](CliArgs& a) { a.command = "up"; }},
      {"target last is ignored", {"--target"}, [](CliArgs&) {}},
      {"switch taken as a value",
       {"run", "--file", "--json"},
       [](CliArgs& a) {
         a.command = "run";
         // "--json" is used up as the file name, so json_output has to stay false.
         a.file = "--json";
       }},
      {"switches",
       {"--json", "--backup", "--dry-run", "-v"},
       [](CliArgs& a) { a.json_output = a.backup = a.dry_run = a.verbose = true; }},
      {"long verbose", {"--verbose"}, [](CliArgs& a) { a.verbose = true; }},
  };
  for (const auto& c : cases) {
    CliArgs want;
    c.expect(want);
    // EXPECT_EQ lets the loop go on after a failure, so one run reports all the rows that differ.
    EXPECT_EQ(parse_args(c.args), want) << c.name;
  }
}

}  // namespace
}  // namespace orbana::migrate
