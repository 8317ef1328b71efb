/*
 * Creates, changes, deletes and binds skills on top of repositories handed in by the caller,
 * returning failures as a Result or Status. Service changes no field of its own after
 * construction; the state lives in the rows and, for deletion, in a folder named after the skill.
 * Lookups and checks run before the first write, so a call they refuse has changed nothing.
 * Deletion takes the row first and the folder last.
 */
#include "service/skill/service.h"

#include <filesystem>
#include <system_error>

#include "service/skill/asset_name.h"
#include "service/skill/bound_names.h"

namespace orbana::skill {

namespace fs = std::filesystem;

namespace {

// A failure wrapped so that Invalid stays reserved for the name rule.
tl::unexpected<Error> fail_step(std::string_view step, const Error& cause) {
  // The kind is read from the wrapped error: Invalid becomes Internal, any other kind passes
  // unchanged, and the wrapped message is kept in both cases.
  const Error e = wrap(step, cause);
  return fail(e.kind() == ErrorKind::Invalid ? ErrorKind::Internal : e.kind(), e.message());
}

std::string id_prefix(const Uuid& id) { return id.to_string().substr(0, 8); }

// Names of the owners bound to a skill; an owner that cannot be read (or no
// repository to read it with) is named by its id prefix.
template <class Repo>
std::string owner_names(const ContextPtr& ctx, const Repo* repo, const std::vector<Uuid>& ids) {
  std::vector<std::string> names;
  // One entry per id, in the order of `ids`, so a readable owner and an unreadable one can stand
  // side by side as a name and an 8-character prefix.
  for (const auto& id : ids) {
    if (repo != nullptr) {
      if (auto r = repo->find_by_id(ctx, id)) {
        names.push_back(r->name);
        continue;
      }
    }
    names.push_back(id_prefix(id));
  }
  return join_names(names);
}

}  // namespace

const std::vector<BuiltInTagCategory>& built_in_tag_categories() {
  // Built once, on the first call, which C++ makes thread-safe for a local static. The views point
  // at string literals, so the returned reference and its texts stay valid after the call.
  static const std::vector<BuiltInTagCategory> categories{
      {"编程语言",
       {"Java", "Python", "JavaScript", "TypeScript", "Go", "Rust", "C++", "C#", "PHP", "Ruby", "Swift", "Kotlin",
        "Scala"}},
      {"前端技术", {"React", "Vue", "Angular", "Next.js", "Nuxt", "Svelte", "CSS", "Tailwind", "Sass", "Webpack", "Vite"}},
      {"后端技术",
       {"Spring", "Spring Boot", "Django", "Flask", "Express", "Gin", "FastAPI", "Node.js", "Microservices",
        "REST API"}},
      {"数据库",
       {"MySQL", "PostgreSQL", "MongoDB", "Redis", "Elasticsearch", "SQLite", "Oracle", "SQL Server", "Cassandra"}},
      {"云与DevOps", {"Docker", "Kubernetes", "AWS", "Azure", "GCP", "CI/CD", "Terraform", "Ansible", "Nginx"}},
      {"使用场景",
       {"代码规范", "代码审查", "单元测试", "集成测试", "安全审计", "性能优化", "重构", "文档生成", "API设计",
        "数据库设计", "架构设计", "错误处理"}},
      {"项目类型", {"Web应用", "移动应用", "微服务", "CLI工具", "API服务", "批处理", "实时系统", "游戏开发"}},
  };
  return categories;
}

// Only the logger is owned jointly. The repositories and the clock are kept by reference or
// pointer and must outlive the service.
Service::Service(Repositories repos, std::string storage_path, std::shared_ptr<log::Logger> logger,
                 const Clock& clock)
    : repos_(repos), storage_path_(std::move(storage_path)), logger_(std::move(logger)), clock_(clock) {}

Result<model::Skill> Service::create(const ContextPtr& ctx, const CreateSkillRequest& req) const {
  const auto name = stored_asset_name(req.name);
  if (!name) return fail(ErrorKind::Invalid, std::string(kSkillNameRuleText));
  // A row stored decomposed by an earlier version is the same name.
  for (const auto& spelling : stored_name_spellings(*name)) {
    // Only a not-found answer lets the loop go on. Any other read error ends the creation, because
    // a row that could not be read might hold the name.
    if (auto existing = repos_.skills.find_by_name(ctx, spelling)) {
      return fail(ErrorKind::Conflict, "技能名称已存在");
    } else if (!is_not_found(existing.error())) {
      return fail_step("检查技能名称失败", existing.error());
    }
  }
  model::Skill s;
  s.id = Uuid::random();
  s.name = *name;
  s.description = req.description;
  s.tags = req.tags;
  s.source_type = req.source_type;
  s.supported_agents = req.supported_agents;
  s.status = "active";
  s.use_count = 0;
  // "personal" takes the flag as asked; "federated" with is_public false is still stored as true.
  s.is_public = req.source_type == "personal" ? req.is_public : true;
  // One clock reading serves both fields, so a new row has equal times.
  s.created_at = s.updated_at = clock_.now();
  if (auto r = repos_.skills.create(ctx, s); !r) return fail_step("创建技能失败", r.error());
  return s;
}

// Reads the row, lays the given fields over it and writes it back whole. The name, source type and
// use count are not taken from the request.
Result<model::Skill> Service::update(const ContextPtr& ctx, const UpdateSkillRequest& req, const Uuid& id) const {
  auto s = repos_.skills.find_by_id(ctx, id);
  if (!s) return fail_wrap("技能不存在", s.error());
  // An empty string means "keep", so a description cannot be blanked here, whereas a list can be
  // cleared by passing an empty one.
  if (!req.description.empty()) s->description = req.description;
  if (req.tags) s->tags = req.tags;
  if (req.supported_agents) s->supported_agents = req.supported_agents;
  if (!req.status.empty()) s->status = req.status;
  // A personal skill loses its public flag unless the request repeats true, even if only the
  // status was meant to change; for other sources the stored flag stays.
  if (s->source_type == "personal") s->is_public = req.is_public.value_or(false);
  s->updated_at = clock_.now();
  if (auto r = repos_.skills.update(ctx, *s); !r) return fail_wrap("更新技能失败", r.error());
  return s;
}

// Stops at the first kind that has a binding, so the message names owners of that kind alone. A
// failed lookup also blocks the deletion, since the bindings are then unknown.
Status Service::refuse_if_bound(const ContextPtr& ctx, const model::Skill& s) const {
  auto agents = repos_.agent_bindings.find_by_skill_id(ctx, s.id);
  if (!agents) return fail_wrap("检查Agent绑定关系失败", agents.error());
  if (!agents->empty()) {
    return fail(ErrorKind::Conflict,
                "无法删除技能：该技能已被以下Agent绑定：" + agent_role_names(ctx, repos_.agents, *agents));
  }
  if (repos_.subagent_bindings != nullptr) {
    auto ids = repos_.subagent_bindings->find_by_skill_id(ctx, s.id);
    if (!ids) return fail_wrap("检查Subagent绑定关系失败", ids.error());
    if (!ids->empty()) {
      // The subagent repository may be null even when the binding repository is set; owner_names
      // then falls back to id prefixes.
      return fail(ErrorKind::Conflict,
                  "无法删除技能：该技能已被以下子代理绑定：" + owner_names(ctx, repos_.subagents, *ids));
    }
  }
  if (repos_.command_bindings != nullptr) {
    auto ids = repos_.command_bindings->find_by_skill_id(ctx, s.id);
    if (!ids) return fail_wrap("检查Command绑定关系失败", ids.error());
    if (!ids->empty()) {
      return fail(ErrorKind::Conflict,
                  "无法删除技能：该技能已被以下命令绑定：" + owner_names(ctx, repos_.commands, *ids));
    }
  }
  return {};
}

Status Service::remove(const ContextPtr& ctx, const Uuid& id) const {
  // Read before anything is deleted, because the folder is found by the skill's name and the row
  // is gone by then.
  auto s = repos_.skills.find_by_id(ctx, id);
  if (!s) return fail_wrap("技能不存在", s.error());
  if (auto r = refuse_if_bound(ctx, *s); !r) return r;
  if (auto r = repos_.skills.remove(ctx, id); !r) return fail_wrap("删除技能失败", r.error());

  // With an empty storage path the joined path would be relative to the working directory, and a
  // name such as "a/b" or ".." would lead to a folder other than a direct child of the storage
  // path.
  if (!storage_path_.empty() && is_plain_component(s->name)) {
    const fs::path dir = fs::path(storage_path_) / s->name;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present. `ec` is tested after the call has set it, and a failed query skips the removal.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
      const std::string path = dir.string();
      fs::remove_all(dir, ec);
      // The row is already gone, so a folder that cannot be removed is logged and the call still
      // succeeds.
      if (ec) {
        logger_->warn("删除技能目录失败", {log::str("path", path), log::err(ec.message())});
      } else {
        logger_->info("删除技能目录成功", {log::str("path", path)});
      }
    }
  }
  logger_->info("删除技能成功", {log::str("id", id.to_string()), log::str("name", s->name)});
  return {};
}

Status Service::bind_skills(const ContextPtr& ctx, const std::vector<Uuid>& skill_ids,
                            const Uuid& agent_role_id) const {
  if (auto a = repos_.agents.find_by_id(ctx, agent_role_id); !a) return fail_wrap("Agent角色不存在", a.error());
  // Every id is looked up before the old bindings are deleted, so an unknown id leaves the role's
  // present set as it was. An empty list passes straight through and clears the set.
  for (const auto& id : skill_ids) {
    if (auto s = repos_.skills.find_by_id(ctx, id); !s) {
      return fail_wrap("技能 " + id.to_string() + " 不存在", s.error());
    }
  }
  if (auto r = repos_.agent_bindings.delete_by_agent_role_id(ctx, agent_role_id); !r) {
    return fail_wrap("清理旧绑定失败", r.error());
  }
  for (const auto& id : skill_ids) {
    // Filled by position: the binding's own id, the role, the skill, the time. The ids share one
    // type, so swapping role and skill would still compile.
    model::AgentSkillBinding b{Uuid::random(), agent_role_id, id, clock_.now()};
    if (auto r = repos_.agent_bindings.create(ctx, b); !r) return r;
  }
  return {};
}

Status Service::unbind_skill(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& skill_id) const {
  return repos_.agent_bindings.delete_binding(ctx, agent_role_id, skill_id);
}

Result<std::vector<model::Skill>> Service::get_bound_skills(const ContextPtr& ctx, const Uuid& agent_role_id) const {
  auto ids = repos_.agent_bindings.find_by_agent_role_id(ctx, agent_role_id);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<model::Skill> out;
  // A skill that cannot be read is left out, so the result may be shorter than the id list; only a
  // failure to read the bindings themselves is returned as an error.
  for (const auto& id : *ids) {
    if (auto s = repos_.skills.find_by_id(ctx, id)) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<model::AgentRoleConfig>> Service::get_bound_agents(const ContextPtr& ctx,
                                                                      const Uuid& skill_id) const {
  auto ids = repos_.agent_bindings.find_by_skill_id(ctx, skill_id);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<model::AgentRoleConfig> out;
  for (const auto& id : *ids) {
    if (auto a = repos_.agents.find_by_id(ctx, id)) out.push_back(std::move(*a));
  }
  return out;
}

// This and the two reads below pass the repository's result on as it is, so errors carry no step
// text from this class.
Result<repo::ListPage<model::Skill>> Service::list(const ContextPtr& ctx, const model::SkillListQuery& q) const {
  return repos_.skills.list(ctx, q);
}

Result<model::Skill> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return repos_.skills.find_by_id(ctx, id);
}

Result<std::vector<std::string>> Service::get_all_tags(const ContextPtr& ctx) const {
  return repos_.skills.get_all_tags(ctx);
}

}  // namespace orbana::skill
