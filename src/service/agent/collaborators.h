#pragma once
// The services the execution engine calls but does not own: mention
// parsing, human tasks and the CLI session recorder, each reached through
// the small interface below.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/human_task.h"
#include "parser/pattern_registry.h"
#include "service/agent/adapter.h"
#include "service/agent/spawn_request.h"

namespace orbana::agent {

// Line-start @mentions of agent role configurations.
class MentionParser {
 public:
  virtual ~MentionParser() = default;
  // At most two configuration id texts, in line order.
  virtual Result<std::vector<std::string>> parse(const ContextPtr& ctx, std::string_view text,
                                                 std::string_view current_agent_id) = 0;
  virtual Result<std::vector<std::string>> parse_for_agents(
      const ContextPtr& ctx, std::string_view text, std::string_view current_agent_id,
      const std::vector<std::shared_ptr<const model::AgentRoleConfig>>& agents) = 0;
  // The roles removed while the server ran that the text addresses at the
  // start of a line (at most two); to be asked after parse() or
  // parse_for_agents() found nothing.
  virtual std::vector<parser::RemovedRole> parse_removed(std::string_view text) = 0;
};

class HumanTaskService {
 public:
  virtual ~HumanTaskService() = default;
  // The invocation's pending task, created when it has none.
  virtual Result<model::HumanTask> create_task_from_waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                            const Uuid& invocation_id, const Uuid& agent_config_id,
                                                            std::string_view agent_name,
                                                            std::string_view wait_reason) = 0;
  // Completes every pending task of the invocation.
  virtual Status complete_task_from_reply(const ContextPtr& ctx, const Uuid& invocation_id) = 0;
  // Cancels the invocation's pending task; none is no failure.
  virtual Status cancel_tasks_of_invocation(const ContextPtr& ctx, const Uuid& invocation_id) = 0;
};

// Ends the invocation's pending human tasks now that its question has an
// answer, on a fresh context (the caller's may end first), noting the
// outcome on `log`. `svc` null: human tasks are off, nothing happens.
void close_human_tasks(HumanTaskService* svc, const Uuid& invocation_id, log::Logger& log);
// Cancels the pending human task of a run the person stopped: its question
// waits for nobody. Same context and `svc` rules as close_human_tasks.
void cancel_human_tasks(HumanTaskService* svc, const Uuid& invocation_id, log::Logger& log);

// Records the CLI sessions of finished runs for the session chain.
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  virtual void record_failed_session(std::string_view thread_id, std::string_view config_id,
                                     std::string_view session_id) = 0;
  virtual void record_successful_session(std::string_view thread_id, std::string_view config_id,
                                         std::string_view session_id) = 0;
};

}  // namespace orbana::agent
