/*
 * Manages the stored markets and builds the list of team packages they offer. get_team_packages
 * answers from the cache when it can; otherwise it runs refresh_market on the enabled markets in
 * turn, compares what they offer with the installed versions and stores the outcome.
 * refresh_market clones, reads and cleans up inside read_recorded, which reports success or
 * failure to the repository through record_sync. The cache also serves as the fallback when
 * markets cannot be listed or read.
 */
#include "service/market/service.h"

#include <chrono>
#include <map>
#include <utility>

#include "http/url.h"
#include "service/market/cron.h"
#include "service/market/version.h"

namespace orbana::market {

namespace {

constexpr std::string_view kDefaultBranch = "main";
constexpr std::string_view kNewMarketInterval = "24h";
// How long a read's outcome may take to be recorded once the caller's own
// time is over.
constexpr std::chrono::seconds kRecordTime{5};

// An empty text counts as not given, so an update can replace such a field but not blank it.
void set_if_given(std::string& field, const std::optional<std::string>& value) {
  if (value && !value->empty()) field = *value;
}

// An installed version equal to or above the offered one is the latest: 1.9.9 against an offered
// 1.10.0 needs an update, 1.2 against 1.2.0 does not.
std::string_view status_of(const model::TeamPackageVersion* installed, std::string_view offered) {
  if (installed == nullptr) return kStatusNew;
  return compare_versions(installed->version, offered) < 0 ? kStatusUpdate : kStatusLatest;
}

}  // namespace

Service::Service(const repo::MarketRepository& markets, const repo::TeamPackageVersionRepository& versions,
                 const GitClient& git, std::string temp_base, std::shared_ptr<log::Logger> logger,
                 MarketCache& cache, Clock& clock)
    : markets_(markets),
      versions_(versions),
      git_(git),
      temp_base_(std::move(temp_base)),
      logger_(std::move(logger)),
      cache_(cache),
      clock_(clock) {}

Result<std::vector<model::Market>> Service::list_markets(const ContextPtr& ctx) const { return markets_.list(ctx); }

Result<std::optional<model::Market>> Service::get_market_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return markets_.find_by_id(ctx, id);
}

Result<model::Market> Service::add_market(const ContextPtr& ctx, const AddMarketRequest& req) const {
  model::Market m;
  m.name = req.name;
  m.url = req.url;
  m.branch = req.branch.empty() ? std::string(kDefaultBranch) : req.branch;
  m.enabled = true;
  m.auto_update = false;
  m.check_interval = kNewMarketInterval;
  if (auto st = markets_.create(ctx, m); !st) return tl::unexpected(st.error());
  return m;
}

Result<model::Market> Service::update_market(const ContextPtr& ctx, const Uuid& id,
                                             const UpdateMarketRequest& req) const {
  auto found = markets_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail(ErrorKind::NotFound, "market not found");
  // Changes go into this copy and are written once at the end, so a refused interval leaves the
  // stored row as it was.
  model::Market m = std::move(**found);
  set_if_given(m.name, req.name);
  // Answers show an address's credentials as "***": that form sent back
  // means "unchanged", not new credentials.
  if (!req.url || *req.url != http::redact_userinfo(m.url)) set_if_given(m.url, req.url);
  set_if_given(m.branch, req.branch);
  if (req.enabled) m.enabled = *req.enabled;
  if (req.auto_update) m.auto_update = *req.auto_update;
  if (req.check_interval && !req.check_interval->empty()) {
    // Checked only when the request carries an interval, so a market still holding "24h" can have
    // its other fields changed.
    if (!validate_cron(*req.check_interval)) {
      return fail(ErrorKind::Invalid,
                  "invalid cron expression: " + *req.check_interval + " (format: min hour day month weekday)");
    }
    m.check_interval = *req.check_interval;
  }
  if (auto st = markets_.update(ctx, m); !st) return tl::unexpected(st.error());
  return m;
}

Status Service::delete_market(const ContextPtr& ctx, const Uuid& id) const { return markets_.remove(ctx, id); }

// A null `failure` means the read worked: the present time goes out with an empty error text. A
// failed read sends its message and no time.
void Service::record_sync(const ContextPtr& ctx, const Uuid& id, const Error* failure) const {
  constexpr std::string_view kWhy = "the outcome is what the caller needs; a row not stamped changes nothing about it";
  // A read that ran out the caller's time is what the market's list must
  // explain most: its record gets a short time of its own.
  const ScopedContext own(background(), kRecordTime);
  const ContextPtr& write = ctx->done() ? own.get() : ctx;
  if (failure != nullptr) {
    ignore_error(markets_.update_sync_status(write, id, std::nullopt, failure->message()), kWhy);
  } else {
    ignore_error(markets_.update_sync_status(write, id, clock_.now(), ""), kWhy);
  }
}

Result<Marketplace> Service::read_recorded(const ContextPtr& ctx, const Uuid& id,
                                           const std::function<Result<Marketplace>()>& read) const {
  auto mp = read();
  record_sync(ctx, id, mp ? nullptr : &mp.error());
  return mp;
}

Result<Marketplace> Service::refresh_market(const ContextPtr& ctx, const Uuid& id) const {
  auto found = markets_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail(ErrorKind::NotFound, "market not found");
  const model::Market& m = **found;

  // An unknown id has already returned above, so it leaves no record. The folder is removed
  // whether parsing worked or not; a failed clone has none to remove.
  auto mp = read_recorded(ctx, id, [&]() -> Result<Marketplace> {
    auto dir = git_.clone(ctx, m.url, m.branch, temp_base_);
    if (!dir) return tl::unexpected(dir.error());
    auto read = git_.parse_marketplace_json(*dir);
    git_.cleanup(*dir);
    return read;
  });
  if (!mp) return mp;
  logger_->info("market refreshed successfully",
                {log::str("market", m.name), log::i64("plugins", static_cast<std::int64_t>(mp->plugins.size()))});
  return mp;
}

// An empty list counts as no answer, so the caller rebuilds.
PackageList Service::fresh_team_packages() const {
  auto cached = cache_.get_team_packages();
  return cached && !cached->empty() ? cached : nullptr;
}

// `force` skips only the first look at the cache; the result is still stored and the fallbacks
// still apply. The one error returned is a failed market listing: a market that cannot be read
// just adds nothing.
Result<PackageList> Service::get_team_packages(const ContextPtr& ctx, bool force) const {
  if (!force) {
    if (auto cached = fresh_team_packages()) return cached;
  }

  auto markets = list_markets(ctx);
  if (!markets) {
    if (auto stale = cache_.get_expired_team_packages(); stale && !stale->empty()) {
      logger_->warn("using expired cache due to market list failure", {log::err(markets.error())});
      return stale;
    }
    return tl::unexpected(markets.error());
  }

  // Installed packages by name, the last row winning for a repeated name. If they cannot be listed
  // the map stays empty and the packages found are reported as new.
  std::map<std::string, model::TeamPackageVersion> installed;
  if (auto versions = versions_.list_all(ctx); !versions) {
    logger_->warn("failed to get local versions", {log::err(versions.error())});
  } else if (*versions) {
    for (auto& v : **versions) installed.insert_or_assign(v.name, std::move(v));
  }

  auto list = std::make_shared<std::vector<MarketPackage>>();
  bool some_failed = false;
  for (const auto& m : *markets) {
    if (!m.enabled) continue;
    // Looks the market up again by id, so one removed since the listing counts as failed and the
    // loop goes on.
    auto mp = refresh_market(ctx, m.id);
    if (!mp) {
      logger_->warn("failed to refresh market", {log::str("market", m.name), log::err(mp.error())});
      some_failed = true;
      continue;
    }
    for (const auto& p : mp->plugins) {
      if (!is_team_package(p)) continue;
      const auto it = installed.find(p.name);
      const model::TeamPackageVersion* local = it == installed.end() ? nullptr : &it->second;
      list->push_back({.name = p.name,
                       .version = p.version,
                       .description = p.description,
                       .market_id = m.id.to_string(),
                       .market_name = m.name,
                       .repository = p.repository,
                       .source = p.source,
                       .local_version = local ? local->version : std::string(),
                       .local_status = std::string(status_of(local, p.version)),
                       .last_imported_at = local ? local->last_synced_at : std::nullopt});
    }
  }

  // Old data stands in only when nothing was found and some market failed. If one market fails and
  // another gives three packages, those three are returned and replace the cached list.
  if (some_failed && list->empty()) {
    if (auto stale = cache_.get_expired_team_packages(); stale && !stale->empty()) {
      logger_->warn("using expired cache due to all markets failed");
      return stale;
    }
  }
  PackageList out = std::move(list);
  // An empty list is not stored, so an earlier entry stays available as a fallback.
  if (!out->empty()) cache_.set_team_packages(out);
  return out;
}

Status Service::refresh_packages(const ContextPtr& ctx) const {
  // Dropping the entry first also takes away the fallback, so the rebuild can hand out old
  // packages only if another call stores some meanwhile.
  cache_.invalidate_team_packages();
  auto list = get_team_packages(ctx, true);
  if (!list) return tl::unexpected(list.error());
  return {};
}

}  // namespace orbana::market
