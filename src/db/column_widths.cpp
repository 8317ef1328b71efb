/*
 * Matches each bare "?" of an INSERT, REPLACE or UPDATE with the column it fills, and refuses text
 * that has more characters than a fixed table gives that column. check_widths picks a reader by
 * the leading keyword; the reader walks the statement with one Scanner and collects (column,
 * argument index) pairs, or returns nothing for a shape it does not know, which then passes. The
 * argument index must also advance over placeholders that are not paired, or later columns would
 * be matched with the wrong argument. The names in the pairs are views into the SQL text and last
 * only as long as it does.
 */
#include "db/column_widths.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace orbana::db {

namespace {

// Shared by check_widths, which builds its message from both pieces, and is_too_long, which knows
// the error by finding them again.
constexpr std::string_view kTooLong = " is too long: at most ";
constexpr std::string_view kCharacters = " characters";

// sql-change/v1.0.0/mysql: every VARCHAR column other than ids (36) and the
// stored times (64).
struct Width {
  std::string_view table;
  std::string_view column;
  // In characters, not bytes: it is compared with what characters() returns.
  std::size_t width;
};
// Searched by column_width. A column without a row here has no known width, so its text is let
// through.
constexpr Width kWidths[] = {
    {"projects", "name", 255},
    {"projects", "type", 255},
    {"projects", "mode", 255},
    {"projects", "status", 255},
    {"threads", "name", 255},
    {"threads", "status", 255},
    {"threads", "current_phase", 255},
    {"threads", "current_agent", 255},
    {"threads", "abort_token", 255},
    {"messages", "role", 255},
    {"messages", "agent_id", 255},
    {"messages", "message_type", 255},
    {"messages", "origin", 255},
    {"artifacts", "type", 255},
    {"agent_invocations", "role", 255},
    {"agent_invocations", "agent_name", 255},
    {"agent_invocations", "status", 255},
    {"agent_invocations", "process_id", 255},
    {"agent_invocations", "session_id", 255},
    {"invocation_content_blocks", "id", 255},
    {"invocation_content_blocks", "type", 255},
    {"invocation_content_blocks", "status", 255},
    {"human_tasks", "agent_name", 255},
    {"human_tasks", "status", 255},
    {"human_tasks", "project_name", 255},
    {"human_tasks", "thread_name", 255},
    {"im_sessions", "platform", 255},
    {"im_sessions", "chat_id", 255},
    {"im_sessions", "chat_type", 255},
    {"im_sessions", "user_id", 255},
    {"im_sessions", "user_name", 255},
    {"base_agents", "name", 255},
    {"base_agents", "type", 255},
    {"base_agents", "default_model", 255},
    {"agent_configs", "name", 255},
    {"agent_configs", "role", 255},
    {"workflow_templates", "name", 255},
    {"workflow_templates", "estimated_time", 255},
    {"commands", "name", 255},
    {"rules", "name", 255},
    {"subagents", "name", 255},
    {"settings", "name", 255},
    {"skills", "name", 255},
    {"skills", "source_type", 255},
    {"skills", "status", 255},
    {"skill_registries", "name", 255},
    {"skill_registries", "display_name", 255},
    {"skill_registries", "type", 255},
    {"skill_registries", "sync_status", 255},
    {"skill_registries", "status", 255},
    {"knowledge_bases", "name", 255},
    {"knowledge_bases", "display_name", 255},
    {"knowledge_bases", "type", 255},
    {"knowledge_bases", "status", 255},
    {"markets", "name", 255},
    {"markets", "branch", 255},
    {"markets", "check_interval", 255},
    {"team_package_versions", "name", 255},
    {"team_package_versions", "category", 255},
    {"team_package_versions", "version", 255},
};


// Characters as MySQL counts them in utf8mb4: every byte that does not
// continue a sequence.
std::size_t characters(std::string_view text) {
  // The top two bits of a continuation byte are 10. The two bytes C3 A9 of one accented letter
  // count once: C3 & C0 is C0, but A9 & C0 is 80.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A cursor over the statement: words, punctuation and top-level lists.
class Scanner {
 public:
  explicit Scanner(std::string_view sql) : s_(sql) {}

  void blanks() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // A name, unquoted or in backquotes or double quotes.
  std::string_view word() {
    blanks();
    if (i_ < s_.size() && (s_[i_] == '`' || s_[i_] == '"')) {
      const char q = s_[i_++];
      const auto end = s_.find(q, i_);
      // An unclosed quote gives an empty name and leaves the cursor just past the opening quote.
      if (end == std::string_view::npos) return {};
      const auto w = s_.substr(i_, end - i_);
      i_ = end + 1;
      return w;
    }
    const auto start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    // Empty, with only the blanks passed, when no letter, digit or underscore comes next.
    return s_.substr(start, i_ - start);
  }
  bool keyword(std::string_view k) {
    const auto at = i_;
    if (iequals(word(), k)) return true;
    // Gives back the blanks and the word, so a caller can try one keyword after another at the
    // same place.
    i_ = at;
    return false;
  }
  bool punct(char c) {
    blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // The items of a list up to the closing `close` (or, with none, up to a
  // top-level WHERE or the end), split at top-level commas.
  std::vector<std::string_view> items(char close) {
    std::vector<std::string_view> out;
    int depth = 0;
    auto start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Literals are skipped whole, so commas, parentheses and a WHERE inside them count for
      // nothing. A doubled quote reads as two literals side by side; an unclosed one runs to the
      // end.
      if (c == '\'') {
        const auto end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        continue;
      }
      if (c == '(') ++depth;
      // Closes a nested parenthesis only; at depth 0 the same character goes on to the test
      // against `close`.
      if (c == ')' && depth > 0) {
        --depth;
      } else if (depth == 0 && c == close && close != '\0') {
        out.push_back(s_.substr(start, i_ - start));
        ++i_;
        return out;
      } else if (depth == 0 && c == ',') {
        out.push_back(s_.substr(start, i_ - start));
        start = i_ + 1;
      } else if (depth == 0 && close == '\0' && at_where()) {
        // The cursor stays on the WHERE, and the text before it becomes the last item below.
        break;
      }
      ++i_;
    }
    out.push_back(s_.substr(start, i_ - start));
    return out;
  }

 private:
  bool at_where() const {
    // A blank must come before the word and no letter or digit after it, so "somewhere" and
    // "wheres" are not taken for it.
    if (i_ == 0 || !std::isspace(static_cast<unsigned char>(s_[i_ - 1]))) return false;
    const auto rest = s_.substr(i_);
    return rest.size() >= 5 && iequals(rest.substr(0, 5), "WHERE") &&
           (rest.size() == 5 || !std::isalnum(static_cast<unsigned char>(rest[5])));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::size_t placeholders(std::string_view s) {
  std::size_t n = 0;
  bool quoted = false;
  for (char c : s) {
    // A doubled quote inside a literal flips the flag twice and so leaves it as it was.
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) ++n;
  }
  return n;
}

// (column, index of its argument) for every value that is a bare "?".
using Pairs = std::vector<std::pair<std::string_view, std::size_t>>;

void pair_up(const std::vector<std::string_view>& columns, const std::vector<std::string_view>& values,
             std::size_t& next_arg, Pairs& out) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    // A value beyond the last column is not paired, but its placeholders still count. Columns (id,
    // status, name) with values (?, 'active', ?) give id argument 0 and name argument 1.
    if (k < columns.size() && trimmed(values[k]) == "?") out.emplace_back(columns[k], next_arg);
    next_arg += placeholders(values[k]);
  }
}

std::optional<std::pair<std::string_view, Pairs>> read_insert(Scanner& sc) {
  if (sc.keyword("OR")) sc.word();  // OR REPLACE / OR IGNORE
  if (!sc.keyword("INTO")) return std::nullopt;
  const auto table = sc.word();
  if (!sc.punct('(')) return std::nullopt;
  std::vector<std::string_view> columns;
  for (auto c : sc.items(')')) columns.push_back(trimmed(c));
  for (auto& c : columns) {
    // items() hands over the raw text, quotes included, while word() has already taken them off
    // the table name.
    if (c.size() >= 2 && (c.front() == '`' || c.front() == '"')) c = c.substr(1, c.size() - 2);
  }
  if (!sc.keyword("VALUES")) return std::nullopt;
  Pairs pairs;
  // Runs on from row to row: in (?, ?), (?, ?) the second row starts at argument 2.
  std::size_t next_arg = 0;
  do {
    if (!sc.punct('(')) break;
    pair_up(columns, sc.items(')'), next_arg, pairs);
  } while (sc.punct(','));
  return std::pair{table, std::move(pairs)};
}

std::optional<std::pair<std::string_view, Pairs>> read_update(Scanner& sc) {
  const auto table = sc.word();
  if (!sc.keyword("SET")) return std::nullopt;
  Pairs pairs;
  std::size_t next_arg = 0;
  for (auto item : sc.items('\0')) {
    // The first "=" parts the column from its value; later ones belong to the expression.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      next_arg += placeholders(item);
      continue;
    }
    auto column = trimmed(item.substr(0, eq));
    if (column.size() >= 2 && (column.front() == '`' || column.front() == '"')) {
      column = column.substr(1, column.size() - 2);
    }
    const auto value = item.substr(eq + 1);
    // In "status = COALESCE(?, status), name = ?" the first value is not bare, yet it moves the
    // index on, so name gets argument 1.
    if (trimmed(value) == "?") pairs.emplace_back(column, next_arg);
    next_arg += placeholders(value);
  }
  return std::pair{table, std::move(pairs)};
}

}  // namespace

std::optional<std::size_t> column_width(std::string_view table, std::string_view column) {
  for (const auto& w : kWidths) {
    if (iequals(w.table, table) && iequals(w.column, column)) return w.width;
  }
  return std::nullopt;
}

Status check_widths(std::string_view sql, std::span<const Arg> args) {
  if (args.empty()) return {};
  Scanner sc(sql);
  std::optional<std::pair<std::string_view, Pairs>> read;
  if (sc.keyword("INSERT") || sc.keyword("REPLACE")) {
    read = read_insert(sc);
  } else if (sc.keyword("UPDATE")) {
    read = read_update(sc);
  }
  if (!read) return {};
  const auto& [table, pairs] = *read;
  for (const auto& [column, index] : pairs) {
    // An index past the arguments is passed over here, not reported. Binds that are not text are
    // not measured.
    if (index >= args.size() || args[index].type() != Arg::Type::Text) continue;
    const auto width = column_width(table, column);
    // A text of exactly the width passes: 255 characters fit a width of 255, 256 do not.
    if (!width || characters(args[index].as_text()) <= *width) continue;
    return fail(ErrorKind::Invalid,
                std::string(column) + std::string(kTooLong) + std::to_string(*width) + std::string(kCharacters));
  }
  return {};
}

bool is_too_long(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return false;
  // The error is known by its text, so a wrapper has to keep both the kind and the message. The
  // second piece is sought only from where the first begins.
  const auto at = e.message().find(kTooLong);
  return at != std::string::npos && e.message().find(kCharacters, at) != std::string::npos;
}

}  // namespace orbana::db
