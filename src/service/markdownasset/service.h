#pragma once
// The catalogue service of one Markdown asset kind (commands, rules,
// subagents): a row per asset plus its content file "<name>.md" in the
// kind's storage folder, bindings to agent roles, and for commands and
// subagents bindings to skills. Each kind is this template over its traits
// (command/service.h, rule/service.h, subagent/service.h); the traits give
// the record and repository types, the noun its messages use and the few
// rules in which the kinds differ.
//
// A description and a content past their bounds (model/record_bounds.h)
// are refused before anything is written.
//
// Concurrency: every operation may run alongside any other. Creation holds
// the service's lock from the name check to the insert, so of two creations
// of one name exactly one writes a file and a row, and the other is refused
// as a taken name. A failed creation removes only the file it wrote.
// Everything else takes no lock: two updates of one asset each write a
// whole file, and the last one stays.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/record_bounds.h"
#include "repo/agent_config_repository.h"
#include "repo/list_page.h"
#include "repo/skill_repository.h"
#include "service/markdownasset/content_files.h"
#include "service/skill/bound_names.h"

namespace orbana::markdown_asset {

struct CreateRequest {
  std::string name{};
  std::string description{};
  std::string content{};
};

// Empty members keep the stored value.
struct UpdateRequest {
  std::string description{};
  std::string content{};
};

// "名称只能包含小写字母、数字和中划线，且必须以字母开头" unless the name is a
// lower-case ASCII letter followed by lower-case letters, digits and "-".
inline constexpr std::string_view kNameRuleMessage = "名称只能包含小写字母、数字和中划线，且必须以字母开头";
bool is_valid_name(std::string_view name);

// The skill-binding side of kinds that have none.
struct NoSkillBindings {};

template <class Kind>
class Service {
 public:
  using Record = typename Kind::Record;
  using Repo = typename Kind::Repo;
  using ListQuery = typename Kind::ListQuery;
  using AgentBindings = typename Kind::AgentBindingRepo;
  using SkillBindings = typename Kind::SkillBindingRepo;

  struct Deps {
    const Repo& repo;
    const AgentBindings& agent_bindings;
    const repo::AgentConfigRepository& agents;
    // Commands and subagents only.
    const SkillBindings* skill_bindings = nullptr;
    const repo::SkillRepository* skills = nullptr;
  };

  // Times stored with new and changed rows are read from `clock`.
  Service(Deps deps, std::string storage_path, std::shared_ptr<log::Logger> logger,
          const Clock& clock = Clock::system())
      : deps_(deps), files_(std::move(storage_path)), logger_(std::move(logger)), clock_(clock) {}

  Result<Record> create(const ContextPtr& ctx, const CreateRequest& req) const;
  // The repository's error unchanged; content read from the file (empty when
  // it cannot be read).
  Result<Record> get(const ContextPtr& ctx, const Uuid& id) const;
  Result<repo::ListPage<Record>> list(const ContextPtr& ctx, const ListQuery& q) const;
  // The same page without contents, and a record with its content read
  // from its file: a list read a content at a time as it is answered.
  Result<repo::ListPage<Record>> list_rows(const ContextPtr& ctx, const ListQuery& q) const {
    return deps_.repo.list(ctx, q);
  }
  Record with_content(Record r) const {
    populate_content(r);
    return r;
  }
  // The name never changes; the result carries content only when the
  // request set it.
  Result<Record> update(const ContextPtr& ctx, const UpdateRequest& req, const Uuid& id) const;
  // Refused while an agent role binds the asset.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;

  // Replaces the role's set of this kind after checking the role and every id.
  Status bind_to_agent(const ContextPtr& ctx, const std::vector<Uuid>& ids, const Uuid& agent_role_id) const;
  // "绑定关系不存在" for a pair that is not bound.
  Status unbind_from_agent(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& id) const;
  // Without content.
  Result<std::vector<Record>> get_agent_assets(const ContextPtr& ctx, const Uuid& agent_role_id) const;

  Status bind_skills(const ContextPtr& ctx, const std::vector<Uuid>& skill_ids, const Uuid& id) const
    requires Kind::kHasSkills;
  Status unbind_skill(const ContextPtr& ctx, const Uuid& id, const Uuid& skill_id) const
    requires Kind::kHasSkills;
  Result<std::vector<model::Skill>> get_skills(const ContextPtr& ctx, const Uuid& id) const
    requires Kind::kHasSkills;

  const ContentFiles& files() const { return files_; }

 private:
  static std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    std::string out(a);
    out.append(b).append(c);
    return out;
  }
  static std::string noun(std::string_view before, std::string_view after) {
    return text(before, Kind::kNoun, after);
  }
  void populate_content(Record& r) const;
  Status unbind(const ContextPtr& ctx, const auto& bindings, const Uuid& owner, const Uuid& target,
                std::string_view done, std::string_view owner_field, std::string_view target_field) const;

  Deps deps_;
  ContentFiles files_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
  mutable std::mutex create_mu_;
};

// ---------------------------------------------------------------------------

template <class Kind>
void Service<Kind>::populate_content(Record& r) const {
  auto content = files_.read(r.name);
  if (content) {
    r.content = std::move(*content);
    return;
  }
  r.content.clear();
  if constexpr (Kind::kLogsReadFailure) {
    if (auto path = files_.path_of(r.name)) {
      logger_->debug(noun("读取", "文件失败，返回空内容"), {log::str("path", path->string()), log::err(content.error())});
    }
  }
}

template <class Kind>
Result<typename Service<Kind>::Record> Service<Kind>::create(const ContextPtr& ctx, const CreateRequest& req) const {
  if constexpr (Kind::kChecksNameRule) {
    if (!is_valid_name(req.name)) return fail(ErrorKind::Invalid, std::string(kNameRuleMessage));
  }
  if (auto st = model::check_texts(Repo::kTable, {{"description", req.description}, {"content", req.content}}); !st) {
    return tl::unexpected(st.error());
  }
  std::lock_guard lock(create_mu_);
  if (auto existing = deps_.repo.find_by_name(ctx, req.name)) {
    return tl::unexpected(Kind::name_exists());
  } else if (Kind::kLookupErrorRefuses && !is_not_found(existing.error())) {
    return fail_wrap(noun("检查", "名称失败"), existing.error());
  }

  Record r{};
  r.id = Uuid::random();
  r.name = req.name;
  r.description = req.description;
  r.created_at = r.updated_at = clock_.now();

  bool wrote = false;
  if (!req.content.empty()) {
    if (auto st = files_.write(r.name, req.content); !st) {
      if (!Kind::kWrapsFolderFailure && ContentFiles::is_folder_failure(st.error())) return tl::unexpected(st.error());
      return fail_wrap(noun("写入", "文件失败"), st.error());
    }
    wrote = true;
    r.content = req.content;
  }
  if (auto st = deps_.repo.create(ctx, r); !st) {
    if (wrote) ignore_error(files_.remove(r.name), "cleanup on a path that has already failed");
    return fail_wrap(noun("创建", "失败"), st.error());
  }
  logger_->info(noun("创建", "成功"), {log::str("id", r.id.to_string()), log::str("name", r.name)});
  return r;
}

template <class Kind>
Result<typename Service<Kind>::Record> Service<Kind>::get(const ContextPtr& ctx, const Uuid& id) const {
  auto r = deps_.repo.find_by_id(ctx, id);
  if (!r) return r;
  populate_content(*r);
  return r;
}

template <class Kind>
Result<repo::ListPage<typename Service<Kind>::Record>> Service<Kind>::list(const ContextPtr& ctx,
                                                                           const ListQuery& q) const {
  auto page = deps_.repo.list(ctx, q);
  if (!page) return page;
  for (auto& r : page->items) populate_content(r);
  return page;
}

template <class Kind>
Result<typename Service<Kind>::Record> Service<Kind>::update(const ContextPtr& ctx, const UpdateRequest& req,
                                                             const Uuid& id) const {
  // Before the file is written: a refused update leaves the asset as it was.
  if (auto st = model::check_texts(Repo::kTable, {{"description", req.description}, {"content", req.content}}); !st) {
    return tl::unexpected(st.error());
  }
  auto r = deps_.repo.find_by_id(ctx, id);
  if (!r) return fail_wrap(noun("", "不存在"), r.error());
  if (!req.description.empty()) r->description = req.description;
  r->content.clear();
  if (!req.content.empty()) {
    if (auto st = files_.write(r->name, req.content); !st) return fail_wrap(noun("更新", "文件失败"), st.error());
    r->content = req.content;
  }
  r->updated_at = clock_.now();
  if (auto st = deps_.repo.update(ctx, *r); !st) return fail_wrap(noun("更新", "失败"), st.error());
  logger_->info(noun("更新", "成功"), {log::str("id", r->id.to_string()), log::str("name", r->name)});
  return r;
}

template <class Kind>
Status Service<Kind>::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto r = deps_.repo.find_by_id(ctx, id);
  if (!r) return fail_wrap(noun("", "不存在"), r.error());
  auto roles = deps_.agent_bindings.find_owner_ids(ctx, id);
  if (!roles) return fail_wrap("检查绑定关系失败", roles.error());
  if (!roles->empty()) {
    return fail(ErrorKind::Conflict, text(noun("无法删除", "：该"), noun("", "已被以下Agent绑定："),
                                          skill::agent_role_names(ctx, deps_.agents, *roles)));
  }
  if constexpr (Kind::kHasSkills) {
    if (auto st = deps_.skill_bindings->delete_by_owner(ctx, id); !st) {
      logger_->warn("删除技能绑定失败", {log::err(st.error())});
    }
  }
  if (auto st = deps_.repo.remove(ctx, id); !st) return fail_wrap(noun("删除", "失败"), st.error());
  if (files_.exists(r->name)) {
    const std::string path = files_.path_of(r->name)->string();
    if (auto st = files_.remove(r->name); !st) {
      logger_->warn(noun("删除", "文件失败"), {log::str("path", path), log::err(st.error())});
    } else {
      logger_->info(noun("删除", "文件成功"), {log::str("path", path)});
    }
  }
  logger_->info(noun("删除", "成功"), {log::str("id", id.to_string()), log::str("name", r->name)});
  return {};
}

template <class Kind>
Status Service<Kind>::bind_to_agent(const ContextPtr& ctx, const std::vector<Uuid>& ids,
                                    const Uuid& agent_role_id) const {
  if (auto a = deps_.agents.find_by_id(ctx, agent_role_id); !a) return fail_wrap("Agent角色不存在", a.error());
  for (const auto& id : ids) {
    if (auto r = deps_.repo.find_by_id(ctx, id); !r) {
      return fail_wrap(noun("", " " + id.to_string() + " 不存在"), r.error());
    }
  }
  if (auto st = deps_.agent_bindings.delete_by_owner(ctx, agent_role_id); !st) {
    return fail_wrap("清理旧绑定失败", st.error());
  }
  for (const auto& id : ids) {
    typename Kind::AgentBinding b{Uuid::random(), agent_role_id, id, clock_.now()};
    if (auto st = deps_.agent_bindings.create(ctx, b); !st) return st;
  }
  logger_->info(noun("绑定", "到Agent成功"), {log::str("agent_role_id", agent_role_id.to_string()),
                                             log::i64(Kind::kCountField, static_cast<std::int64_t>(ids.size()))});
  return {};
}

template <class Kind>
Status Service<Kind>::unbind(const ContextPtr& ctx, const auto& bindings, const Uuid& owner, const Uuid& target,
                             std::string_view done, std::string_view owner_field,
                             std::string_view target_field) const {
  auto exists = bindings.exists_binding(ctx, owner, target);
  if (!exists) return fail_wrap("检查绑定关系失败", exists.error());
  if (!*exists) return fail(ErrorKind::NotFound, "绑定关系不存在");
  if (auto st = bindings.delete_binding(ctx, owner, target); !st) return fail_wrap("解除绑定失败", st.error());
  logger_->info(done, {log::str(owner_field, owner.to_string()), log::str(target_field, target.to_string())});
  return {};
}

template <class Kind>
Status Service<Kind>::unbind_from_agent(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& id) const {
  return unbind(ctx, deps_.agent_bindings, agent_role_id, id, noun("解除", "绑定成功"), "agent_role_id",
                Kind::kIdField);
}

template <class Kind>
Result<std::vector<typename Service<Kind>::Record>> Service<Kind>::get_agent_assets(const ContextPtr& ctx,
                                                                                    const Uuid& agent_role_id) const {
  return deps_.agent_bindings.find_targets(ctx, agent_role_id);
}

template <class Kind>
Status Service<Kind>::bind_skills(const ContextPtr& ctx, const std::vector<Uuid>& skill_ids, const Uuid& id) const
  requires Kind::kHasSkills
{
  if (auto r = deps_.repo.find_by_id(ctx, id); !r) return fail_wrap(noun("", "不存在"), r.error());
  for (const auto& skill_id : skill_ids) {
    if (auto s = deps_.skills->find_by_id(ctx, skill_id); !s) {
      return fail_wrap("技能 " + skill_id.to_string() + " 不存在", s.error());
    }
  }
  if (auto st = deps_.skill_bindings->delete_by_owner(ctx, id); !st) {
    return fail_wrap(Kind::kSkillClearFailed, st.error());
  }
  for (const auto& skill_id : skill_ids) {
    typename Kind::SkillBinding b{Uuid::random(), id, skill_id, clock_.now()};
    if (auto st = deps_.skill_bindings->create(ctx, b); !st) {
      if (Kind::kSkillInsertFailed.empty()) return st;
      return fail_wrap(Kind::kSkillInsertFailed, st.error());
    }
  }
  logger_->info(Kind::kSkillBindDone, {log::str(Kind::kIdField, id.to_string()),
                                       log::i64("skill_count", static_cast<std::int64_t>(skill_ids.size()))});
  return {};
}

template <class Kind>
Status Service<Kind>::unbind_skill(const ContextPtr& ctx, const Uuid& id, const Uuid& skill_id) const
  requires Kind::kHasSkills
{
  return unbind(ctx, *deps_.skill_bindings, id, skill_id, Kind::kSkillUnbindDone, Kind::kIdField, "skill_id");
}

template <class Kind>
Result<std::vector<model::Skill>> Service<Kind>::get_skills(const ContextPtr& ctx, const Uuid& id) const
  requires Kind::kHasSkills
{
  if constexpr (Kind::kSkillOwnerLookedUp) {
    if (auto r = deps_.repo.find_by_id(ctx, id); !r) return fail_wrap(noun("", "不存在"), r.error());
  }
  return deps_.skill_bindings->find_targets(ctx, id);
}

}  // namespace orbana::markdown_asset
