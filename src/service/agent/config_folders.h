#pragma once
// The port through which a run gets its agent role's configuration folder.
// Catalogue changes reach a role's folder by many roads (bindings made or
// removed, assets edited or deleted, packages imported); rather than each
// road rewriting folders, the folder is checked against what the role binds
// when a run is about to be pointed at it.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/agent_role_config.h"

namespace orbana::agent {

class RoleConfigFolders {
 public:
  virtual ~RoleConfigFolders() = default;
  // The folder a run of `role` (one whose folder was generated) is to use,
  // holding what the role binds now: written afresh when anything it was
  // written from has changed since. Safe to call from many runs at once.
  // An error when the folder cannot be brought up to date; the run must
  // not be pointed at a stale one then.
  virtual Result<std::string> folder_for_run(const ContextPtr& ctx, const model::AgentRoleConfig& role) = 0;
};

}  // namespace orbana::agent
