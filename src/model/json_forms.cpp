/*
 * Gives times and stored JSON texts their shared form in answers.
 */
#include "model/json_forms.h"

#include "base/time.h"

namespace orbana::model {

Json time_json(Time t) {
  // Time{} is the clock's epoch, so that exact instant is also written as unset.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return format_rfc3339_nano(t);
}

Json raw_json_value(std::string_view raw) {
  auto j = parse_json(raw);
  if (!j) return nullptr;
  return std::move(*j);
}

}  // namespace orbana::model
