#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "service/teampackagesync/service.h"

namespace orbana::teampackagesync {

void run_indexed(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& fn) {
  // A fixed crew taking indexes in turn bounds the parallel runs exactly.
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> crew;
  const std::size_t size = std::min(std::max<std::size_t>(workers, 1), count);
  crew.reserve(size);
  for (std::size_t w = 0; w < size; ++w) {
    crew.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) fn(i);
    });
  }
}  // the crew joins here

BatchPreviewResult SyncService::preview_packages_batch(const ContextPtr& ctx,
                                                       const std::vector<PreviewRequestItem>& items) const {
  CloneCache cache;
  BatchPreviewResult out;
  out.previews.resize(items.size());
  std::mutex mu;
  run_indexed(items.size(), kPreviewSlots, [&](std::size_t i) {
    auto preview = preview_package_with_cache(ctx, items[i].name, items[i].market_id, &cache);
    std::lock_guard lock(mu);
    PreviewResult& item = out.previews[i];
    item.name = items[i].name;
    if (!preview) {
      item.error = preview.error().message();
      ++out.failed_count;
      return;
    }
    ++out.success_count;
    out.total_conflicts += preview->conflict_count;
    item.data = std::move(*preview);
  });
  cleanup_cache(&cache);
  return out;
}

BatchSyncResult SyncService::sync_packages_batch(const ContextPtr& ctx,
                                                 const std::vector<SyncRequestItem>& items) const {
  CloneCache cache;
  BatchSyncResult out;
  out.results.resize(items.size());
  std::mutex mu;
  run_indexed(items.size(), kSyncSlots, [&](std::size_t i) {
    auto imported = sync_package_with_cache(ctx, items[i].name, items[i].market_id, items[i].confirm, &cache);
    std::lock_guard lock(mu);
    SyncResult& item = out.results[i];
    item.name = items[i].name;
    if (!imported) {
      item.error = imported.error().message();
      ++out.failed_count;
      return;
    }
    // A package some of whose items failed to install did not install.
    ++(imported->failed > 0 ? out.failed_count : out.success_count);
    item.data = std::move(*imported);
  });
  cleanup_cache(&cache);
  return out;
}

}  // namespace orbana::teampackagesync
