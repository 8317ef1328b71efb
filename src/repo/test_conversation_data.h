/*
 * Builders of filled-in model records, plus one fixed instant, for tests that store conversation
 * data. Each builder starts from a default-constructed record and sets a plausible value for the
 * fields a test rarely cares about, while parameters carry those it compares or links by. Ids tie
 * records together: a project's id goes into a thread, and a thread's id into messages,
 * invocations and sessions. Nothing here touches a database, so a test stores the records itself.
 */
#pragma once
// Records and instants shared by the conversation repository tests.

#include <chrono>
#include <string>

#include "base/uuid.h"
#include "model/content_block.h"
#include "model/human_task.h"
#include "model/im_session.h"
#include "model/invocation.h"
#include "model/message.h"
#include "model/project.h"
#include "model/thread.h"

namespace orbana::repo::testing {

using Time = std::chrono::system_clock::time_point;

// 2026-03-01 02:00:00.123456 UTC: whole microseconds, which both databases
// keep exactly.
inline Time test_instant() {
  using namespace std::chrono;
  // The sum counts in microseconds, so it converts without rounding to a system clock that ticks
  // in microseconds or finer.
  return Time(sys_days(year(2026) / March / 1) + hours(2) + microseconds(123456));
}

inline model::Project make_project(std::string name = "demo") {
  model::Project p;
  p.id = Uuid::random();
  p.name = std::move(name);
  p.type = "service";
  p.mode = "new";
  p.status = "draft";
  p.local_path = "/work/demo";
  return p;
}

inline model::Thread make_thread(const Uuid& project_id, std::string name = "main") {
  model::Thread t;
  t.id = Uuid::random();
  t.project_id = project_id;
  t.name = std::move(name);
  t.status = "idle";
  t.current_phase = "requirement";
  return t;
}

// Unlike the other builders, this one sets no id, so a test that needs a known one assigns it.
inline model::Message make_message(const Uuid& thread_id, std::string content) {
  model::Message m;
  m.thread_id = thread_id;
  m.role = model::MessageRole::User;
  m.content = std::move(content);
  m.message_type = "text";
  return m;
}

inline model::AgentInvocation make_invocation(const Uuid& thread_id, model::InvocationStatus status, Time created) {
  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = thread_id;
  inv.agent_config_id = Uuid::random();
  inv.role = "developer";
  inv.agent_name = "Developer";
  inv.status = status;
  inv.input = "do it";
  inv.created_at = created;
  return inv;
}

// The id is the caller's text, not a random UUID, so a test can choose ids that sort in a known
// order.
inline model::InvocationContentBlock make_block(std::string id, std::string invocation_id, std::int64_t timestamp) {
  model::InvocationContentBlock b;
  b.id = std::move(id);
  b.invocation_id = std::move(invocation_id);
  b.type = "text";
  // Reads b.id because the parameter has already been moved from; id "b1" gives the content "block
  // b1".
  b.content = "block " + b.id;
  b.timestamp = timestamp;
  return b;
}

// The invocation id must be valid UUID text, since the parse result is dereferenced unchecked. The
// thread id is random and so does not match the invocation's own thread.
inline model::HumanTask make_task(const std::string& invocation_id, model::HumanTaskStatus status, Time created) {
  model::HumanTask t;
  t.id = Uuid::random();
  t.thread_id = Uuid::random();
  t.invocation_id = *Uuid::parse(invocation_id);
  t.agent_config_id = Uuid::random();
  t.agent_name = "Developer";
  t.wait_reason = "which database?";
  t.status = status;
  t.created_at = created;
  return t;
}

inline model::IMSession make_session(std::string chat_id, const Uuid& thread_id) {
  model::IMSession s;
  s.id = Uuid::random();
  s.platform = "feishu";
  s.chat_id = std::move(chat_id);
  s.chat_type = "group";
  s.thread_id = thread_id;
  s.is_active = true;
  return s;
}

}  // namespace orbana::repo::testing
