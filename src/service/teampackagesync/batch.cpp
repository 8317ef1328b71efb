/*
 * Previews or installs many packages in parallel, with one clone cache per batch so that items can
 * share clones. Each item writes to the result slot of its own index, which keeps request order
 * whatever finishes first, and a mutex guards the shared totals. The cache is cleaned up only
 * after the parallel run has returned, because the items work through it.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "base/parallel.h"
#include "service/teampackagesync/service.h"

namespace orbana::teampackagesync {

BatchPreviewResult SyncService::preview_packages_batch(const ContextPtr& ctx,
                                                       const std::vector<PreviewRequestItem>& items,
                                                       std::size_t parallel) const {
  CloneCache cache;
  BatchPreviewResult out;
  out.previews.resize(items.size());
  std::mutex mu;
  // Each item records its own outcome, so the batch as a whole never fails.
  ignore_error(run_parallel(items.size(), std::clamp<std::size_t>(parallel, 1, kPreviewSlots), [&](std::size_t i) -> Status {
    auto preview = preview_package_with_cache(ctx, items[i].name, items[i].market_id, &cache);
    // Taken after the preview itself, so the slow work overlaps and only the bookkeeping is
    // serial.
    std::lock_guard lock(mu);
    PreviewResult& item = out.previews[i];
    item.name = items[i].name;
    if (!preview) {
      item.error = preview.error().message();
      ++out.failed_count;
      return {};
    }
    ++out.success_count;
    // Read before the move below hands the preview over.
    out.total_conflicts += preview->conflict_count;
    item.data = std::move(*preview);
    return {};
  }), "each item keeps its own error");
  cleanup_cache(&cache);
  return out;
}

BatchSyncResult SyncService::sync_packages_batch(const ContextPtr& ctx, const std::vector<SyncRequestItem>& items,
                                                 std::size_t parallel) const {
  CloneCache cache;
  BatchSyncResult out;
  out.results.resize(items.size());
  std::mutex mu;
  ignore_error(run_parallel(items.size(), std::clamp<std::size_t>(parallel, 1, kSyncSlots), [&](std::size_t i) -> Status {
    auto imported = sync_package_with_cache(ctx, items[i].name, items[i].market_id, items[i].confirm, &cache);
    std::lock_guard lock(mu);
    SyncResult& item = out.results[i];
    item.name = items[i].name;
    if (!imported) {
      item.error = imported.error().message();
      ++out.failed_count;
      return {};
    }
    // A package some of whose items failed to install did not install.
    ++(imported->failed > 0 ? out.failed_count : out.success_count);
    // Kept even when the item was counted as failed, so the caller can see which parts did not
    // install; error stays unset then.
    item.data = std::move(*imported);
    return {};
  }), "each item keeps its own error");
  cleanup_cache(&cache);
  return out;
}

}  // namespace orbana::teampackagesync
