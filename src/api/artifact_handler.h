#pragma once
// The artifact routes: documents attached to a thread, such as the reviews
// the merge gate reads.

#include "http/router.h"
#include "repo/artifact_repository.h"

namespace orbana::api {

class ArtifactHandler {
 public:
  explicit ArtifactHandler(const repo::ArtifactRepository& repo) : repo_(repo) {}

  ArtifactHandler(const ArtifactHandler&) = delete;
  ArtifactHandler& operator=(const ArtifactHandler&) = delete;

  // Adds /threads/:id/artifacts and /artifacts/:id on the /api/v1 group.
  // The handler must outlive the router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);

 private:
  const repo::ArtifactRepository& repo_;
};

}  // namespace orbana::api
