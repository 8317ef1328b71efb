#pragma once
// Reviews: the thread's artifacts of type "review", read through the
// artifact repository.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/artifact.h"
#include "repo/artifact_repository.h"

namespace orbana::repo {

class ReviewRepository {
 public:
  explicit ReviewRepository(const ArtifactRepository& artifacts) : artifacts_(artifacts) {}

  // The thread's artifacts whose type is exactly "review", newest first; the
  // artifact repository's error as it is.
  Result<std::vector<model::Artifact>> find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;

 private:
  const ArtifactRepository& artifacts_;
};

}  // namespace orbana::repo
