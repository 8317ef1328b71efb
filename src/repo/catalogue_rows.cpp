/*
 * Builds the WHERE part of filtered lists and converts secret map values to and from their stored
 * form. Filter appends conditions and texts in step, so placeholders match only if each add()
 * brings one text per "?" in its condition, in order.
 */
#include "repo/catalogue_rows.h"

namespace orbana::repo::detail {

std::string json_text(std::string_view db_type, std::string_view column) {
  if (db_type == "sqlite") return "CAST(" + std::string(column) + " AS TEXT)";
  return std::string(column);
}

void Filter::add(std::string condition, std::initializer_list<std::string> args) {
  conditions_.push_back(std::move(condition));
  args_.insert(args_.end(), args);
}

std::string Filter::clause() const {
  std::string out;
  for (const auto& c : conditions_) {
    out += out.empty() ? "WHERE " : " AND ";
    out += c;
  }
  return out;
}

std::vector<db::Arg> Filter::args(std::initializer_list<db::Arg> extra) const {
  std::vector<db::Arg> out;
  out.reserve(args_.size() + extra.size());
  for (const auto& a : args_) out.emplace_back(a);
  out.insert(out.end(), extra);
  return out;
}

Result<std::optional<model::StringMap>> seal_values(const SecretBox& box, const std::optional<model::StringMap>& map,
                                                    const SecretKeyFilter& is_secret) {
  if (!map) return std::optional<model::StringMap>();
  // Sealing works on a copy: the caller's map keeps its plain values, and a failure part way
  // returns no half-sealed map.
  model::StringMap out = *map;
  for (auto& [key, value] : out) {
    // The emptiness test comes first because calling an empty std::function throws.
    if (is_secret && !is_secret(key)) continue;
    auto sealed = box.seal(value);
    if (!sealed) return fail_wrap(key, sealed.error());
    value = std::move(*sealed);
  }
  return std::optional<model::StringMap>(std::move(out));
}

Status unseal_values(const SecretBox& box, std::optional<model::StringMap>& map, const SecretKeyFilter& is_secret) {
  if (!map) return {};
  for (auto& [key, value] : *map) {
    if (is_secret && !is_secret(key)) continue;
    auto plain = box.unseal(value);
    // Values opened before the failing key stay opened in the caller's map, which is then mixed.
    if (!plain) return fail_wrap(key, plain.error());
    value = std::move(*plain);
  }
  return {};
}

}  // namespace orbana::repo::detail
