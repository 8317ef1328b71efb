/*
 * Narrows a thread's artifacts to its reviews in memory, after the artifact repository has fetched
 * them all.
 */
#include "repo/review_repository.h"

#include <algorithm>

#include "model/enums.h"

namespace orbana::repo {

Result<std::vector<model::Artifact>> ReviewRepository::find_by_thread_id(const ContextPtr& ctx,
                                                                         const Uuid& thread_id) const {
  auto all = artifacts_.find_by_thread_id(ctx, thread_id);
  if (!all) return all;
  // Erasing keeps the fetched order; no reviews gives an empty list.
  std::erase_if(*all, [](const model::Artifact& a) { return a.type != model::artifact_type::kReview; });
  return all;
}

}  // namespace orbana::repo
