#pragma once
// The port through which a run gets its agent role's configuration folder.
// Catalogue changes reach a role's folder by many roads (bindings made or
// removed, assets edited or deleted, packages imported); rather than each
// road rewriting folders, the folder is checked against what the role binds
// when a run is about to be pointed at it.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/agent_role_config.h"

namespace orbana::agent {

// What one run is handed: a folder that stays as it is while `hold` lives,
// whatever later runs of the role bring up to date meanwhile.
struct RunConfigFolder {
  std::string path;                  // empty: the role has none, the CLI uses its own home
  std::shared_ptr<const void> hold;  // keep it for the whole run
  // What the CLI's home holds of the person's secrets (logins, keys in
  // settings), read at this run's start: the run's mask knows them, also
  // when `path` is empty and the CLI reads the person's own home.
  std::vector<std::string> secrets;
};

class RoleConfigFolders {
 public:
  virtual ~RoleConfigFolders() = default;
  // The folder a run of `role` is to use, holding what the role binds now:
  // written afresh when anything it was written from has changed since,
  // and written for the first time when the role binds anything and has
  // none yet. Safe to call from many runs at once. An error when the folder
  // cannot be brought up to date; the run must not be pointed at a stale
  // one then.
  virtual Result<RunConfigFolder> folder_for_run(const ContextPtr& ctx, const model::AgentRoleConfig& role) = 0;
  // Before a run of `role` resumes `session_id` in `folder` (a folder
  // folder_for_run handed it): makes the session found there when the role
  // began it elsewhere, such as in the CLI's own home before the role had a
  // folder. True when it brought the session in.
  virtual bool keep_session(const model::AgentRoleConfig& role, const std::string& folder,
                            const std::string& session_id) {
    (void)role, (void)folder, (void)session_id;
    return false;
  }
};

}  // namespace orbana::agent
