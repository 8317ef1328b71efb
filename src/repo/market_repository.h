#pragma once
// Table `markets`. Unlike most repositories it chooses the id and times of
// a new row itself, and writes times as RFC 3339 text. A url that carries
// credentials ("https://user:token@host/repo.git") is sealed at rest with
// the SecretBox and plain in the record; any other url is stored as it is.

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/market.h"
#include "repo/secret_box.h"

namespace orbana::repo {

class MarketRepository {
 public:
  MarketRepository(db::BaseRepository base, const SecretBox& secrets, const Clock& clock = Clock::system())
      : base_(std::move(base)), secrets_(secrets), clock_(clock) {}

  // Inserts the market under a new random id with one current time as both
  // times; on success the record takes them. "failed to create market: <cause>".
  Status create(const ContextPtr& ctx, model::Market& m) const;
  // Newest first. "failed to list markets: <cause>", "failed to scan market: <cause>".
  Result<std::vector<model::Market>> list(const ContextPtr& ctx) const;
  // None without error when no row has the id. "failed to find market by id: <cause>".
  Result<std::optional<model::Market>> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Rewrites every column but id and created_at, updated_at = now (set on
  // the record on success). "failed to update market: <cause>".
  Status update(const ContextPtr& ctx, model::Market& m) const;
  // "failed to delete market: <cause>"; a missing id is no error.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // Sets last_synced_at (NULL for none), last_error and updated_at = now;
  // here and in update, the error is cut to its bound (4 KiB).
  // "failed to update market sync status: <cause>".
  Status update_sync_status(const ContextPtr& ctx, const Uuid& id, const std::optional<db::Time>& synced_at,
                            std::string_view error_message) const;

 private:
  Result<std::string> stored_url(const std::string& url) const;
  Result<model::Market> scan(const db::Row& row) const;

  db::BaseRepository base_;
  const SecretBox& secrets_;
  const Clock& clock_;
};

}  // namespace orbana::repo
