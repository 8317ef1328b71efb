/*
 * Works out whom an agent's post addresses, stores the post with those roles, and gives the roles
 * their work on the pool afterwards. One role list serves both steps: it goes into the message as
 * its mentions, then travels with the post into the pool task. Storing comes first, so a post that
 * fails to store starts nothing. The pool task passes the roles to enqueue_a2a_targets and then
 * prompts the queue processor for the thread.
 */
#include "service/a2a/agent_post.h"

#include <utility>

#include "base/console.h"
#include "base/executor.h"
#include "service/a2a/a2a_trigger.h"
#include "service/agent/collaborators.h"
#include "service/message/service.h"

namespace orbana::a2a {
namespace {

// Parsed mentions first, then the named targets, each once.
std::vector<std::string> merge_mentions(std::vector<std::string> parsed, const std::vector<std::string>& targets) {
  // The exact text comparison keeps the first place of each id: parsed {b, a} with targets {a, c}
  // gives {b, a, c}.
  std::vector<std::string> out;
  out.reserve(parsed.size() + targets.size());
  auto add = [&out](std::string id) {
    for (const auto& have : out) {
      if (have == id) return;
    }
    out.push_back(std::move(id));
  };
  for (auto& id : parsed) add(std::move(id));
  for (const auto& id : targets) add(id);
  return out;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<model::Message> AgentPostService::post(const ContextPtr& ctx, AgentPost post) {
  std::vector<std::string> roles = addressed_roles(ctx, post);
  // Content and roles are copied here, not moved, because the pool task below still needs both.
  message::Service::AgentPost stored{.thread_id = post.thread_id,
                                     .role_id = post.caller.role_id,
                                     .content = post.content,
                                     .mentions = roles,
                                     .reply_to = post.reply_to};
  auto msg = deps_.messages->post_from_agent(ctx, std::move(stored));
  if (!msg) return msg;

  if (!roles.empty() && deps_.spawn_agent) {
    // The task owns post and roles, since this function's own objects may be gone when it runs.
    deps_.pool->submit([this, post = std::move(post), roles = std::move(roles)] {
      hand_off(background(), post, roles);
    });
  }
  return msg;
}

// A missing or failing parser is logged and counts as no parsed mentions, so the post itself still
// goes through. The result can be empty, and post then submits no hand-off.
std::vector<std::string> AgentPostService::addressed_roles(const ContextPtr& ctx, const AgentPost& post) const {
  std::vector<std::string> parsed;
  if (deps_.mention_parser) {
    auto r = deps_.mention_parser->parse(ctx, post.content, post.caller.role_id);
    if (!r) {
      print_line("[Callback] PostMessage: mentionParser.Parse error=" + r.error().message() + "\n");
    } else {
      parsed = std::move(*r);
      print_line("[Callback] PostMessage: parsed mentions=" + list_text(parsed) + " from content=" + post.content +
                 "\n");
    }
  } else {
    print_line("[Callback] PostMessage: mentionParser is nil\n");
  }
  std::vector<std::string> roles = merge_mentions(std::move(parsed), post.target_roles);
  print_line("[Callback] PostMessage: allMentions=" + list_text(roles) + "\n");
  return roles;
}

void AgentPostService::hand_off(const ContextPtr& ctx, const AgentPost& post,
                                const std::vector<std::string>& roles) const {
  if (roles.empty()) return;
  const InvocationRecord& caller = post.caller;
  print_line("[Callback] triggerA2A: mentions=" + list_text(roles) + ", content=" + post.content +
             ", callerCatID=" + caller.role_id + "\n");
  A2ATriggerDeps trigger{
      .registry = deps_.registry,
      .spawn_agent = deps_.spawn_agent,
      .events = deps_.events,
      .queue = deps_.queue,
      .human_task_svc = deps_.human_task_svc,
      .agent_config_repo = deps_.agent_config_repo,
      .pool = deps_.pool,
      .clock = deps_.clock,
  };
  print_line(std::string("[Callback] triggerA2A: deps.HumanTaskSvc=") + flag(trigger.human_task_svc != nullptr) +
             ", deps.AgentConfigRepo=" + flag(trigger.agent_config_repo != nullptr) + "\n");
  A2ATriggerOptions opts{
      .target_roles = roles,
      .content = post.content,
      .user_id = caller.user_id,
      .thread_id = post.thread_id,
      .caller_role_id = caller.role_id,
      .parent_invocation_id = caller.id,
  };
  const A2AResult result = enqueue_a2a_targets(ctx, trigger, opts);
  print_line("[Callback] triggerA2A: result.Enqueued=" + list_text(result.enqueued) +
             ", result.Fallback=" + flag(result.fallback) + "\n");
  // The list also names human roles and targets that a full queue refused, so a non-empty list
  // does not prove that an entry was added. The processor looks at the whole thread, not at these
  // roles.
  if (!result.enqueued.empty() && deps_.queue_processor) {
    ignore_error(deps_.queue_processor->try_auto_execute(ctx, post.thread_id), "what cannot start now stays queued");
  }
}

}  // namespace orbana::a2a
