#pragma once
// The /skills and /agent-skills routes: the skill catalogue, its tags, the
// roles bound to a skill and a role's skills; and the three routes that
// bring a skill in with its files (skill::Importer): a zip upload, a
// shallow git clone and the outside skills directory.
//
// Only Get answers 404; a name the catalogue refuses and an import the
// request got wrong answer 400; every other failure is 500 with its text.
// The handler keeps no mutable state; requests run in parallel.
//
// The git clone and the directory's downloads wait on an outside host, up
// to their time limits, while they hold an HTTP worker; so those two routes
// take a slot of the server's OutsideSlots under "skill-import" first, and
// past its limits are answered 503 {"error":"too many skill imports in
// progress"} at once.

#include <cstdint>
#include <string>
#include <vector>

#include "api/outside_slot.h"
#include "http/router.h"
#include "service/skill/importer.h"
#include "service/skill/service.h"

namespace orbana::api {

// Where the import routes may reach.
struct SkillImportOptions {
  // The outside skills directory: scheme and host, no trailing "/". Empty
  // means none is configured; its routes then fail like an unreachable one.
  std::string directory_base_url{};
  // Host names a repository import may clone from.
  std::vector<std::string> repo_hosts{"github.com", "gitee.com"};
  // The git program, looked up on PATH when it holds no "/".
  std::string git_program{"git"};
};

// The body the upload route takes for uploads of at most `upload_max`
// bytes: the archive and 1 MiB of room for the form's other parts.
std::uint64_t skill_upload_body_limit(std::int64_t upload_max);
// The upload route's answer to a larger upload (400 with this text).
std::string skill_upload_size_text(std::int64_t upload_max);

class SkillHandler {
 public:
  // `storage_path` is the skills folder the service uses; `upload_max` the
  // largest accepted upload in bytes (skill.upload_max_size). An upload is
  // unpacked in a slot of `slow` under "unpack" (503 "too many uploads
  // being unpacked" past its limits). `waits` and `slow` must outlive the
  // handler.
  SkillHandler(const skill::Service& service, std::string storage_path, std::int64_t upload_max, OutsideSlots& waits,
               OutsideSlots& slow, SkillImportOptions import_options = {});

  SkillHandler(const SkillHandler&) = delete;
  SkillHandler& operator=(const SkillHandler&) = delete;

  // Opens /skills and /agent-skills on the /api/v1 group. The handler must
  // outlive the router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void get_tags(http::RequestContext& ctx);
  void get_built_in_tags(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void upload(http::RequestContext& ctx);
  void import_from_repo(http::RequestContext& ctx);
  void import_from_federated(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void get_bound_agents(http::RequestContext& ctx);
  void get_agent_skills(http::RequestContext& ctx);
  void bind_skills(http::RequestContext& ctx);
  void unbind_skill(http::RequestContext& ctx);

 private:
  // A slot under "skill-import", or null with the request answered 503.
  OutsideSlot import_slot(http::RequestContext& ctx);

  const skill::Service& service_;
  std::int64_t upload_max_;
  OutsideSlots& waits_;
  OutsideSlots& slow_;
  skill::Importer importer_;
};

}  // namespace orbana::api
