// The four prompt layers of a run, built from the thread's cached context.

#include <gtest/gtest.h>

#include "service/agent/test_engine.h"
#include "service/agent/governance_digest.h"

namespace orbana::agent::testing {
namespace {

class PromptLayers : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure or skip inside the base SetUp only returns from that function. Without this
    // check the lines below would go on with a fixture that is not fully set up.
    if (HasFatalFailure() || IsSkipped()) return;
    lead_ = make_agent("Lead", "tech_lead", {}, "带队");
    builder_ = make_agent("Builder", "developer");
    arch_ = make_agent("Arch", "architect");
    // Created and then removed, so that the team below can list an id whose role no longer exists.
    const auto deleted = make_agent("Gone", "developer");
    ASSERT_TRUE(config_svc_->remove(ctx(), deleted->id));

    const std::string lead = lead_->id.to_string();
    std::string upper = lead;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first four start at the lead and must each give a line: own wording, a role outside the
    // hint table, a role in it, and an unknown target. Two of them share a target, which shows
    // that lines are not merged. The last two must give none: one spells the lead's id in upper
    // case, the other starts at the builder.
    const Json transitions = Json::array({
        Json{{"fromAgentId", lead}, {"toAgentId", builder_->id.to_string()}, {"triggerHint", "@Builder 实现功能时"}},
        Json{{"fromAgentId", lead}, {"toAgentId", builder_->id.to_string()}},
        Json{{"fromAgentId", lead}, {"toAgentId", arch_->id.to_string()}},
        Json{{"fromAgentId", lead}, {"toAgentId", "0123456789abcdef"}},
        Json{{"fromAgentId", upper}, {"toAgentId", arch_->id.to_string()}},
        Json{{"fromAgentId", builder_->id.to_string()}, {"toAgentId", lead}},
    });
    // Arch stands before Builder here though it was created after it, so the expected names show
    // the team's order and not the order of creation.
    team_ = make_team({lead, "not-a-uuid", deleted->id.to_string(), arch_->id.to_string(), builder_->id.to_string()},
                      dump_json(transitions));
    const Uuid other_team = make_team({builder_->id.to_string()});
    // The project's team wins over the one the thread names.
    thread_ = make_team_thread(team_, other_team);
  }

  ConfigPtr lead_, builder_, arch_;
  Uuid team_, thread_;
};

TEST_P(PromptLayers, SystemLayerNamesTheDownstreamAgents) {
  auto layers = internals().build_context_layers(ctx(), *lead_, nullptr, thread_);
  ASSERT_TRUE(layers) << layers.error().message();
  const std::string digest = GovernanceDigest().build_with_version();
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. It pins
  // the digest's opening, which the comparison below could not do, as it takes the digest from the
  // same call.
  ASSERT_EQ(digest.rfind("<!-- GOVERNANCE_DIGEST_VERSION: v1.3.1 -->\n\n## ⚠️ 强制规则（必须遵守）\n", 0), 0u);
  EXPECT_EQ(layers->layer0,
            "你是 Lead (带队)。\n\nYou are Lead\n\n---\n\n" + digest +
                "\n"
                "\n**你的下游协作方**：\n"
                "- @Builder 实现功能时\n"
                "- @Builder\n"
                "- @架构师 当需要架构设计时\n"
                "- @01234567\n"
                "\n---\n\n");
  EXPECT_EQ(layers->layer2, "");
  EXPECT_EQ(layers->layer3, "Thread ID: " + thread_.to_string() + "\n当前阶段: requirement\n状态: idle");

  // Arch is only ever the target of a transition, so it has nobody downstream. It was made without
  // a description, which leaves the brackets empty.
  auto arch = internals().build_context_layers(ctx(), *arch_, nullptr, thread_);
  ASSERT_TRUE(arch);
  EXPECT_EQ(arch->layer0, "你是 Arch ()。\n\nYou are Arch\n\n---\n\n" + digest +
                              "\n\n**无下游协作方** — 直接结束即可。\n\n---\n\n");

  // Unknown ids and deleted roles are left out; the rest keep their order.
  std::vector<std::string> names;
  for (const auto& a : internals().get_allowed_agents_from_workflow(ctx(), thread_)) names.push_back(a->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Lead", "Arch", "Builder"}));
}

TEST_P(PromptLayers, ConversationLayerShowsTheNewestFiftyMessages) {
  for (int i = 1; i <= 120; ++i) {
    model::Message m;
    m.thread_id = thread_;
    m.role = model::MessageRole::User;
    m.content = "u" + std::to_string(i);
    m.message_type = "text";
    ASSERT_TRUE(messages_->create(ctx(), m));
    // Moves the test clock between messages, so that no two are created at the same moment on it.
    clock_.advance(1s);
  }
  std::string want = "## 会话历史\n\n";
  // Of 120 messages the newest 50 are u71 to u120, since 120 - 50 + 1 = 71, and they are shown
  // oldest first.
  for (int i = 71; i <= 120; ++i) want += "**用户**: u" + std::to_string(i) + "\n\n";
  auto layers = internals().build_context_layers(ctx(), *lead_, nullptr, thread_);
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->layer1, want);

  // With a chain the conversation is the chain's, not the thread's.
  SpawnRequest req;
  req.chain_history = internals().record_human_input(thread_, "start");
  auto chained = internals().build_context_layers(ctx(), *lead_, &req, thread_);
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->layer1.rfind("[对话历史 - 共 2 次调用]\n1. [", 0), 0u) << chained->layer1;
}

TEST_P(PromptLayers, ThreadContextIsReadOncePerFiveMinutes) {
  auto first = internals().build_context_layers(ctx(), *lead_, nullptr, thread_);
  ASSERT_TRUE(first);
  // Gone from the database: a run within 300 s does not notice.
  exec("DELETE FROM threads");
  // Were the context read again too early, the lead's downstream list would come out empty and
  // layer0 would differ.
  exec("UPDATE workflow_templates SET transitions = '[]'");
  clock_.advance(299s);
  auto cached = internals().build_context_layers(ctx(), *lead_, nullptr, thread_);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->layer0, first->layer0);
  EXPECT_EQ(cached->layer3, first->layer3);

  // This brings the age to exactly 300 s, which already counts as expired. The thread's row is
  // gone, so the failure is the proof that the database was asked again.
  clock_.advance(1s);
  auto reloaded = internals().build_context_layers(ctx(), *lead_, nullptr, thread_);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message().rfind("failed to find thread: ", 0), 0u) << reloaded.error().message();
}

ORBANA_ENGINE_TEST_SUITE(PromptLayers);

}  // namespace
}  // namespace orbana::agent::testing
