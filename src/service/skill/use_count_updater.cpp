/*
 * Works out use counts in memory and then writes them to the skill rows. update_all() goes from
 * projects to the roles of their templates and from roles to the bound skills, stores the totals,
 * and pages through the skill list to zero the others. The periodic job runs the same function as
 * a direct caller, and its working data are locals. The logger and the workflow source are plain
 * members without a lock, so they are set before start().
 */
#include "service/skill/use_count_updater.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/duration.h"

namespace orbana::skill {

namespace {

// Has no outputs, so entries are dropped. Being a real object, it lets logger() dereference
// logger_ without a null check.
std::shared_ptr<log::Logger> discard_logger() {
  static const auto logger = std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{}, nullptr);
  return logger;
}

}  // namespace

// The job's callback captures this. job_ is the last member declared, so it is built after, and
// destroyed before, the members the callback reads.
UseCountUpdater::UseCountUpdater(const repo::SkillRepository& skills, const repo::ProjectRepository& projects,
                                 const repo::AgentSkillBindingRepository& bindings, TimerService& timers)
    : skills_(skills),
      projects_(projects),
      bindings_(bindings),
      clock_(timers.clock()),
      logger_(discard_logger()),
      job_(timers, "use-count", [this] { update_all(background()); }) {}

UseCountUpdater::~UseCountUpdater() { stop(); }

void UseCountUpdater::set_logger(std::shared_ptr<log::Logger> logger) {
  logger_ = logger ? std::move(logger) : discard_logger();
}

void UseCountUpdater::set_workflow_service(const AgentIdSource* source) { workflow_ = source; }

log::Logger& UseCountUpdater::logger() const { return *logger_; }

// Zero and negative values pass through for start() to replace. "abc" becomes 1 hour here without
// a warning, while "-5m" stays negative and start() warns about it.
std::chrono::nanoseconds UseCountUpdater::parse_interval(std::string_view text) {
  auto d = parse_duration(text);
  return d ? *d : std::chrono::nanoseconds(kDefaultInterval);
}

void UseCountUpdater::start(std::chrono::nanoseconds interval) {
  if (interval < std::chrono::nanoseconds::zero()) {
    logger().warn("[SkillUseCount] 更新间隔为负数，改为每小时更新一次", {log::dur("interval", interval)});
    interval = kDefaultInterval;
  } else if (interval == std::chrono::nanoseconds::zero()) {
    interval = kDefaultInterval;
  }
  // stopped_ is checked too, so an updater that was stopped cannot be started again.
  if (started_ || stopped_) return;
  started_ = true;
  const std::chrono::nanoseconds first_run = kFirstRunDelay;
  job_.start({.period = interval, .first_run = first_run});
  logger().info("[SkillUseCount] 定时更新器已启动", {log::dur("interval", interval), log::dur("firstRunIn", first_run)});
}

void UseCountUpdater::stop() {
  // The flag is set before the job is stopped, so a second call, such as the destructor's after an
  // explicit stop(), neither stops nor logs again.
  if (std::exchange(stopped_, true)) return;
  job_.stop();
  if (started_) logger().info("[SkillUseCount] 定时更新器已停止");
}

Result<std::vector<Uuid>> UseCountUpdater::agent_ids_from_workflow(const ContextPtr& ctx,
                                                                   const Uuid& template_id) const {
  if (workflow_ == nullptr) return std::vector<Uuid>{};
  return workflow_->get_agent_ids(ctx, template_id);
}

void UseCountUpdater::update_all(const ContextPtr& ctx) {
  const auto started = clock_.mono_now();
  logger().info("[SkillUseCount] 开始更新技能使用次数...");

  // Without the project list nothing can be counted, so the run ends with the stored counts
  // unchanged instead of resetting them.
  auto projects = projects_.list_all(ctx);
  if (!projects) {
    logger().error("[SkillUseCount] 获取项目列表失败", {log::err(projects.error())});
    return;
  }

  // A role's bindings are read once per run, however many teams list it.
  std::unordered_map<Uuid, std::vector<Uuid>> role_skills;
  // Keyed by the id as text, the form update_use_count() takes.
  std::map<std::string, std::int64_t> counts;
  for (const auto& p : *projects) {
    if (!p.workflow_template_id) continue;
    auto roles = agent_ids_from_workflow(ctx, *p.workflow_template_id);
    if (!roles) {
      logger().warn("[SkillUseCount] 获取工作流的 Agent 列表失败",
                    {log::str("workflowId", p.workflow_template_id->to_string()), log::err(roles.error())});
      continue;
    }
    // A set per project, so a skill bound by two roles of one team adds 1 for that project, not 2.
    std::set<Uuid> used;
    for (const auto& role : *roles) {
      auto it = role_skills.find(role);
      if (it == role_skills.end()) {
        auto ids = bindings_.find_by_agent_role_id(ctx, role);
        it = role_skills.emplace(role, ids ? std::move(*ids) : std::vector<Uuid>{}).first;
      }
      used.insert(it->second.begin(), it->second.end());
    }
    for (const auto& id : used) ++counts[id.to_string()];
  }

  std::int64_t updated = 0;
  for (const auto& [id, count] : counts) {
    if (auto st = skills_.update_use_count(ctx, id, count); !st) {
      logger().error("[SkillUseCount] 更新技能使用次数失败", {log::str("skillId", id), log::err(st.error())});
    } else {
      ++updated;
    }
  }

  // 250 skills come as pages of 100, 100 and 50, and the short page ends the loop; with exactly
  // 200, an empty third page does.
  constexpr std::int64_t kPage = 100;
  std::int64_t listed = 0;
  for (std::int64_t page = 1; listed < kResetLimit; ++page) {
    model::SkillListQuery q;
    q.page = page;
    q.page_size = kPage;
    auto batch = skills_.list(ctx, q);
    if (!batch) break;
    for (const auto& s : batch->items) {
      if (listed++ >= kResetLimit) break;
      const std::string id = s.id.to_string();
      // Skills counted above are left out, or this pass would overwrite their new totals with 0.
      if (!counts.contains(id)) ignore_error(skills_.update_use_count(ctx, id, 0), "the next run resets it again");
    }
    if (static_cast<std::int64_t>(batch->items.size()) < kPage) break;
  }

  // updatedCount covers the totals written, not the resets. projectCount includes projects without
  // a template.
  logger().info("[SkillUseCount] 更新完成",
                {log::dur("duration", clock_.mono_now() - started),
                 log::i64("projectCount", static_cast<std::int64_t>(projects->size())),
                 log::i64("updatedCount", updated)});
}

}  // namespace orbana::skill
