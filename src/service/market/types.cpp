/*
 * Turns an offered package into the JSON object callers receive; text members are written even
 * when empty, so only the import time can be absent.
 */
#include "service/market/types.h"

namespace orbana::market {

Json to_json(const MarketPackage& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["version"] = p.version;
  j["description"] = p.description;
  j["marketId"] = p.market_id;
  j["marketName"] = p.market_name;
  j["repository"] = p.repository;
  j["source"] = p.source;
  j["localVersion"] = p.local_version;
  j["localStatus"] = p.local_status;
  if (p.last_imported_at) j["lastImportedAt"] = model::time_json(*p.last_imported_at);
  return j;
}

}  // namespace orbana::market
