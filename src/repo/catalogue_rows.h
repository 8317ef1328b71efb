#pragma once
// Helpers shared by the agent, workflow, package and catalogue repositories.
// Not for use outside src/repo.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "db/store.h"
#include "db/time_forms.h"
#include "db/value.h"
#include "model/skill_registry.h"
#include "repo/secret_box.h"

namespace orbana::repo::detail {

// Reads every row with `scan`; the first row that fails to read ends the
// list with "<scan_error>: <cause>". An error that ended the database's
// stepping early is not looked at here: the rows read so far are the list.
template <class T, class Scan>
Result<std::vector<T>> scan_all(const db::Rows& rows, Scan&& scan, std::string_view scan_error) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Result<T> r = scan(row);
    if (!r) return fail_wrap(scan_error, r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The ids of a one-column query of id texts, in the rows' order.
inline Result<std::vector<Uuid>> scan_ids(const db::Rows& rows, std::string_view scan_error) {
  return scan_all<Uuid>(rows, [](const db::Row& row) -> Result<Uuid> {
    std::string id;
    if (auto s = row.scan(id); !s) return tl::unexpected(s.error());
    return db::read_id(id);
  }, scan_error);
}

// The id of the first row of an (id, name) query whose name is exactly
// `name`, none when no row has it. A row that cannot be read fails with
// "<scan_error>: <cause>".
inline Result<std::optional<Uuid>> first_id_named(const db::Rows& rows, std::string_view name,
                                                  std::string_view scan_error) {
  for (const auto& row : rows) {
    std::string id, found;
    if (auto s = row.scan(id, found); !s) return fail_wrap(scan_error, s.error());
    if (found == name) return db::read_id(id);
  }
  if (rows.step_error()) return fail_wrap(scan_error, *rows.step_error());
  return std::nullopt;
}

// The rows of `select` (which ends where a WHERE clause may follow) whose
// id is one of `ids`, scanned with `scan`, in the order of `ids`; ids
// without a row are passed over.
template <class T, class Scan>
Result<std::vector<T>> find_in_order(db::Database& db, const ContextPtr& ctx, std::string select,
                                     std::span<const Uuid> ids, Scan&& scan, std::string_view scan_error) {
  std::vector<T> out;
  if (ids.empty()) return out;
  // An argument views its text: the texts live beside them.
  std::vector<std::string> texts;
  std::vector<db::Arg> args;
  texts.reserve(ids.size());
  args.reserve(ids.size());
  select += "WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    select += i == 0 ? "?" : ", ?";
    texts.push_back(ids[i].to_string());
    args.emplace_back(texts.back());
  }
  select += ")";
  auto rows = db.query_args(ctx, select, args);
  if (!rows) return tl::unexpected(rows.error());
  auto found = scan_all<T>(*rows, std::forward<Scan>(scan), scan_error);
  if (!found) return tl::unexpected(found.error());
  out.reserve(found->size());
  for (const Uuid& id : ids) {
    for (auto& record : *found) {
      if (record.id == id) {
        out.push_back(std::move(record));
        break;
      }
    }
  }
  return out;
}

inline std::optional<db::Time> time_if_valid(const db::SQLiteTimeScanner& s) {
  if (!s.valid) return std::nullopt;
  return s.time;
}

// An optional reference kept as the nil id in the record: NULL in the row.
inline std::optional<std::string> nil_as_null(const Uuid& id) {
  if (id.is_nil()) return std::nullopt;
  return id.to_string();
}

// A JSON column compared as text (LIKE, json_each). JSON is written as text,
// but rows written as BLOB by older versions must match too, and SQLite's
// LIKE never matches a BLOB: there the column is cast.
std::string json_text(std::string_view db_type, std::string_view column);

// The WHERE clause of a filtered list and its arguments, in order. Values
// are bound through placeholders only.
class Filter {
 public:
  void add(std::string condition, std::initializer_list<std::string> args);
  // "WHERE c1 AND c2", or empty without conditions.
  std::string clause() const;
  // The conditions' arguments, then `extra`. The views borrow from this
  // object: keep it alive while the arguments are in use.
  std::vector<db::Arg> args(std::initializer_list<db::Arg> extra = {}) const;

 private:
  std::vector<std::string> conditions_;
  std::vector<std::string> args_;
};

// A map whose chosen values are secrets: `is_secret` picks the keys (all
// keys when it is empty). Sealing fails only when the random source does;
// unsealing fails on a sealed value that does not open.
using SecretKeyFilter = std::function<bool(const std::string& key)>;
Result<std::optional<model::StringMap>> seal_values(const SecretBox& box, const std::optional<model::StringMap>& map,
                                                    const SecretKeyFilter& is_secret);
Status unseal_values(const SecretBox& box, std::optional<model::StringMap>& map, const SecretKeyFilter& is_secret);

}  // namespace orbana::repo::detail
