#pragma once
// The records of the market service: what it answers about offered team
// packages and what its callers send to add or change a market.

#include <optional>
#include <string>

#include "base/json.h"
#include "model/json_forms.h"

namespace orbana::market {

// How an offered package stands against the installed one.
inline constexpr std::string_view kStatusNew = "new";        // never installed
inline constexpr std::string_view kStatusUpdate = "update";  // installed older than offered
inline constexpr std::string_view kStatusLatest = "latest";  // installed equal or newer

// One team package one enabled market offers.
struct MarketPackage {
  std::string name{};
  std::string version{};  // the market's
  std::string description{};
  std::string market_id{};  // 36-character lower-case UUID text
  std::string market_name{};
  std::string repository{};
  std::string source{};
  std::string local_version{};  // empty when not installed
  std::string local_status{};   // kStatusNew, kStatusUpdate or kStatusLatest
  std::optional<model::Time> last_imported_at{};
};

// name, version, description, marketId, marketName, repository, source,
// localVersion, localStatus, lastImportedAt (left out when none).
Json to_json(const MarketPackage& p);
inline void to_json(Json& j, const MarketPackage& p) { j = to_json(p); }

struct AddMarketRequest {
  std::string name{};    // required
  std::string url{};     // required
  std::string branch{};  // empty: "main"
};

// Absent fields are left alone; so are empty texts, so an update never
// clears a text field.
struct UpdateMarketRequest {
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  std::optional<std::string> branch{};
  std::optional<std::string> check_interval{};  // must pass validate_cron when not empty
  std::optional<bool> enabled{};
  std::optional<bool> auto_update{};
};

}  // namespace orbana::market
