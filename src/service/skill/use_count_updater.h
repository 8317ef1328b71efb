#pragma once
// Keeps every skill's use count: the number of projects whose team (the
// agent roles its workflow template lists) binds the skill. Skills no
// project uses go back to 0.
//
//   skill::UseCountUpdater updater(skill_repo, project_repo, agent_skill_bindings, timers);
//   updater.set_logger(logger);
//   updater.set_workflow_service(&agent_ids);
//   updater.start(skill::UseCountUpdater::parse_interval(cfg.skill.use_count_update_interval));
//   ...
//   updater.stop();
//
// Timing: the first recount 10 seconds after start(), then one on every
// tick of the interval, the ticks measured from start(). The recounts run
// one after another on the updater's PeriodicJob, so the shared timer
// thread never waits for the database; a tick during a recount makes one
// more start as soon as it ends.
//
// stop() cancels the ticks, ends the first wait at once, and joins a
// recount in progress. start() and stop() are each called once, from one
// thread; update_all() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/periodic_job.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "repo/binding_repository.h"
#include "repo/project_repository.h"
#include "repo/skill_repository.h"

namespace orbana::skill {

// Where a workflow template's agent role ids come from.
class AgentIdSource {
 public:
  virtual ~AgentIdSource() = default;
  virtual Result<std::vector<Uuid>> get_agent_ids(const ContextPtr& ctx, const Uuid& template_id) const = 0;
};

// Adapts any service with a matching get_agent_ids (the workflow service).
template <class S>
class AgentIdsOf final : public AgentIdSource {
 public:
  explicit AgentIdsOf(const S& s) : s_(s) {}
  Result<std::vector<Uuid>> get_agent_ids(const ContextPtr& ctx, const Uuid& template_id) const override {
    return s_.get_agent_ids(ctx, template_id);
  }

 private:
  const S& s_;
};

class UseCountUpdater {
 public:
  static constexpr std::chrono::seconds kFirstRunDelay{10};
  static constexpr std::chrono::hours kDefaultInterval{1};
  // Skills beyond this many (newest first) are never reset to 0.
  static constexpr std::int64_t kResetLimit = 10000;

  UseCountUpdater(const repo::SkillRepository& skills, const repo::ProjectRepository& projects,
                  const repo::AgentSkillBindingRepository& bindings, TimerService& timers);
  // Calls stop().
  ~UseCountUpdater();
  UseCountUpdater(const UseCountUpdater&) = delete;
  UseCountUpdater& operator=(const UseCountUpdater&) = delete;

  // Until set, entries go nowhere.
  void set_logger(std::shared_ptr<log::Logger> logger);
  // Without a source every template lists no agent roles.
  void set_workflow_service(const AgentIdSource* source);

  // The configured text as an interval; a text that does not parse is 1 hour.
  static std::chrono::nanoseconds parse_interval(std::string_view text);

  // 0 runs hourly; so does a negative interval, with a warning.
  void start(std::chrono::nanoseconds interval);
  void stop();

  // One full recount.
  void update_all(const ContextPtr& ctx);

  // Recounts finished by the background task.
  std::uint64_t runs() const { return job_.runs(); }

 private:
  Result<std::vector<Uuid>> agent_ids_from_workflow(const ContextPtr& ctx, const Uuid& template_id) const;
  log::Logger& logger() const;

  const repo::SkillRepository& skills_;
  const repo::ProjectRepository& projects_;
  const repo::AgentSkillBindingRepository& bindings_;
  const Clock& clock_;
  const AgentIdSource* workflow_ = nullptr;
  std::shared_ptr<log::Logger> logger_;
  bool started_ = false;
  bool stopped_ = false;
  PeriodicJob job_;
};

}  // namespace orbana::skill
