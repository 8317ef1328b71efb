/*
 * Builds the objects behind the agent, message and invocation routes on top of the engine fixture
 * and drives them over loopback HTTP. SetUp works from the bottom up: repositories and the config
 * service, then the hub, debug threads and message service, then config generation and the
 * handlers, with the server started last. TearDown begins with the server, so no request reaches
 * an object that is being taken apart. Between the two, call() sends a request and checks its
 * answer, and browser() puts a recording client on the hub for one thread.
 */
#pragma once
// For the route tests of the agent, message and invocation handlers: the
// engine of test_engine.h (a migrated SQLite file, a scripted
// adapter), a real hub with the debug-thread manager, the message service,
// and the three handlers on a real router over loopback HTTP.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/agent_handler.h"
#include "server/config_gen_bridge.h"
#include "api/invocation_handler.h"
#include "api/message_handler.h"
#include "api/test_api_fixture.h"
#include "http/test_http.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "service/agent/test_engine.h"
#include "service/configgen/service.h"
#include "service/message/service.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/hub.h"
#include "ws/test_recording_connection.h"

namespace orbana::api::testing {

// Carried by the base agent every role runs on; no answer and no log line
// may ever hold it.
inline constexpr std::string_view kBaseAgentToken = "sk-route-test-token-4f1c";

class RoutesTest : public agent::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Stores the known token on the base agent, so that the search in call() has something to
    // find; without this step that check would pass whatever the routes gave away.
    auto b = base_agents_->find_by_id(ctx(), base_agent_id_);
    ASSERT_TRUE(b);
    b->api_token = std::string(kBaseAgentToken);
    ASSERT_TRUE(base_agents_->update(ctx(), *b));

    // These five must exist before the config service is built: RoleLinks is filled by
    // dereferencing the pointers.
    skill_bindings_ = std::make_unique<repo::AgentSkillBindingRepository>(base());
    subagent_bindings_ = std::make_unique<repo::AgentSubagentBindingRepository>(base());
    command_bindings_ = std::make_unique<repo::AgentCommandBindingRepository>(base());
    rule_bindings_ = std::make_unique<repo::AgentRuleBindingRepository>(base());
    settings_bindings_ = std::make_unique<repo::AgentSettingsBindingRepository>(base());
    // As the server builds it: a removed role takes its bindings along.
    config_svc_ = std::make_unique<agent::ConfigService>(
        *configs_repo_, *base_agents_, registry_, clock_,
        agent::RoleLinks{*skill_bindings_, *subagent_bindings_, *command_bindings_, *rule_bindings_,
                         *settings_bindings_, *workflows_});

    // The hub's loop needs a thread of its own, since SetUp has to go on. TearDown must stop and
    // join it.
    hub_loop_ = std::thread([this] { hub_.run(); });
    // Debug threads get their own fake clock, apart from the clock_ the config service uses, so
    // moving one leaves the other where it was.
    debug_timers_ = std::make_unique<TimerService>(debug_clock_, "debug-timers");
    debug_threads_ =
        std::make_unique<agent::DebugThreadManager>(&service_events_, *debug_timers_, *logger_, debug_clock_);
    // The engine gets a plain pointer while the fixture keeps ownership, so the manager has to
    // outlive the engine; TearDown resets them in that order.
    engine().set_debug_thread_manager(debug_threads_.get());

    message_svc_ = std::make_unique<message::Service>(*messages_, &service_events_);
    // Connects the message service to the engine. The spawner is built on engine() and must not be
    // used once TearDown has reset engine_, one more reason to stop the server first.
    spawner_ = std::make_unique<message::SpawnerOf<agent::Engine>>(engine());
    message_svc_->set_agent_spawner(spawner_.get());

    skills_ = std::make_unique<repo::SkillRepository>(base());
    subagents_ = std::make_unique<repo::SubagentRepository>(base());
    commands_ = std::make_unique<repo::CommandRepository>(base());
    rules_ = std::make_unique<repo::RuleRepository>(base());
    settings_ = std::make_unique<repo::SettingsRepository>(base());
    command_skills_ = std::make_unique<repo::CommandSkillBindingRepository>(base());
    subagent_skills_ = std::make_unique<repo::SubagentSkillBindingRepository>(base());
    const std::string assets = files_.path().string() + "/assets";
    // Logs from debug level up into the fixture's own sink, so a test can search what generation
    // wrote, for the token as well.
    auto gen_logger = std::make_shared<log::Logger>(
        log::Level::Debug, std::vector<log::Output>{{log_sink_, log::Encoding::Text, false}}, log_sink_);
    configgen_ = std::make_unique<configgen::Service>(
        configgen::Repos{*projects_, *configs_repo_, *skills_, *skill_bindings_, *subagents_, *subagent_bindings_,
                         *commands_, *rules_, *command_bindings_, *rule_bindings_, *command_skills_,
                         *subagent_skills_, *settings_, *settings_bindings_},
        configgen::Folders{assets + "/commands", assets + "/rules", config_data_dir()},
        configgen::Downloader(assets + "/skills", assets + "/subagents", gen_logger), gen_logger, registry_);
    // Lets generation drop the config service's cached entry for an id, so that later reads do not
    // get what was cached before. It captures the fixture and needs config_svc_ alive whenever it
    // runs.
    configgen_->set_cache_invalidate_callback([this](const Uuid& id) { config_svc_->invalidate_cache(id); });
    generator_ = std::make_unique<server::ConfigGenBridge>(*configgen_);

    invocation_handler_ = std::make_unique<InvocationHandler>(engine(), projects_.get());
    message_handler_ = std::make_unique<MessageHandler>(*message_svc_, *waiting_);
    agent_handler_ = std::make_unique<AgentHandler>(AgentHandler::Deps{
        .config_svc = *config_svc_,
        .engine = engine(),
        .debug_threads = *debug_threads_,
        .config_generator = *generator_,
        .slow = slow_work_,
    });
    server_ = std::make_unique<http::testing::TestServer>();
    auto api = server_->router().group("/api/v1");
    invocation_handler_->register_routes(api);
    message_handler_->register_routes(api);
    agent_handler_->register_routes(api);
    // The results of the three registrations are not looked at, so a route that failed to register
    // shows up only in the router's status, which has to be checked before the server starts.
    ASSERT_TRUE(server_->router().status()) << server_->router().status().error().message();
    server_->start();
  }

  // GoogleTest calls this even when SetUp stopped early, so members may still be unset: reset() on
  // an empty pointer does nothing, and the checks on hub_loop_ and debug_timers_ cover the rest.
  void TearDown() override {
    server_.reset();
    engine_.reset();  // stops the debug-thread manager and waits for the runs
    debug_threads_.reset();
    // Done while the hub's loop is still running, before the stop below.
    for (const auto& c : clients_) hub_.unregister_client(c);
    if (hub_loop_.joinable()) {
      hub_.stop();
      hub_loop_.join();
    }
    // Comes after the debug-thread manager is gone, since the manager was built on these timers.
    if (debug_timers_) debug_timers_->shutdown();
    EngineTest::TearDown();
  }

  // The answer as JSON (null for an empty body); every answer is checked
  // for the base agent's token.
  Json call(const std::string& method, const std::string& path, int want_status, std::string body = {},
            http::Headers headers = {}) {
    auto r = server_->call(method, "/api/v1" + path, std::move(body), std::move(headers));
    EXPECT_EQ(r.body.find(kBaseAgentToken), std::string::npos) << r.body;
    return answer_json(r, method, path, want_status);
  }
  // Sends the value as serialized JSON; use the text overloads for a body that has to go out byte
  // for byte.
  Json call(const std::string& method, const std::string& path, int want_status, const Json& body) {
    return call(method, path, want_status, dump_json(body));
  }
  // Without this overload a string literal would be ambiguous, as it converts both to std::string
  // and to Json. The text is sent as written, so a test can pass "{" to post a broken body.
  Json call(const std::string& method, const std::string& path, int want_status, const char* body) {
    return call(method, path, want_status, std::string(body));
  }

  // The whole expected error body, for comparing with what call() returns: error("x") is an object
  // whose only key is "error", with the value "x".
  static Json error(std::string_view text) { return Json({{"error", std::string(text)}}); }

  // Where generation writes the roles' folders.
  std::string config_data_dir() const { return files_.path().string() + "/agent-configs"; }

  // The connection is returned so a test can look at what was recorded, while the client goes into
  // clients_, from where TearDown unregisters it. EXPECT is used because ASSERT cannot return from
  // a function that has a result.
  std::shared_ptr<ws::testing::RecordingConnection> browser(const std::string& thread_id) {
    auto conn = std::make_shared<ws::testing::RecordingConnection>();
    auto client = std::make_shared<ws::Client>(hub_, conn, thread_id, "user");
    EXPECT_TRUE(hub_.register_client(client));
    clients_.push_back(client);
    return conn;
  }

  FakeClock debug_clock_;
  std::unique_ptr<TimerService> debug_timers_;
  // Must stay above service_events_, which is initialized with it: members are built in this order
  // and destroyed in reverse.
  ws::Hub hub_;
  ws::ServiceEventEncoder service_events_{hub_};
  // Destroying a thread that is still joinable ends the program, so TearDown must have joined it
  // by then.
  std::thread hub_loop_;
  std::vector<std::shared_ptr<ws::Client>> clients_;
  std::unique_ptr<agent::DebugThreadManager> debug_threads_;
  std::unique_ptr<message::Service> message_svc_;
  std::unique_ptr<message::SpawnerOf<agent::Engine>> spawner_;
  std::unique_ptr<repo::AgentSkillBindingRepository> skill_bindings_;
  std::unique_ptr<repo::AgentSubagentBindingRepository> subagent_bindings_;
  std::unique_ptr<repo::AgentCommandBindingRepository> command_bindings_;
  std::unique_ptr<repo::AgentRuleBindingRepository> rule_bindings_;
  std::unique_ptr<repo::AgentSettingsBindingRepository> settings_bindings_;
  // Holds the assets and the generated role folders. Declared above the config generation objects,
  // so the folder goes only after them.
  repo::testing::TempDir files_{"orbana-routes"};
  std::unique_ptr<repo::SkillRepository> skills_;
  std::unique_ptr<repo::SubagentRepository> subagents_;
  std::unique_ptr<repo::CommandRepository> commands_;
  std::unique_ptr<repo::RuleRepository> rules_;
  std::unique_ptr<repo::SettingsRepository> settings_;
  std::unique_ptr<repo::CommandSkillBindingRepository> command_skills_;
  std::unique_ptr<repo::SubagentSkillBindingRepository> subagent_skills_;
  std::unique_ptr<configgen::Service> configgen_;
  std::unique_ptr<server::ConfigGenBridge> generator_;
  std::unique_ptr<InvocationHandler> invocation_handler_;
  std::unique_ptr<MessageHandler> message_handler_;
  OutsideSlots slow_work_{OutsideSlots::Limits{}};
  std::unique_ptr<AgentHandler> agent_handler_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace orbana::api::testing
