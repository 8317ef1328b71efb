// What every run and every completed reply pay before the agent starts:
//  - mention parsing of a 20 KB reply against 30 registered patterns, as the
//    pure parser and through the pattern registry the engine uses;
//  - prompt assembly for a thread of 100 long messages: the four layers
//    (cached thread context, 100 messages read from SQLite, history
//    rendering) and the full prompt text; and the rendering alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/timer.h"
#include "common/migrated_sqlite.h"
#include "common/must.h"
#include "parser/mention_parser.h"
#include "parser/pattern_registry.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/secret_box.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/config_service.h"
#include "service/agent/engine_impl.h"
#include "service/agent/governance_digest.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/test_engine_impl_peer.h"
#include "service/agent/text.h"

namespace fs = std::filesystem;
using namespace orbana;
using namespace orbana::agent;

namespace {

// Sets the number of agents in the fixture as well as the patterns given to the pure parser, so
// both parsing benchmarks match against the same number.
constexpr int kPatterns = 30;
constexpr int kMessages = 100;

// Indexes 0 to 4 give Chinese names and the rest give @agent5 to @agent29. The mentions in
// long_reply all fall in this set, so the parser has to judge them by where they stand, not by
// whether the name is known.
std::string pattern_name(int i) {
  static const char* const kChinese[] = {"@前端开发工程师", "@后端开发工程师", "@架构师", "@测试工程师", "@产品经理"};
  return i < 5 ? kChinese[i] : "@agent" + std::to_string(i);
}

// About 20 KB: prose, a fenced block whose mentions do not count, inline
// mentions that do not start a line, and two line-start mentions at the end.
std::string long_reply() {
  std::string text;
  int line = 0;
  // Counts bytes, not characters; each Chinese character takes three in UTF-8. Stopping at 19 KiB
  // leaves room for the closing lines.
  while (text.size() < 19 * 1024) {
    ++line;
    if (line % 40 == 0) {
      // Opens and closes the fence in one step, so the text never ends inside a fence, which would
      // hide the two mentions that have to count.
      text += "```\n@agent7 inside a fence\nsome code();\n```\n";
    } else if (line % 7 == 0) {
      // Both names here are registered, but neither starts the line, so they must not be reported.
      text += "我已经完成了第 " + std::to_string(line) + " 步，确认后我将@架构师进行评审 and ping @agent12 later.\n";
    } else {
      text += "Step " + std::to_string(line) + ": the service now validates every field before it writes the row.\n";
    }
  }
  // The first mention starts its line and the second follows two spaces. Both count, which gives
  // the total of two that the registry benchmark checks.
  text += "\n@后端开发工程师 请实现登录接口\n  @agent21 please review\n";
  return text;
}

// Owns everything the engine works on. Most members are pointers because they can be built only
// once the database is open, and build creates them in the order in which they depend on each
// other.
struct Fixture {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<db::BaseRepository> base;
  std::unique_ptr<repo::SecretBox> secrets;
  std::unique_ptr<repo::AgentInvocationRepository> invocations;
  std::unique_ptr<repo::ThreadRepository> threads;
  std::unique_ptr<repo::MessageRepository> messages;
  std::unique_ptr<repo::ProjectRepository> projects;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows;
  std::unique_ptr<repo::ContentBlockRepository> blocks;
  std::unique_ptr<repo::AgentConfigRepository> configs;
  std::unique_ptr<repo::BaseAgentRepository> base_agents;
  std::unique_ptr<InvocationWriter> writer;
  AdapterRegistry registry;  // the prompt path looks no adapter up
  GovernanceDigest governance_digest;
  std::unique_ptr<ConfigService> config_svc;
  std::unique_ptr<parser::PatternRegistry> patterns;
  std::unique_ptr<parser::Parser> parser;
  std::unique_ptr<TaskPool> pool;
  std::unique_ptr<TimerService> timer;
  std::unique_ptr<EngineImpl> engine;
  // In creation order: agent 0 is the architect whose prompt is assembled, and agent 1 is the
  // author of the replies in the thread.
  std::vector<ConfigPtr> agents;
  Uuid thread_id;
  // The messages as read back from the database, kept so that rendering can be timed without a
  // query.
  std::vector<model::Message> history;

  // Returns false at the first step that fails, and fixture() then ends the process, so no
  // benchmark runs on half-built data.
  bool build() {
    // An array rather than a string literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/orbana-bench-prompt-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
    if (!db) return false;
    base = std::make_unique<db::BaseRepository>(db::BaseRepository{*db, "sqlite"});
    secrets = std::make_unique<repo::SecretBox>(repo::SecretBox::Key{});
    invocations = std::make_unique<repo::AgentInvocationRepository>(*base);
    threads = std::make_unique<repo::ThreadRepository>(*base);
    messages = std::make_unique<repo::MessageRepository>(*base);
    projects = std::make_unique<repo::ProjectRepository>(*base);
    workflows = std::make_unique<repo::WorkflowTemplateRepository>(*base);
    blocks = std::make_unique<repo::ContentBlockRepository>(*base);
    configs = std::make_unique<repo::AgentConfigRepository>(*base);
    base_agents = std::make_unique<repo::BaseAgentRepository>(*base, *secrets);
    writer = std::make_unique<InvocationWriter>(*base);
    config_svc = std::make_unique<ConfigService>(*configs, *base_agents, registry);
    patterns = std::make_unique<parser::PatternRegistry>(*configs);
    parser = std::make_unique<parser::Parser>(*patterns);

    // Agent configs already in the migrated database would add their own patterns, so the table is
    // emptied to leave exactly the thirty created below.
    bench::must(db->exec(background(), "DELETE FROM agent_configs"), "clear agent configs");
    Json agent_ids = Json::array();
    Json transitions = Json::array();
    for (int i = 0; i < kPatterns; ++i) {
      CreateAgentRequest r;
      r.name = "Agent " + std::to_string(i);
      r.role = i == 0 ? "architect" : "developer";
      r.description = "team member " + std::to_string(i);
      r.system_prompt = std::string(1500, 's');
      // One distinct pattern per agent, so each mention can stand for one agent only.
      r.mention_patterns = std::vector<std::string>{pattern_name(i)};
      auto c = config_svc->create(background(), r);
      if (!c) return false;
      agents.push_back(*c);
      agent_ids.push_back((*c)->id.to_string());
    }
    // All five start at agent 0, the one whose prompt is measured, and lead to agents 1 to 5. Odd
    // ones carry a hint and even ones an empty text, so both forms appear.
    for (int i = 1; i < 6; ++i) {
      transitions.push_back(Json{{"fromAgentId", agents[0]->id.to_string()},
                                 {"toAgentId", agents[static_cast<std::size_t>(i)]->id.to_string()},
                                 {"triggerHint", i % 2 == 0 ? "" : "@agent 当需要实现时"}});
    }
    // Team, project and thread are created in this order because each stores the id of the one
    // before it.
    model::WorkflowTemplate team;
    team.id = Uuid::random();
    team.name = "team";
    team.agent_ids = dump_json(agent_ids);
    team.transitions = dump_json(transitions);
    if (!workflows->create(background(), team)) return false;
    model::Project p;
    p.id = Uuid::random();
    p.name = "bench";
    p.type = "service";
    p.mode = "new";
    p.status = "draft";
    p.local_path = dir.string();
    p.workflow_template_id = team.id;
    if (!projects->create(background(), p)) return false;
    model::Thread t;
    t.id = thread_id = Uuid::random();
    t.project_id = p.id;
    t.name = "bench";
    t.status = "idle";
    t.current_phase = "development";
    if (!threads->create(background(), t)) return false;

    // Used three times in each agent message and its blocks, which makes the agent half of the
    // thread by far the larger one.
    const std::string prose(1200, 'x');
    for (int i = 0; i < kMessages; ++i) {
      model::Message m;
      m.thread_id = thread_id;
      m.message_type = "text";
      // Even messages come from the user and odd ones from the agent, fifty of each.
      if (i % 2 == 0) {
        m.role = model::MessageRole::User;
        m.content = "请继续实现第 " + std::to_string(i) + " 部分。" + std::string(300, 'u');
      } else {
        m.role = model::MessageRole::Agent;
        m.agent_id = agents[1]->id.to_string();
        // Mixes tagged thinking, plain prose, a thinking heading and a closing line, so history
        // rendering meets each of these forms in one message.
        m.content = "<thinking>" + prose + "</thinking>\n" + prose + "\n## 思考\nnotes\n\nDone " + std::to_string(i);
        m.metadata = R"({"agentName":"Agent 1","agentRole":"developer"})";
        // The same reply as structured blocks. The tool result carries the toolId of the tool
        // call, t1, so the two belong together, and the text block holds a thinking tag of its
        // own.
        Json b = Json::array({
            Json{{"id", "th"}, {"type", "thinking"}, {"content", prose}, {"timestamp", 1}},
            Json{{"id", "tx"}, {"type", "text"}, {"content", "<thinking>plan</thinking>" + prose}, {"timestamp", 2}},
            Json{{"id", "tu"}, {"type", "tool_use"}, {"toolName", "Bash"}, {"toolId", "t1"}, {"timestamp", 3}},
            Json{{"id", "tr"}, {"type", "tool_result"}, {"toolId", "t1"}, {"output", prose}, {"timestamp", 4}},
        });
        m.content_blocks = dump_json(b);
      }
      if (!messages->create(background(), m)) return false;
    }
    // Has to come after the agents are created, so that the registry holds their patterns before
    // the parser is used.
    if (!patterns->refresh(background())) return false;
    // The limit equals kMessages, so the whole thread is read. It is written as a number and has
    // to be raised along with that constant.
    auto read = messages->find_by_thread_id(background(), thread_id, 100);
    if (!read) return false;
    history = std::move(*read);

    pool = std::make_unique<TaskPool>(2, "bench-pool");
    timer = std::make_unique<TimerService>();
    EngineDeps d;
    // The engine receives plain pointers for its repositories and services, while the fixture
    // keeps ownership. They must therefore stay alive for as long as the engine does.
    d.invocation_repo = invocations.get();
    d.thread_repo = threads.get();
    d.msg_repo = messages.get();
    d.config_svc = config_svc.get();
    d.base_agent_repo = base_agents.get();
    d.workflow_repo = workflows.get();
    d.project_repo = projects.get();
    d.content_block_repo = blocks.get();
    // With no outputs in its list, logging writes nothing during the measurements.
    d.logger = std::make_shared<log::Logger>(log::Level::Fatal, std::vector<log::Output>{}, nullptr);
    d.invocation_writer = writer.get();
    d.registry = &registry;
    d.governance_digest = &governance_digest;
    d.pool = pool.get();
    d.timer = timer.get();
    engine = std::make_unique<EngineImpl>(std::move(d));
    return true;
  }

  ~Fixture() {
    engine.reset();
    if (db) db->close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Builds the fixture on the first call and returns the same one afterwards, so the benchmarks
// share a single database. Each calls it before its timed loop, which keeps the setup out of the
// figures.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    if (!made->build()) {
      std::fprintf(stderr, "bench setup failed\n");
      std::exit(1);
    }
    return made;
  }();
  return *f;
}

// Builds its patterns by hand and needs neither database nor fixture, so its figure is the cost of
// the parser alone. The difference from the registry benchmark is what the lookup of patterns
// adds.
void BM_MentionParse20KB(benchmark::State& state) {
  const std::string text = long_reply();
  std::vector<parser::MentionPattern> patterns;
  for (int i = 0; i < kPatterns; ++i) patterns.push_back({pattern_name(i), "id-" + std::to_string(i), {}});
  for (auto _ : state) {
    auto ids = parser::parse_a2a_mentions(text, "", patterns);
    // Keeps the result in use, so the compiler cannot remove the parsing.
    benchmark::DoNotOptimize(ids);
  }
  // Lets the library report bytes per second: total bytes are the number of iterations times the
  // length of the reply.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MentionParse20KB);

void BM_MentionParse20KBViaRegistry(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string text = long_reply();
  // Checks one parse before timing. Finding more or fewer than two mentions would mean that fences
  // or inline mentions are handled differently, and the figure would then describe other work.
  if (auto ids = f.parser->parse(background(), text, ""); !ids || ids->size() != 2) {
    state.SkipWithError("the reply's two mentions were not found");
    return;
  }
  for (auto _ : state) {
    auto ids = f.parser->parse(background(), text, "");
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MentionParse20KBViaRegistry);

// Each iteration loads the context layers for agent 0 and turns them into the final text, so
// database reads and formatting are measured together.
void BM_PromptAssembly100Messages(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string input = "请根据上面的讨论实现登录页面。";
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The engine does not offer this step publicly, so the test peer calls it directly. No agent
    // process is started.
    auto layers = EngineImplTestPeer(*f.engine).build_context_layers(background(), *f.agents[0], nullptr, f.thread_id);
    if (!layers) {
      // The library requires leaving the loop after an error is reported, hence the return.
      state.SkipWithError(layers.error().message().c_str());
      return;
    }
    std::string prompt = format_full_prompt(&*layers, input);
    // Kept from the last iteration and reported as a counter. A sudden change in time can then be
    // told apart from a change in prompt size.
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PromptAssembly100Messages)->Unit(benchmark::kMicrosecond);

// Works on the messages loaded during setup, so no query falls inside the loop. Set against the
// assembly benchmark, it shows how much of that time goes into rendering.
void BM_HistoryRendering100Messages(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = extract_structured_history(f.history, kHistoryMessagesShown);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The length of the last rendered text, which shows whether two runs did comparable work.
  state.counters["history_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryRendering100Messages)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above and handles the usual command-line
// filters.
BENCHMARK_MAIN();
