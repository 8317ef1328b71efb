#pragma once
// The JSON forms shared by the model's records: times, raw JSON fields and the
// "left out when empty" rule.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orbana::model {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with the trimmed fraction, in the local zone. The zero time (a
// time never set or never read) is written as "0001-01-01T00:00:00Z", the
// way clients know an unset time.
Json time_json(Time t);

// A raw JSON document embedded as the value it holds, not as a string. Text
// that is not one JSON document cannot be embedded and becomes null, so an
// answer is never broken by a damaged row.
Json raw_json_value(std::string_view raw);

// Raw JSON fields are left out of answers when absent or empty.
inline bool raw_json_empty(const std::optional<std::string>& raw) { return !raw || raw->empty(); }

// A JSON object field (a map) is left out when absent or without members.
inline bool object_empty(const std::optional<Json>& obj) { return !obj || obj->empty(); }

}  // namespace orbana::model
