// Routing between agents through the real engine: a completed reply's
// @mentions start the next agents with the chain as their conversation.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "service/agent/test_engine.h"
#include "service/agent/text.h"

namespace orbana::agent::testing {

using model::InvocationStatus;
namespace {

// The exact input of a run that Lead routes, compared byte for byte with the stored invocation,
// the adapter's request and the end of the prompt. Its last line names the sender and not the
// receiver, so it fits Lead's routings only, whoever is mentioned.
const std::string kLeadInput =
    "## 协作规则\n\n"
    "A2A 出口检查：回复前问\"到我这里结束了吗？\"不是 → 末尾另起一行行首写 @句柄 触发下游。\n\n"
    "---\n\n"
    "**Direct message from Lead; reply to Lead**\n";

// Fixture for one team thread. A test pushes one script per expected run, starts the lead as a
// person would, waits until the routed runs appear and then until nothing is left running, and
// only then reads the store, the adapter's requests and the chain. Tests that replace logger_,
// mention_override_ or ending_retry_bound_ do so before the first start.
class Routing : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before agents are made.
    if (HasFatalFailure() || IsSkipped()) return;
    lead_ = make_agent("Lead", "tech_lead", {"@lead"});
    builder_ = make_agent("Builder", "developer", {"@builder"});
    checker_ = make_agent("Checker", "code_reviewer", {"@checker"});
    person_ = make_agent("Person", "human", {"@person"});
    outsider_ = make_agent("Outsider", "developer", {"@outsider"});
    // The outsider is left out of this team: it exists as an agent, but a mention of it has to be
    // refused unless a routable team brings it in.
    thread_ = make_team_thread(make_team(ids({lead_, builder_, checker_, person_})));
  }

  static std::vector<std::string> ids(const std::vector<ConfigPtr>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a->id.to_string());
    return out;
  }

  // A person's request to the lead.
  model::AgentInvocation start_lead(std::string input = "start") {
    SpawnRequest r;
    r.thread_id = thread_;
    r.config_id = lead_->id;
    r.input = std::move(input);
    r.session_strategy = SessionStrategy::New;
    engine();
    auto inv = engine().spawn_agent(ctx(), r);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value. On failure the caller gets an empty invocation.
    EXPECT_TRUE(inv) << (inv ? "" : inv.error().message());
    return inv ? *inv : model::AgentInvocation{};
  }

  std::vector<model::AgentInvocation> invocations() {
    auto all = invocations_->find_by_thread_id(ctx(), thread_);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<model::AgentInvocation>{};
  }
  std::vector<model::AgentInvocation> runs_of(const ConfigPtr& agent) {
    std::vector<model::AgentInvocation> out;
    for (auto& i : invocations()) {
      if (i.agent_config_id == agent->id) out.push_back(std::move(i));
    }
    return out;
  }
  // The requests the adapter saw for `agent`.
  std::vector<ExecutionRequest> requests_of(const ConfigPtr& agent) {
    std::vector<ExecutionRequest> out;
    for (auto& r : script_->seen()) {
      if (r.config->id == agent->id) out.push_back(std::move(r));
    }
    return out;
  }
  // No run left, routing included: a routed run is registered while the
  // run that routes it is still in the table.
  bool all_finished() {
    return eventually([&] {
      // Both checks are needed. Final statuses alone would also be seen in the moment between the
      // end of one run and the start of the run it routes to.
      if (internals().running_count() != 0) return false;
      for (const auto& i : invocations()) {
        if (!model::is_final(i.status)) return false;
      }
      return true;
    });
  }

  ConfigPtr lead_, builder_, checker_, person_, outsider_;
  Uuid thread_;
};

TEST_P(Routing, HandoffReachesTheMentionedAgentsPrompt) {
  script_->push(
      {emit(ChunkKind::Text, "Analysis done.\n<a2a-handoff>\n### What\nlogin page\n</a2a-handoff>\n@builder please build")});
  // The first script serves the lead's run, this one the builder's. It mentions nobody, so the
  // chain ends here.
  script_->push({emit(ChunkKind::Text, "built")});
  start_lead();
  ASSERT_TRUE(eventually([&] { return runs_of(builder_).size() == 1; }));
  ASSERT_TRUE(all_finished());

  const auto built = runs_of(builder_).front();
  EXPECT_EQ(built.status, InvocationStatus::Completed);
  EXPECT_EQ(built.input, kLeadInput);
  const std::string& prompt = built.full_prompt;
  EXPECT_EQ(prompt.rfind("<system>\n你是 Builder ()。\n\nYou are Builder\n\n", 0), 0u) << prompt;
  // The two calls are the person's "start" and the lead's reply; the builder's own turn is not
  // counted.
  EXPECT_NE(prompt.find("<conversation>\n[对话历史 - 共 2 次调用]\n1. ["), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("] 用户：\nstart\n\n2. ["), std::string::npos) << prompt;
  // The match runs unbroken from the lead's name to the end of the history, so it also proves that
  // "Analysis done." and the mention line were dropped: when a reply has a hand-off block, only
  // the block's inside is shown to the next agent.
  EXPECT_NE(prompt.find("] Lead：\n[上游 Agent: Lead 的输出]\n\n## A2A 交接信息\n\n### What\nlogin page\n\n\n"
                        "[/对话历史]\n\n**当前**: 第 2/2 位\n\n</conversation>\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("<environment>\nThread ID: " + thread_.to_string()), std::string::npos) << prompt;
  // 26 is the length of the wrapping: 12 bytes for the opening tag with its newline, 14 for the
  // closing tag with the newlines on both sides. The input must therefore be the very last part of
  // the prompt.
  EXPECT_EQ(prompt.substr(prompt.size() - kLeadInput.size() - 26), "<a2a_input>\n" + kLeadInput + "\n</a2a_input>\n");
  const auto req = requests_of(builder_);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].session_strategy, SessionStrategy::New);
  EXPECT_EQ(req[0].work_dir, "/work/p");

  // The chain kept the lead's block, tags included, and the builder's reply.
  const auto chain = internals().a2a_context(thread_);
  ASSERT_TRUE(chain);
  // Person's input, lead's block, builder's reply, in that order; chain_index has counted the same
  // three.
  ASSERT_EQ(chain->previous_responses.size(), 3u);
  EXPECT_EQ(chain->previous_responses[1].content, "<a2a-handoff>\n### What\nlogin page\n</a2a-handoff>");
  EXPECT_EQ(chain->previous_responses[2].content, "built");
  EXPECT_EQ(chain->chain_index, 3);
  EXPECT_TRUE(chain->invoked_agents.empty());
}

TEST_P(Routing, TwoTargetsShareTheStepAndStayInvokedUntilTheyComplete) {
  // The second mention is indented by two spaces and must still count as standing at the start of
  // its line.
  script_->push({emit(ChunkKind::Text, "Plan ready.\n@builder take the API\n  @checker review it")});
  script_->push({wait_cancel()});
  script_->push({wait_cancel()});
  const auto lead = start_lead();
  // Both runs now hang in the adapter until cancelled, so neither can complete and leave
  // invoked_agents before the checks below.
  ASSERT_TRUE(eventually([&] { return script_->running == 2; }));
  ASSERT_TRUE(finished(lead.id));

  // Sets, because the test does not depend on which of the two targets is started first.
  std::set<std::string> headers, positions;
  for (const auto& agent : {builder_, checker_}) {
    const auto req = requests_of(agent);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].session_strategy, SessionStrategy::New);
    EXPECT_EQ(req[0].input, kLeadInput);
    const std::string& layer1 = req[0].context->layer1;
    headers.insert(layer1.substr(0, layer1.find('\n')));
    // Searching from the end picks the position line, which closes the layer, even if the same
    // character occurs earlier in the history.
    positions.insert(layer1.substr(layer1.rfind("第 ")));
    // Without a hand-off block the whole reply is passed on, mention lines included.
    EXPECT_NE(layer1.find("Lead：\nPlan ready.\n@builder take the API\n  @checker review it\n\n"), std::string::npos);
  }
  // The run started first counts the other one still to come.
  EXPECT_EQ(headers, (std::set<std::string>{"[对话历史 - 共 3 次调用]", "[对话历史 - 共 2 次调用]"}));
  // Both targets take position 2, the step they share. The total is the two entries so far plus
  // one waiting target for the first run, hence 3, and just the two entries for the second.
  EXPECT_EQ(positions, (std::set<std::string>{"第 2/3 位\n", "第 2/2 位\n"}));

  auto chain = internals().a2a_context(thread_);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->invoked_agents, (std::unordered_set<std::string>{builder_->id.to_string(), checker_->id.to_string()}));
  EXPECT_EQ(chain->from_agent->name, "Lead");

  // Cancelled runs never complete: both stay invoked until a person starts
  // the next chain.
  for (const auto& agent : {builder_, checker_}) ASSERT_TRUE(engine().cancel_agent(ctx(), runs_of(agent).front().id));
  ASSERT_TRUE(all_finished());
  EXPECT_EQ(internals().a2a_context(thread_)->invoked_agents.size(), 2u);
  internals().record_human_input(thread_, "next");
  EXPECT_TRUE(internals().a2a_context(thread_)->invoked_agents.empty());
}

// Holds the first routed start of two until the other one has logged its
// start, so the two routings of the thread overlap at that point.
class OverlappingRoutings final : public log::Sink {
 public:
  // Lead's own two starts pass straight through: one routing makes both, so holding the first
  // would only delay the second. Entries are parsed as JSON, which the test's logger is set up to
  // write.
  Status write(std::string_view entry) override {
    auto e = parse_json(entry);
    if (!e || e->value("msg", "") != "A2A 路由触发" || e->value("fromAgent", "") == "Lead") return {};
    std::unique_lock lock(mu_);
    if (++seen_ == 1) {
      // Waiting releases mu_, so the other routing can enter and raise seen_. The time limit lets
      // the test go on, instead of hanging, if the other start is never logged.
      cv_.wait_for(lock, 5s, [&] { return seen_ >= 2; });
    } else {
      cv_.notify_all();
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
};

TEST_P(Routing, EachRoutedAgentIsToldItsOwnSenderWhenRoutingsOverlap) {
  const auto tester = make_agent("Tester", "qa", {"@tester"});
  // Replaces the thread made in SetUp, since the helpers read thread_ and the tester has to be in
  // the team to be routed to.
  thread_ = make_team_thread(make_team(ids({lead_, builder_, checker_, tester})));
  auto sink = std::make_shared<OverlappingRoutings>();
  logger_ = std::make_shared<log::Logger>(log::Level::Debug,
                                          std::vector<log::Output>{{sink, log::Encoding::Json, false}}, sink);
  script_->push({emit(ChunkKind::Text, "@builder\n@checker")});
  // This script and the next go to the builder and the checker in either order. The last two are
  // identical, so it doesn't matter whether the second lead run or the tester starts first.
  script_->push({emit(ChunkKind::Text, "@lead next")});
  script_->push({emit(ChunkKind::Text, "@tester go")});
  script_->push({emit(ChunkKind::Text, "done")});
  script_->push({emit(ChunkKind::Text, "done")});
  start_lead();
  ASSERT_TRUE(eventually([&] { return runs_of(lead_).size() == 2 && runs_of(tester).size() == 1; }, 20s));
  ASSERT_TRUE(all_finished());

  // Whichever of the two asked for whom, each target names its own sender.
  std::string to_lead, to_tester;
  // A run's output tells which script it was given, and so whom it asked for.
  for (const auto& agent : {builder_, checker_}) {
    const auto run = runs_of(agent).front();
    (run.output == "@lead next" ? to_lead : to_tester) = agent->name;
  }
  ASSERT_FALSE(to_lead.empty());
  ASSERT_FALSE(to_tester.empty());
  const auto direct = [](const std::string& from) {
    return "**Direct message from " + from + "; reply to " + from + "**\n";
  };
  const auto leads = runs_of(lead_);
  // The lead has two runs and the order of the stored rows isn't relied on: the one with input
  // "start" is the person's, the other was routed.
  const auto& second_lead = leads[0].input == "start" ? leads[1] : leads[0];
  EXPECT_NE(second_lead.input.find(direct(to_lead)), std::string::npos) << second_lead.input;
  EXPECT_NE(runs_of(tester).front().input.find(direct(to_tester)), std::string::npos) << runs_of(tester).front().input;
}

TEST_P(Routing, SelfMentionResumesTheCachedSession) {
  // The session chunk gives the run the id that the second run has to resume. Mentions of other
  // agents start a new session instead.
  script_->push({emit(ChunkKind::Text, "half way\n@lead continue"), session("sess-lead")});
  script_->push({emit(ChunkKind::Text, "done")});
  start_lead();
  ASSERT_TRUE(eventually([&] { return runs_of(lead_).size() == 2; }));
  ASSERT_TRUE(all_finished());
  const auto req = requests_of(lead_);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].session_strategy, SessionStrategy::Resume);
  EXPECT_EQ(req[1].session_id, "sess-lead");
  EXPECT_EQ(req[1].input, kLeadInput);
  EXPECT_EQ(log_sink_->count("A2A 会话策略: 同Agent调用，使用 resume"), 1u);
  EXPECT_EQ(internals().cached_session(thread_, lead_->id), "sess-lead");
}

TEST_P(Routing, ForeignTargetIsRefusedAndSignalRoutingIsNotTried) {
  // Seeded so that the end of the test can show that a refused mention leaves the target's cached
  // session alone.
  internals().set_cached_session(thread_, outsider_->id, "kept");
  script_->push({emit(ChunkKind::Text, "@outsider help me")});
  const auto lead = start_lead();
  ASSERT_TRUE(finished(lead.id));
  EXPECT_EQ(log_sink_->count("路由被拒绝：目标不在工作流团队中"), 1u);
  EXPECT_EQ(log_sink_->count("A2A @mention 解析结果（T2T 扩展范围）"), 0u);
  EXPECT_EQ(invocations().size(), 1u);
  EXPECT_EQ(internals().cached_session(thread_, outsider_->id), "kept");
}

TEST_P(Routing, RoutableTeamsWidenTheCandidates) {
  const Uuid outsiders = make_team(ids({outsider_}), "[]", "[]", "outsiders");
  // One entry that is no id, one id that matches no team and one real team: the first two are
  // logged and passed over, and must not keep the third from being used.
  const Json routable = Json::array({"not-a-uuid", Uuid::random().to_string(), outsiders.to_string()});
  thread_ = make_team_thread(make_team(ids({lead_}), "[]", dump_json(routable)));
  script_->push({emit(ChunkKind::Text, "@outsider your turn")});
  script_->push({emit(ChunkKind::Text, "on it")});
  start_lead();
  ASSERT_TRUE(eventually([&] { return runs_of(outsider_).size() == 1; }));
  ASSERT_TRUE(all_finished());
  // Read again at each routing: the lead's and the outsider's.
  EXPECT_EQ(log_sink_->count("Invalid team ID in RoutableTeams"), 2u);
  EXPECT_EQ(log_sink_->count("RoutableTeam not found"), 2u);
  EXPECT_EQ(runs_of(outsider_).front().status, InvocationStatus::Completed);
}

// A parser whose general parse finds nothing, so signal routing decides.
class SignalOnlyMentions final : public MentionParser {
 public:
  explicit SignalOnlyMentions(std::vector<std::string> found) : found_(std::move(found)) {}
  Result<std::vector<std::string>> parse(const ContextPtr&, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> parse_for_agents(
      const ContextPtr&, std::string_view, std::string_view current,
      const std::vector<std::shared_ptr<const model::AgentRoleConfig>>& agents) override {
    // Runs may call the parser from engine threads, so the recorded fields are written under the
    // lock.
    std::lock_guard l(mu);
    if (current_agent.empty()) {  // the first run's call
      current_agent = std::string(current);
      offered = agents.size();
    }
    // After the lead's run both ids are returned. After the builder's run only the person is left,
    // whom routing skips, so no further run starts.
    std::vector<std::string> out;
    for (const auto& id : found_) {
      if (id != current) out.push_back(id);  // never the agent that ran
    }
    return out;
  }
  std::mutex mu;
  std::string current_agent;
  std::size_t offered = 0;

 private:
  std::vector<std::string> found_;
};

TEST_P(Routing, SignalRoutingSkipsHumansAndCarriesNoChain) {
  SignalOnlyMentions mentions({person_->id.to_string(), builder_->id.to_string()});
  mention_override_ = &mentions;
  script_->push({emit(ChunkKind::Text, "over to the team")});
  script_->push({emit(ChunkKind::Text, "ok")});
  start_lead();
  ASSERT_TRUE(eventually([&] { return runs_of(builder_).size() == 1; }));
  ASSERT_TRUE(all_finished());
  engine().shutdown();  // the parser outlives no run

  EXPECT_TRUE(runs_of(person_).empty());
  const auto req = requests_of(builder_);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].session_strategy, SessionStrategy::New);
  EXPECT_EQ(req[0].input, kLeadInput);
  EXPECT_EQ(req[0].context->layer1.rfind("## 会话历史\n\n", 0), 0u) << req[0].context->layer1;
  EXPECT_EQ(mentions.current_agent, lead_->id.to_string());
  // The lead, builder, checker and person of the team. People are offered to the parser too and
  // are dropped from its result afterwards; the outsider is not offered.
  EXPECT_EQ(mentions.offered, 4u);
  const auto chain = internals().a2a_context(thread_);
  EXPECT_TRUE(chain->completed_agents.contains(lead_->id.to_string()));
  EXPECT_FALSE(chain->invoked_agents.contains(person_->id.to_string()));
  EXPECT_EQ(log_sink_->count("A2A 触发执行"), 1u);
}

TEST_P(Routing, FailedRoutedSpawnReleasesTheAgent) {
  ending_retry_bound_ = 0s;  // the hand-off gives up at its first refusal
  // The trigger aborts inserts of the builder's rows only, so the lead's run is stored and
  // completes as usual.
  exec("CREATE TRIGGER refuse_builder BEFORE INSERT ON agent_invocations WHEN NEW.agent_config_id = '" +
       builder_->id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  script_->push({emit(ChunkKind::Text, "@builder go")});
  const auto lead = start_lead();
  ASSERT_TRUE(finished(lead.id));
  EXPECT_EQ(log_sink_->count("A2A 路由启动失败，已从 InvokedAgents 移除"), 1u);
  EXPECT_FALSE(internals().a2a_context(thread_)->invoked_agents.contains(builder_->id.to_string()));

  // Within the same chain the builder can be routed to again.
  exec("DROP TRIGGER refuse_builder");
  script_->push({emit(ChunkKind::Text, "@builder go again")});
  script_->push({emit(ChunkKind::Text, "built")});
  SpawnRequest again;
  again.thread_id = thread_;
  again.config_id = lead_->id;
  again.input = "continue";
  again.session_strategy = SessionStrategy::New;
  // A start by a person would empty invoked_agents by itself and hide whether the failed spawn had
  // released the builder.
  again.triggered_by = lead.id;  // no new chain
  ASSERT_TRUE(engine().spawn_agent(ctx(), again));
  ASSERT_TRUE(eventually([&] { return runs_of(builder_).size() == 1; }));
  ASSERT_TRUE(all_finished());
  EXPECT_EQ(log_sink_->count("A2A 去重：Agent 已被调用过"), 0u);
}

TEST_P(Routing, HumanInputsKeepTheTwentyNewestResponses) {
  // One more than the cap: "input 1" is dropped, while chain_index goes on counting to 21.
  for (int i = 1; i <= 21; ++i) internals().record_human_input(thread_, "input " + std::to_string(i));
  const auto chain = internals().a2a_context(thread_);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->previous_responses.size(), 20u);
  EXPECT_EQ(chain->previous_responses.front().content, "input 2");
  EXPECT_EQ(chain->previous_responses.back().content, "input 21");
  EXPECT_EQ(chain->chain_index, 21);
  EXPECT_EQ(chain->original_message, "input 21");
  EXPECT_EQ(log_sink_->count("PreviousResponses 达到上限，删除最早的条目"), 1u);
  EXPECT_EQ(log_sink_->count("\"before\": 21, \"after\": 20"), 1u);

  // A long input is kept as its 500-byte head and tail, whole characters only.
  std::string long_input;
  // 200 characters of 3 bytes make 600 bytes. Neither 500 nor its half is a multiple of 3, so a
  // cut at a bare byte count would split a character and fail the UTF-8 check.
  for (int i = 0; i < 200; ++i) long_input += "汉";
  auto ctx600 = internals().record_human_input(thread_, long_input);
  EXPECT_EQ(ctx600->previous_responses.back().content, truncate_head_tail(long_input, 500));
  EXPECT_LE(ctx600->previous_responses.back().content.size(), 500u);
  EXPECT_TRUE(is_valid_utf8(ctx600->previous_responses.back().content));
  EXPECT_EQ(ctx600->original_message, long_input);
  EXPECT_EQ(ctx600->chain_total, ctx600->chain_index + 1);
}

TEST_P(Routing, AgentHandoffsKeepTheTwentyNewestResponses) {
  // Lead and builder hand work back and forth 30 times; the last reply
  // mentions nobody.
  constexpr int kHandoffs = 30;
  for (int i = 1; i <= kHandoffs; ++i) {
    // Odd replies are the lead's and mention the builder, even ones are the builder's and mention
    // the lead. Reply 30 is therefore the builder's.
    const std::string next = i == kHandoffs ? "" : (i % 2 == 1 ? "\n@builder" : "\n@lead");
    script_->push({emit(ChunkKind::Text, "<a2a-handoff>\nstep " + std::to_string(i) + "\n</a2a-handoff>" + next)});
  }
  start_lead();
  ASSERT_TRUE(eventually([&] { return invocations().size() == kHandoffs; }, 30s));
  ASSERT_TRUE(all_finished());

  const auto chain = internals().a2a_context(thread_);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->previous_responses.size(), kMaxPreviousResponses);
  // The chain received 31 entries, the person's input and 30 replies. Keeping 20 drops the input
  // and steps 1 to 10.
  EXPECT_EQ(chain->previous_responses.front().content, "<a2a-handoff>\nstep 11\n</a2a-handoff>");
  EXPECT_EQ(chain->previous_responses.back().content, "<a2a-handoff>\nstep 30\n</a2a-handoff>");
  EXPECT_EQ(chain->chain_index, kHandoffs + 1);  // the person's input and every reply
  // The last routed run saw at most the cap in its conversation layer.
  const auto last = requests_of(builder_).back();
  ASSERT_TRUE(last.context);
  EXPECT_NE(last.context->layer1.find("20. ["), std::string::npos) << last.context->layer1;
  EXPECT_EQ(last.context->layer1.find("21. ["), std::string::npos) << last.context->layer1;
}

// A hand-off whose run the store keeps refusing is tried again until the
// bound, then told to the thread, and the agent may be mentioned again.
TEST_P(Routing, AHandOffTheStoreKeepsRefusingIsToldToTheThread) {
  ending_retry_bound_ = 1min;
  exec("CREATE TRIGGER refuse_builder BEFORE INSERT ON agent_invocations WHEN NEW.agent_config_id = '" +
       builder_->id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "Plan ready.\n@builder please build")});
  const auto lead = start_lead();
  // The first retry shows that the hand-off is still pending; the lead's own completion must
  // already be stored and must not wait for it.
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Write after a run's ending failed, retrying") > 0; }));
  EXPECT_EQ(stored(lead.id).status, InvocationStatus::Completed);
  const auto notes = [&] {
    std::vector<model::Message> out;
    auto all = messages_->find_by_thread_id(ctx(), thread_, 100);
    EXPECT_TRUE(all);
    for (auto& m : all ? *all : std::vector<model::Message>{}) {
      if (m.content.rfind("A2A 交接失败：未能启动 Builder（", 0) == 0) out.push_back(std::move(m));
    }
    return out;
  };
  // Retries are measured on the test's clock, so each poll moves it by 20 seconds: three polls
  // cover the one-minute bound without real waiting.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(20s);
    return !notes().empty();
  }));
  const auto note = notes();
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].content, "A2A 交接失败：未能启动 Builder（failed to create invocation: database error），请稍后重试");
  // The note is posted in the name of the agent that handed off, as the builder never ran.
  EXPECT_EQ(note[0].agent_id, lead_->id.to_string());
  // The event is awaited separately because it may be published after the message is stored.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events_.of_type("agent_message")) {
      if (e.payload.value("messageId", "") == note[0].id.to_string()) return true;
    }
    return false;
  }));
  EXPECT_TRUE(runs_of(builder_).empty());
  ASSERT_TRUE(all_finished());

  // Released: a later mention starts the builder.
  exec("DROP TRIGGER refuse_builder");
  script_->push({emit(ChunkKind::Text, "@builder now please")});
  script_->push({emit(ChunkKind::Text, "built")});
  start_lead("again");
  ASSERT_TRUE(eventually([&] { return runs_of(builder_).size() == 1; }));
  ASSERT_TRUE(all_finished());
}

ORBANA_ENGINE_TEST_SUITE(Routing);

}  // namespace
}  // namespace orbana::agent::testing
