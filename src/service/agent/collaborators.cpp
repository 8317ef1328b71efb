/*
 * Ends an invocation's human tasks through an optional service and turns a failed call into a log
 * line, so the caller's own path goes on; only the closing path also logs its success.
 */
#include "service/agent/collaborators.h"

namespace orbana::agent {

void close_human_tasks(HumanTaskService* svc, const Uuid& invocation_id, log::Logger& log) {
  if (svc == nullptr) return;
  if (auto s = svc->complete_task_from_reply(background(), invocation_id); !s) {
    log.error("关闭待办任务失败", {log::err(s.error())});
    return;
  }
  log.info("待办任务已关闭", {log::str("invocationID", invocation_id.to_string())});
}

void cancel_human_tasks(HumanTaskService* svc, const Uuid& invocation_id, log::Logger& log) {
  if (svc == nullptr) return;
  if (auto s = svc->cancel_tasks_of_invocation(background(), invocation_id); !s) {
    log.error("取消待办任务失败", {log::err(s.error())});
  }
}

}  // namespace orbana::agent
