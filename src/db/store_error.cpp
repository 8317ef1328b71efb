/*
 * Splits the report of a failed statement in two: the log gets the driver's detail and the head of
 * the SQL, the caller gets an Error whose text depends on the kind alone. The head comes from a
 * small word splitter that stops at the first single quote. A separate helper draws the random
 * pause that the header's deadlock loop sleeps between runs.
 */
#include "db/store_error.h"

#include <cctype>
#include <random>
#include <vector>

#include "base/ascii.h"
#include "log/logger.h"

namespace orbana::db {

namespace {

constexpr std::size_t kMaxHeadWords = 3;

// The cast is needed because isalnum is undefined for negative char values, which bytes above 127
// can be. Dots and identifier quotes count as part of a word, so main.users stays in one piece.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '`' || c == '"';
}

// The words of `sql` up to its first quoted literal: names and keywords only.
std::vector<std::string_view> words(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') break;
    if (!word_char(c)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < sql.size() && word_char(sql[j])) ++j;
    out.push_back(sql.substr(i, j - i));
    i = j;
  }
  return out;
}


// The word after the first `marker`, if any.
std::string_view after(const std::vector<std::string_view>& w, std::string_view marker) {
  // Starts at 1 because word 0 is the verb, and stops before the last word so that w[i + 1]
  // exists; a marker at the very end finds nothing.
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (iequals(w[i], marker)) return w[i + 1];
  }
  return {};
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::string_view store_error_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Conflict:
      return kStoreConflictText;
    case ErrorKind::Unavailable:
      return kStoreUnavailableText;
    default:
      return kStoreErrorText;
  }
}

std::chrono::nanoseconds deadlock_pause(std::chrono::nanoseconds ceiling) {
  // One generator per thread needs no lock, and each is seeded separately, so colliding threads
  // are unlikely to draw equal pauses.
  thread_local std::minstd_rand draw{std::random_device{}()};
  const auto half = ceiling.count() / 2;
  std::uniform_int_distribution<std::chrono::nanoseconds::rep> pick(half, ceiling.count());
  return std::chrono::nanoseconds(pick(draw));
}

std::string statement_head(std::string_view sql) {
  const auto w = words(sql);
  if (w.empty()) return {};
  const std::string_view verb = w[0];
  if (iequals(verb, "INSERT") || iequals(verb, "REPLACE")) return join({verb, "INTO", after(w, "INTO")});
  if ((iequals(verb, "SELECT") || iequals(verb, "DELETE")) && !after(w, "FROM").empty()) {
    return join({verb, "FROM", after(w, "FROM")});
  }
  if (iequals(verb, "UPDATE") && w.size() > 1) return join({verb, w[1]});
  std::string out;
  // On the first turn out is empty and join skips it, so the head gets no leading space.
  for (std::size_t i = 0; i < w.size() && i < kMaxHeadWords; ++i) out = join({out, w[i]});
  return out;
}

Error store_error(ErrorKind kind, std::string_view detail, std::string_view sql, log::Logger* logger,
                  const ErrorCode* code) {
  if (logger != nullptr) {
    const log::Field fields[] = {log::str("statement", statement_head(sql)), log::str("kind", to_string(kind)),
                                 log::err(detail)};
    // A deadlock's victim is run again by its caller (retry_deadlocks).
    const bool expected = kind == ErrorKind::Conflict || code == &kDeadlock;
    logger->log(expected ? log::Level::Warn : log::Level::Error, "Database statement failed",
                fields, std::source_location::current());
  }
  return Error(kind, std::string(store_error_text(kind)), code);
}

}  // namespace orbana::db
