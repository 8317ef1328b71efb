#pragma once
// Skill registries: remote sources whose skills a sync copies into the
// catalogue as "federated" rows (no folders); a remote skill whose name is
// not one plain folder name (asset_name.h) is left out. Type "api" answers a JSON list
// of skills; type "github" is a repository on a git hosting service whose
// folder "skills" holds one Markdown file per skill; "gitlab" is stored but
// its sync always fails.
//
// A registry's "token" is sent only where it belongs: to the "api"
// registry's own address, and for "github" to the hosting API's origin and
// the configured download host. A listing entry that points anywhere else is
// fetched without it. Answers are read up to 16 MiB; a larger one fails like
// a broken transfer. Nothing here logs, so no token can reach a log.
//
// Stateless and safe to call concurrently; syncs are not serialised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "model/skill_registry.h"
#include "repo/list_page.h"
#include "repo/skill_registry_repository.h"
#include "repo/skill_repository.h"
#include "service/skill/registry_reply.h"

namespace orbana::skill {

// The git hosting service that "github" registries live on.
struct HostingService {
  std::string web_prefix = "https://github.com/";  // scheme, host and the closing "/"
  std::string api_base = "https://api.github.com";
  std::string download_host = "raw.githubusercontent.com";  // host[:port] of file downloads
};

// What a sync holds and stores. A "github" registry's files are read one
// at a time, each up to kMaxSkillFileBytes (a larger one is left out, as a
// failed download is, and named in the result's `skipped`) and kept only as
// far as it is stored; once the files read in one sync pass
// kMaxSyncDownloadBytes the sync fails "GitHub 同步下载总量超过限制 (最大 32
// MB)", a fault of the registry's host. Every remote skill's description is stored cut to its
// first kMaxStoredDescriptionBytes (at a UTF-8 character's edge), so a
// registry cannot make a list of skills large.
inline constexpr std::size_t kMaxSkillFileBytes = 1u << 20;
inline constexpr std::size_t kMaxSyncDownloadBytes = 32u << 20;
inline constexpr std::size_t kMaxStoredDescriptionBytes = 16u << 10;

// How long sync_all may wait on the registries' hosts in all.
inline constexpr std::chrono::milliseconds kSyncAllLimit{120000};

struct CreateRegistryRequest {
  std::string name{};
  std::string display_name{};
  std::string type{};
  std::string url{};
  std::optional<model::StringMap> auth_config{};
  std::int64_t sync_interval = 0;
};

// Every member optional: empty texts and a sync interval <= 0 keep the
// stored value; an auth map given (even empty) replaces the stored one. A
// url on another origin (scheme, host, port) drops the stored "token"
// unless the auth map given names one.
//
// On create and update, the url of a registry whose token goes to it (any
// type but "github") that token_url_fault refuses is Invalid "invalid url:
// <why>" and nothing is stored.
struct UpdateRegistryRequest {
  std::string display_name{};
  std::string url{};
  std::optional<model::StringMap> auth_config{};
  std::int64_t sync_interval = 0;
  std::string status{};
};

// A remote file a sync left out, and why.
struct SkippedFile {
  std::string name{};
  std::string reason{};
};

struct SyncResult {
  Uuid registry_id{};
  std::string registry_name{};
  std::int64_t skills_added = 0;
  std::int64_t skills_updated = 0;
  std::int64_t skills_removed = 0;  // always 0: skills the remote dropped stay
  std::string error{};
  std::vector<SkippedFile> skipped{};
};

// registryId, registryName, skillsAdded, skillsUpdated, skillsRemoved, error
// (left out when empty), skipped ([{"name", "reason"}], left out when
// empty).
Json to_json(const SyncResult& r);

class RegistryService {
 public:
  // Times stored with new and changed rows are read from `clock`;
  // `all_limit` bounds the whole of sync and of sync_all.
  RegistryService(const repo::SkillRegistryRepository& registries, const repo::SkillRepository& skills,
                  HostingService hosting = {}, const Clock& clock = Clock::system(),
                  std::chrono::milliseconds all_limit = kSyncAllLimit);

  Result<repo::ListPage<model::SkillRegistry>> list(const ContextPtr& ctx, const repo::RegistryListQuery& q) const;
  Result<model::SkillRegistry> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<model::SkillRegistry> create(const ContextPtr& ctx, const CreateRegistryRequest& req) const;
  Result<model::SkillRegistry> update(const ContextPtr& ctx, const Uuid& id, const UpdateRegistryRequest& req) const;
  Status remove(const ContextPtr& ctx, const Uuid& id) const;

  // A failed fetch marks the registry "failed" and returns the result (with
  // its `error`) beside the error; a missing registry gives no result. Its
  // hosts are waited on within `all_limit` of the call, as sync_all's.
  struct SyncOutcome {
    std::optional<SyncResult> result;
    std::optional<Error> error;
    // The error is the registry's host's: it failed, answered an error or
    // something unreadable, or sent more than the sync takes.
    bool from_peer = false;
  };
  SyncOutcome sync(const ContextPtr& ctx, const Uuid& id) const;
  // Every active registry in turn; one's failure is only in its result.
  // All of them within `all_limit` of the call: a sync still waiting on its
  // host then is ended and fails, and those after it fail at once, each
  // with "context deadline exceeded" in its error and marked "failed".
  Result<std::vector<SyncResult>> sync_all(const ContextPtr& ctx) const;

 private:
  // sync(), with the registry's hosts asked under `outside` and the store
  // under `ctx`.
  SyncOutcome sync_within(const ContextPtr& ctx, const ContextPtr& outside, const Uuid& id) const;
  Result<std::vector<RemoteSkill>> sync_from_api(const ContextPtr& ctx, const model::SkillRegistry& r) const;
  Result<std::vector<RemoteSkill>> sync_from_github(const ContextPtr& ctx, const model::SkillRegistry& r,
                                                    std::vector<SkippedFile>& skipped) const;
  // Adds the bytes read to `downloaded`.
  Result<RemoteSkill> download_github_skill(const ContextPtr& ctx, const std::string& url, const std::string& token,
                                            std::size_t& downloaded) const;
  void apply(const ContextPtr& ctx, const model::SkillRegistry& r, const std::vector<RemoteSkill>& remote,
             SyncResult& result) const;
  // The skill row named `name` (a stored_asset_name result) in whichever
  // spelling an earlier version stored it.
  Result<model::Skill> find_stored(const ContextPtr& ctx, const std::string& name) const;

  const repo::SkillRegistryRepository& registries_;
  const repo::SkillRepository& skills_;
  HostingService hosting_;
  const Clock& clock_;
  const std::chrono::milliseconds all_limit_;
};

}  // namespace orbana::skill
