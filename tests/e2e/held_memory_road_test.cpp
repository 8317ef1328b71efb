// What one client, or one outside peer, can make the built server hold
// while it works: settings packages of high ratio and large ones, clients
// that stop reading a package file or an export, many exports beside
// reads, a market with a huge index, a registry and knowledge bases that
// answer with large files.
//
// The server's memory is capped where the fault is memory, so a server that
// held a whole file or answer fails by running into the cap instead of
// taking the machine's memory: by RLIMIT_AS in a plain build; in a
// sanitizer build, whose shadow memory needs far more address space than
// any cap, by ASan's own hard_rss_limit_mb, which ends the process once its
// resident memory passes the limit.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "base/context.h"
#include "base/uuid.h"
#include "db/sqlite.h"
#include "model/record_bounds.h"
#include "parser/mention_snapshot.h"
#include "repo/agent_config_repository.h"
#include "repo/knowledge_base_repository.h"
#include "repo/project_repository.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/workflow_template_repository.h"
#include "http/test_http.h"
#include "service/market/test_git.h"
#include "service/packagefs/zip_writer.h"

namespace {

using namespace orbana;
using namespace orbana::e2e;
using http::testing::RawSocket;
using namespace std::chrono_literals;

// A figure of the server's memory in MiB from /proc ("VmRSS:" now,
// "VmHWM:" its peak since the last reset_peak).
long status_mib(pid_t pid, std::string_view key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
  }
  return -1;
}
long resident_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }
long peak_mib(pid_t pid) { return status_mib(pid, "VmHWM:"); }
// Lowers the peak to what is resident now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// `size` bytes of which one in `dense_every` 4 KiB blocks is random and the
// rest zeros: it deflates to about size / dense_every.
std::string sparse_bytes(std::size_t size, std::size_t dense_every) {
  std::string out(size, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t block = 0; block * 4096 < size; block += dense_every) {
    for (std::size_t i = block * 4096; i < std::min(size, block * 4096 + 4096); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
  }
  return out;
}

// An archive of `count` files named name-<i> holding `content` each.
std::string zip_of(const std::string& name, std::string_view content, int count = 1) {
  packagefs::ZipWriter w;
  for (int i = 0; i < count; ++i) w.add_file(name + "-" + std::to_string(i), content);
  return std::move(w).finish().value();
}

std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_name, const std::string& data) {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/zip\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  return body;
}

int status_of(const std::string& head) {
  return head.size() > 12 && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
}

// The head of an answer; for any status but 200, with its body.
std::string read_answer_head(RawSocket& s) {
  std::string head = s.read_head();
  const auto at = head.find("Content-Length: ");
  if (status_of(head) != 200 && at != std::string::npos) head += s.read_exact(std::stoul(head.substr(at + 16)));
  return head;
}

// The objects of the answer's list (the answer itself, or its member `key`),
// counted in one pass over the text: no document is built, so an answer of
// 60 MB is counted in a moment where parsing it took many seconds in a
// sanitizer build. 0 when the text is not whole.
std::size_t list_records(std::string_view text, std::string_view key) {
  int depth = 0;
  int list_depth = -1;  // the depth inside the list, once found
  bool in_string = false;
  bool escaped = false;
  std::size_t string_start = 0;
  std::string_view last_string;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
        last_string = text.substr(string_start, i - string_start);
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        string_start = i + 1;
        break;
      case '{':
      case '[':
        if (depth == list_depth && ch == '{') ++count;
        if (list_depth < 0 && ch == '[' && (key.empty() ? depth == 0 : depth == 1 && last_string == key)) {
          list_depth = depth + 1;
        }
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (depth < 0) return 0;
        break;
      default:
        break;
    }
  }
  return depth == 0 && !in_string && list_depth > 0 ? count : 0;
}

class HeldMemoryRoad : public AgentServer {
 protected:
  // Caps the memory of the server started next at `mib`.
  void cap_memory(long mib) {
#if defined(__SANITIZE_ADDRESS__)
    const char* old = std::getenv("ASAN_OPTIONS");
    env_.set("ASAN_OPTIONS", (old && *old ? std::string(old) + ":" : std::string()) +
                                 "hard_rss_limit_mb=" + std::to_string(mib));
#else
    launcher_ = {"/usr/bin/prlimit", "--as=" + std::to_string((mib + 1024) << 20), "--"};
#endif
  }

  // One request with a time-out fit for large bodies in a sanitizer build.
  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& content_type,
                            std::string body) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers.add("Content-Type", content_type);
    req.body = std::move(body);
    req.timeout = 120s;
    auto r = http::fetch(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? std::move(*r) : http::ClientResponse{};
  }

  http::ClientResponse upload_settings(const std::string& name, const std::string& zip) {
    return send("POST", "/api/v1/settings", "multipart/form-data; boundary=held-memory",
                multipart("held-memory", {{"name", name}}, name + ".zip", zip));
  }

  // `n` clients that send `request` at once, read the head of their answer
  // (the whole of a refusal) and then nothing more.
  std::vector<std::unique_ptr<RawSocket>> stalled_readers(int n, const std::string& request,
                                                          std::vector<std::string>* heads) {
    std::vector<std::unique_ptr<RawSocket>> socks;
    for (int i = 0; i < n; ++i) {
      socks.push_back(std::make_unique<RawSocket>(port_, 120s, 64 * 1024));
      EXPECT_TRUE(socks.back()->connected());
      EXPECT_TRUE(socks.back()->send_all(request));
    }
    for (auto& s : socks) heads->push_back(read_answer_head(*s));
    return socks;
  }

  bool server_alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string post_json(const std::string& path, const Json& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(dump_json(body).size()) +
           "\r\n\r\n" + dump_json(body);
  }

  // A local skill holding `bytes` of random data, which no archive shrinks;
  // its id.
  std::string big_skill(std::size_t bytes) {
    const std::string id = api("POST", "/skills", 201,
                               Json{{"name", "big-skill"}, {"sourceType", "local"},
                                    {"supportedAgents", Json::array({"claude-code"})}})["id"];
    const fs::path folder = data() / "agent-assets" / "skills" / "big-skill";
    fs::create_directories(folder);
    write(folder / "SKILL.md", "# big-skill\n");
    write(folder / "big.bin", sparse_bytes(bytes, 1));
    return id;
  }

  // Commits the package written under served/team-repo/team, offers it
  // as `name` in a market (a repository cloned by path), starts the server
  // and adds the market: its id, or "" when a step failed.
  std::string serve_package(const market::testing::GitDaemon& daemon, const std::string& name) {
    const std::string offer =
        market::testing::marketplace_text({market::testing::plugin(name, "1.0.0", daemon.url("team-repo"), "team")});
    for (const auto& failed : {market::testing::write_repo(root_ / "served" / "team-repo", "master", {}),
                               market::testing::write_repo(root_ / "market", "main", {{"marketplace.json", offer}})}) {
      EXPECT_EQ(failed, "");
      if (!failed.empty()) return {};
    }
    start(config());
    return api("POST", "/markets", 200, Json{{"name", "served"}, {"url", (root_ / "market").string()}}).value("id", "");
  }

  // Writes into the migrated store, through the repositories: roles and
  // teams up to the count the store keeps (all of role "developer", as the
  // seeded one is), 100 projects, 100 rules with their files and 100
  // knowledge bases, each at every text bound of its record.
  void fill_store_at_bounds() {
    // One connection that does not wait for the disk at each commit: the
    // file is the test's until the server starts.
    auto opened = db::open_sqlite((data() / "sqlite" / "orbana.db").string(), background(),
                                  db::SqliteOptions{.read_connections = 0});
    ASSERT_TRUE(opened) << opened.error().message();
    db::Database& store = **opened;
    ASSERT_TRUE(store.exec(background(), "PRAGMA synchronous = OFF"));
    const db::BaseRepository base{store, "sqlite"};
    const auto now = std::chrono::system_clock::now();

    repo::AgentConfigRepository roles(base);
    model::AgentRoleConfig role;
    role.role = "developer";
    role.system_prompt = std::string(model::kMaxSystemPromptBytes, 'p');
    role.description = std::string(model::kMaxDescriptionBytes, 'd');
    role.mention_patterns.emplace();
    // As many patterns each as the bound of all roles' patterns lets the
    // most roles hold.
    const std::size_t patterns = std::min(model::kMaxListItems, parser::kMaxMentionPatterns / model::kMaxAgentRoles);
    for (std::size_t i = 0; i < patterns; ++i) {
      const std::string n = std::to_string(i);
      role.mention_patterns->push_back(n + std::string(model::kMaxMentionPatternBytes - n.size(), 'm'));
    }
    role.created_at = role.updated_at = now;
    for (int i = 0;; ++i) {
      role.id = Uuid::random();
      role.name = "role " + std::to_string(i);
      const Status made = roles.create(background(), role);
      if (!made) {
        ASSERT_EQ(made.error().message(), "too many agent roles: at most 500 allowed");
        break;
      }
    }

    // A team's lists fill their bound in all with 200 roles (which the
    // dashboard looks up), a few transitions and long checkpoints: the
    // bytes of 200 transitions, in fewer pieces for every reader to parse.
    repo::WorkflowTemplateRepository teams(base);
    Json members = Json::array();
    for (std::size_t i = 0; i < model::kMaxListItems; ++i) members.push_back(Uuid::random().to_string());
    Json transitions = Json::array();
    for (int i = 0; i < 4; ++i) {
      transitions.push_back(Json{{"fromAgentId", "a"}, {"toAgentId", "b"}, {"type", "handoff"},
                                 {"triggerHint", std::string(model::kMaxTriggerHintBytes, 'h')}});
    }
    model::WorkflowTemplate team;
    team.description = std::string(model::kMaxDescriptionBytes, 'd');
    team.agent_ids = dump_json(members);
    team.transitions = dump_json(transitions);
    const std::size_t held = team.agent_ids->size() + team.transitions->size();
    const std::size_t checkpoint = model::kMaxCheckpointBytes;
    team.checkpoints =
        dump_json(Json(std::vector<std::string>((model::kMaxTeamListsBytes - held) / (checkpoint + 3), std::string(checkpoint, 'c'))));
    for (int i = 0;; ++i) {
      team.id = Uuid::random();
      team.name = "team " + std::to_string(i);
      const Status made = teams.create(background(), team);
      if (!made) {
        ASSERT_EQ(made.error().message(), "too many teams: at most 500 allowed");
        break;
      }
    }

    repo::ProjectRepository projects(base);
    model::Project project;
    project.description = std::string(model::kMaxDescriptionBytes, 'd');
    project.type = "local";
    project.mode = "existing";
    project.status = "active";
    project.local_path = "/" + std::string(model::kMaxPathBytes - 1, 'l');
    project.repository_url = "https://h/" + std::string(model::kMaxUrlBytes - 10, 'u');
    const std::string config_head = R"({"k":")";
    project.config = config_head + std::string(model::kMaxConfigBytes - config_head.size() - 2, 'c') + "\"}";
    repo::RuleRepository rules(base);
    model::Rule rule;
    rule.description = std::string(model::kMaxDescriptionBytes, 'd');
    rule.content = std::string(model::kMaxContentBytes, 'c');
    rule.created_at = rule.updated_at = now;
    const fs::path rule_files = data() / "agent-assets" / "rules";
    fs::create_directories(rule_files);
    for (int i = 0; i < 100; ++i) {
      project.id = Uuid::random();
      project.name = "project " + std::to_string(i);
      ASSERT_TRUE(projects.create(background(), project));
      rule.id = Uuid::random();
      rule.name = "rule-" + std::to_string(i);
      ASSERT_TRUE(rules.create(background(), rule));
      write(rule_files / (rule.name + ".md"), rule.content);
    }

    // Sealed with the key the server reads at its start; the stored
    // configuration is just within its bound once its token is sealed.
    auto secrets = repo::SecretBox::from_key_file((data() / "configs" / "secret.key").string());
    ASSERT_TRUE(secrets) << secrets.error().message();
    repo::KnowledgeBaseRepository bases(base, **secrets);
    model::KnowledgeBase kb;
    kb.display_name = "knowledge";
    kb.description = std::string(model::kMaxDescriptionBytes, 'd');
    kb.type = "api";
    kb.status = "active";
    kb.query_endpoint = "https://h/" + std::string(model::kMaxUrlBytes - 10, 'q');
    kb.config = model::StringMap{{"token", "kb-token"},
                                 {"k", std::string(model::kMaxConfigBytes - 128, 'c')}};
    kb.created_at = kb.updated_at = now;
    for (int i = 0; i < 100; ++i) {
      kb.id = Uuid::random();
      kb.name = "kb " + std::to_string(i);
      ASSERT_TRUE(bases.create(background(), kb));
    }
    store.close();
  }

  ScopedEnv env_;
};


// A settings package is written a file at a time, within a bound on what it
// unpacks to and on its ratio to the upload; its files are read back a
// piece at a time, however many clients stop reading.
TEST_F(HeldMemoryRoad, SettingsPackagesAreUnpackedAndReadAPieceAtATime) {
  cap_memory(1024);
  migrate();
  start(config());

  // 270 MB of zeros in a few hundred kilobytes, and 50 MB in about 50.
  const std::string zeros = zip_of("zeros.bin", std::string(90u << 20, '\0'), 3);
  const std::string dense = zip_of("dense.bin", std::string(50u << 20, '\0'));
  std::vector<std::thread> uploads;
  std::vector<http::ClientResponse> refused(4);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    uploads.emplace_back([&, i] { refused[i] = upload_settings("zeros" + std::to_string(i), zeros); });
  }
  for (auto& t : uploads) t.join();
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"x({"error":"解压文件失败: 解压后总大小超过限制 (最大 200 MB)"})x");
  }
  const auto ratio = upload_settings("dense", dense);
  EXPECT_EQ(ratio.status, 400);
  EXPECT_EQ(ratio.body, R"x({"error":"解压文件失败: 解压后大小超过压缩包的 100 倍"})x");
  EXPECT_FALSE(fs::exists(data() / "agent-assets" / "settings" / "zeros0"));

  // 150 MB at a ratio of about 60, four at once: at most two pass the
  // import gate, and each is streamed to its files.
  const std::string large_content = sparse_bytes(75u << 20, 64);
  const std::string large = zip_of("large.bin", large_content, 2);
  uploads.clear();
  std::vector<http::ClientResponse> made(4);
  for (std::size_t i = 0; i < made.size(); ++i) {
    uploads.emplace_back([&, i] { made[i] = upload_settings("large" + std::to_string(i), large); });
  }
  for (auto& t : uploads) t.join();
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  std::string id;
  for (const auto& r : made) {
    EXPECT_TRUE(r.status == 201 || r.status == 503) << r.status << " " << r.body;
    if (r.status == 201) id = Json::parse(r.body)["id"];
  }
  ASSERT_FALSE(id.empty());
  const auto settings = Json::parse(send("GET", "/api/v1/settings/" + id, "application/json", "").body);
  EXPECT_TRUE(slurp(fs::path(settings["directoryPath"].get<std::string>()) / "large.bin-1") == large_content);

  // Twenty clients read the head of the file and stop.
  const long before = resident_mib(pid_);
  std::vector<std::string> heads;
  auto readers = stalled_readers(
      20, "GET /api/v1/settings/" + id + "/file?path=large.bin-0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &heads);
  for (const auto& h : heads) EXPECT_EQ(status_of(h), 200) << h;
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_LT(resident_mib(pid_) - before, 256);
  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);
  readers.clear();
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// Clients that ask for an export and stop reading take a piece of it each,
// not the archive: the archive is built into a file that goes with the
// answer. Past the place for slow work, an export is refused at once.
TEST_F(HeldMemoryRoad, UnreadExportsDoNotTakeTheServersMemory) {
  cap_memory(1024);
  migrate();
  env_.set("TMPDIR", (root_ / "tmp").string());
  fs::create_directories(root_ / "tmp");
  start(config());
  const std::string skill = big_skill(64u << 20);

  const long before = resident_mib(pid_);
  std::vector<std::string> heads;
  const Json asked{{"skillIds", Json::array({skill})}};
  auto readers = stalled_readers(12, post_json("/api/v1/asset-packages/export", asked), &heads);
  int sent = 0;
  for (const auto& h : heads) {
    const int status = status_of(h);
    EXPECT_TRUE(status == 200 || status == 503) << h;
    if (status == 503) {
      EXPECT_NE(h.find("too many exports in progress"), std::string::npos) << h;
    }
    sent += status == 200;
  }
  EXPECT_GT(sent, 0);
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_LT(resident_mib(pid_) - before, 256);
  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);

  // The archives go with their answers.
  readers.clear();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::is_empty(root_ / "tmp") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A stop while clients hold exports they do not read: the answers end as
// the stop begins, so the server stops cleanly within its grace instead of
// waiting on them until it is forced.
TEST_F(HeldMemoryRoad, AStopEndsExportsWhoseClientsDoNotRead) {
  migrate();
  start(config());
  const std::string skill = big_skill(32u << 20);
  std::vector<std::string> heads;
  auto readers = stalled_readers(2, post_json("/api/v1/asset-packages/export", Json{{"skillIds", Json::array({skill})}}),
                                 &heads);
  for (const auto& h : heads) ASSERT_EQ(status_of(h), 200) << h;

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out.find("Server forced to shutdown"), std::string::npos) << e.out.substr(e.out.size() > 2000 ? e.out.size() - 2000 : 0);
  EXPECT_NE(e.out.find("Server exited"), std::string::npos);
}

// Exports held while they build (the "package.export" fault point holds
// each until its client goes) take at most their place: a hundred at once
// leave the reads answering at once, the rest are refused, and a stop
// during them ends them within its grace.
TEST_F(HeldMemoryRoad, ManyExportsLeaveTheReadsAnswering) {
  migrate();
  env_.set("ORBANA_FAULT_POINTS", "package.export");
  start(config());
  const std::string request =
      post_json("/api/v1/team-packages/export", Json{{"workflowId", Uuid::random().to_string()}});
  std::vector<std::unique_ptr<RawSocket>> exports;
  for (int i = 0; i < 100; ++i) {
    exports.push_back(std::make_unique<RawSocket>(port_, 2s));
    ASSERT_TRUE(exports.back()->connected());
    ASSERT_TRUE(exports.back()->send_all(request));
  }
  int refused = 0;
  for (auto& s : exports) {
    const std::string head = read_answer_head(*s);
    if (status_of(head) == 503 && head.ends_with(R"({"error":"too many exports in progress"})")) ++refused;
  }
  EXPECT_EQ(refused, 92);

  // Answered while the eight are still held at the fault point.
  EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out.find("Server forced to shutdown"), std::string::npos) << e.out.substr(e.out.size() > 2000 ? e.out.size() - 2000 : 0);
}

// Streams `body` as the answer, a piece at a time, so a stand-in peer holds
// one copy however many ask.
void stream_answer(http::RequestContext& ctx, std::shared_ptr<const std::string> body) {
  ctx.response().headers.set("Content-Type", "application/json");
  ctx.response().stream = [body](http::Response& head, http::BodyWriter& out) {
    head.headers.set("Content-Length", std::to_string(body->size()));
    for (std::size_t at = 0; at < body->size(); at += 1u << 20) {
      if (!out.write(std::string_view(*body).substr(at, 1u << 20))) return;
    }
  };
}

// A market whose index grew past any sensible size (though not past what a
// clone checks out) is refused with its limit by every reader of the
// index, without reading it.
TEST_F(HeldMemoryRoad, AHugeMarketIndexIsRefusedUnread) {
  cap_memory(1024);
  migrate();
  const fs::path market = root_ / "market";
  ASSERT_EQ(market::testing::write_repo(market, "main",
                                        {{"marketplace.json", market::testing::marketplace_text({})}}),
            "");
  start(config());
  const std::string market_id =
      api("POST", "/markets", 200, Json{{"name", "huge"}, {"url", market.string()}, {"branch", "main"}})["id"];
  std::string index = R"({"name":"huge","plugins":[],"pad":")";
  index.append(100u << 20, 'a');
  index += "\"}";
  ASSERT_EQ(market::testing::write_repo(market, "main", {{"marketplace.json", index}}), "");
  const std::size_t index_size = index.size();
  index.clear();
  index.shrink_to_fit();

  std::vector<std::thread> previews;
  std::vector<http::ClientResponse> answers(3);
  for (auto& a : answers) {
    previews.emplace_back([&] {
      a = send("POST", "/api/v1/team-package-sync/preview", "application/json",
               dump_json(Json{{"packageName", "x"}, {"marketId", market_id}}));
    });
  }
  for (auto& t : previews) t.join();
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("marketplace.json too large: " + std::to_string(index_size) + " bytes (max 64KB)"),
              std::string::npos)
        << a.body;
  }
  const Json packages = api("GET", "/markets/packages?forceRefresh=true", 200);
  EXPECT_EQ(packages["total"], 0) << packages;
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A market package whose manifest grew to 101 MB (a few hundred kilobytes
// in git, within what a clone checks out) is refused unread on every road:
// a preview, a batch naming it five times, and a sync.
TEST_F(HeldMemoryRoad, AHugeManifestIsRefusedUnreadOnEveryRoad) {
  cap_memory(1024);
  migrate();
  market::testing::GitDaemon daemon(root_ / "served");
  ASSERT_TRUE(daemon.ready());
  const fs::path package = root_ / "served" / "team-repo";
  fs::create_directories(package / "team");
  std::uint64_t manifest_size = 0;
  {
    std::ofstream manifest(package / "team" / "manifest.json", std::ios::binary);
    manifest << R"({"workflow":{"name":"huge"},"pad":")";
    const std::string piece(1u << 20, 'a');
    for (int i = 0; i < 101; ++i) manifest << piece;
    manifest << "\"}";
    manifest_size = static_cast<std::uint64_t>(manifest.tellp());
  }
  const std::string market_id = serve_package(daemon, "huge team");
  ASSERT_FALSE(market_id.empty());
  const std::string too_large =
      "read manifest.json: manifest.json too large: " + std::to_string(manifest_size) + " bytes (max 4MB)";
  const Json one{{"packageName", "huge team"}, {"marketId", market_id}};

  const auto alone = send("POST", "/api/v1/team-package-sync/preview", "application/json", dump_json(one));
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_EQ(alone.status, 500);
  EXPECT_EQ(Json::parse(alone.body).value("error", ""), too_large);

  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(Json{{"name", "huge team"}, {"marketId", market_id}});
  const auto batch = send("POST", "/api/v1/team-package-sync/preview-batch", "application/json",
                          dump_json(Json{{"packages", five}}));
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const Json previews = Json::parse(batch.body);
  EXPECT_EQ(previews["failedCount"], 5) << previews;
  for (const auto& p : previews["previews"]) EXPECT_EQ(p.value("error", ""), too_large);

  const auto synced = send("POST", "/api/v1/team-package-sync/sync", "application/json", dump_json(one));
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_EQ(synced.status, 500);
  EXPECT_EQ(Json::parse(synced.body).value("error", ""), "create zip: 文件 manifest.json 超过大小限制 (最大 100 MB)")
      << synced.body;
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A market package of 160 MB of incompressible files is synced through a
// zip in a temporary file: the server's peak memory grows by a small part
// of the package, and the files arrive whole.
TEST_F(HeldMemoryRoad, ASyncedPackageIsPackedIntoAFileNotMemory) {
  migrate();
  market::testing::GitDaemon daemon(root_ / "served");
  ASSERT_TRUE(daemon.ready());
  const fs::path package = root_ / "served" / "team-repo";
  const fs::path skill = package / "team" / "assets" / "skills" / "big-skill";
  fs::create_directories(skill);
  write(package / "team" / "manifest.json", dump_json(Json{
      {"workflow", Json{{"name", "big team"}}},
      {"roles", Json::array()},
      {"assets", Json{{"skills", Json::array({Json{{"name", "big-skill"}, {"isPublic", true},
                                                   {"sourceType", "local"}}})}}}}));
  write(skill / "SKILL.md", "# big-skill\n");
  std::string content = sparse_bytes(80u << 20, 1);
  write(skill / "big-0.bin", content);
  content[0] ^= 1;
  write(skill / "big-1.bin", content);
  const std::string market_id = serve_package(daemon, "big team");
  ASSERT_FALSE(market_id.empty());

  reset_peak(pid_);
  const long before = resident_mib(pid_);
  const auto synced = send("POST", "/api/v1/team-package-sync/sync", "application/json",
                           dump_json(Json{{"packageName", "big team"}, {"marketId", market_id}}));
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(Json::parse(synced.body)["failed"], 0) << synced.body;
  EXPECT_LT(peak_mib(pid_) - before, 64);
  const fs::path installed = data() / "agent-assets" / "skills" / "big-skill";
  EXPECT_TRUE(slurp(installed / "big-1.bin") == content);
  content[0] ^= 1;
  EXPECT_TRUE(slurp(installed / "big-0.bin") == content);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// Every list at its bounds: as many roles and teams as the store keeps,
// 100 projects, 100 rules and 100 knowledge bases (a page of them), each at
// its text bounds. The figures printed
// are each answer's size and the server's peak above its resident set while
// three clients read it at once: a page per reader. For the lists of 500,
// less than one copy of the list for all three; for the lists of 100 (whose
// records are larger), less than twice one copy, where each reader held
// the list, its JSON and its text before. The same holds for one role
// value's list and the dashboard's teams with their agents; and a package
// import that asks whether its team is here reads that name, not every
// team (two imports at once hold next to nothing where each held every team
// before).
//
// The records are written into the store before the server starts, through
// the repositories, which keep the same bounds as the routes: the routes'
// count refusals are asked once each.
TEST_F(HeldMemoryRoad, ListsAtTheirBoundsAreReadAPageAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory would stay resident in the sanitizer's quarantine.
  const char* old = std::getenv("ASAN_OPTIONS");
  env_.set("ASAN_OPTIONS", (old && *old ? std::string(old) + ":" : std::string()) + "quarantine_size_mb=0");
#endif
  migrate();
  fill_store_at_bounds();
  start(config());
  for (const auto& [route, refusal] : {std::pair{"/agents", "too many agent roles: at most 500 allowed"},
                                       std::pair{"/workflows", "too many teams: at most 500 allowed"}}) {
    const auto r = send("POST", std::string("/api/v1") + route, "application/json",
                        dump_json(Json{{"name", "one more"}, {"role", "developer"}, {"systemPrompt", "p"}}));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), refusal) << route;
  }

  struct Case {
    const char* route;
    std::size_t records;
    std::size_t most;      // one record at its bounds, as JSON, with room
    const char* key;       // where an object answer holds the list
    double peak_answers;   // the peak of three readers, in answers
  };
  // The dashboard's teams: 200 roles each that are not there (about 190
  // bytes of JSON each) and the description.
  for (const Case c : {Case{"/api/v1/agents", 500, 100 << 10, "", 1},
                       Case{"/api/v1/agents/role/developer", 500, 100 << 10, "", 1},
                       Case{"/api/v1/workflows", 500, 140 << 10, "", 1},
                       Case{"/api/v1/dashboard/workflows-with-assets", 500, 64 << 10, "", 1},
                       Case{"/api/v1/agents/addressing", 500, 32 << 10, "roles", 1},
                       Case{"/api/v1/projects", 100, 80 << 10, "", 2},
                       Case{"/api/v1/rules?page_size=100", 100, (2 << 20) + (8 << 10), "data", 2},
                       Case{"/api/v1/knowledge?size=100", 100, 74 << 10, "data", 2}}) {
    SCOPED_TRACE(c.route);
    reset_peak(pid_);
    const long before = resident_mib(pid_);
    std::vector<std::string> bodies(3);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < 3; ++i) {
      readers.emplace_back([&, i] { bodies[i] = send("GET", c.route, "application/json", "").body; });
    }
    for (auto& t : readers) t.join();
    ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
    const long peak = peak_mib(pid_) - before;
    // The three answers are one text: the first is counted.
    const std::size_t records = list_records(bodies[0], c.key);
    const double answer_mib = static_cast<double>(bodies[0].size()) / (1 << 20);
    std::printf("  %-40s %zu records, answer %.1f MiB, three readers at once: peak +%ld MiB\n", c.route, records,
                answer_mib, peak);
    EXPECT_EQ(records, c.records);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(bodies[i] == bodies[0]) << i;
    EXPECT_LE(bodies[0].size(), c.records * c.most);
    EXPECT_LT(static_cast<double>(peak), c.peak_answers * answer_mib);
  }

  packagefs::ZipWriter w;
  w.add_file("manifest.json", dump_json(Json{{"exportedAt", "2026-01-01T00:00:00Z"},
                                             {"workflow", Json{{"id", Uuid::random().to_string()}, {"name", "team 7"}}},
                                             {"roles", Json::array()}}));
  const std::string package = multipart("held-memory", {}, "team.zip", std::move(w).finish().value());
  struct Import {
    const char* route;
    std::function<bool(const Json&)> found;  // whether it saw the team of that name
  };
  for (const Import& c : {Import{"/api/v1/team-packages/import",
                                 [](const Json& r) { return r.is_object() && r.value("/workflow/exists"_json_pointer, false); }},
                          Import{"/api/v1/team-packages/import/confirm", [](const Json& r) {
                                   return r.is_object() && r.value("/details/0/status"_json_pointer, "") == "skipped" &&
                                          r.value("/details"_json_pointer, Json::array()).size() == 1;
                                 }}}) {
    SCOPED_TRACE(c.route);
    // On a server just started: the memory one import freed, kept by the
    // allocator for the next, would hide what the other holds.
    const Exit restarted = stop();
    ASSERT_EQ(restarted.code, 0) << restarted.err;
    start(config());
    reset_peak(pid_);
    const long before = resident_mib(pid_);
    // As many as the imports' gate lets in at once.
    std::vector<Json> answers(2);
    std::vector<std::thread> importers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      importers.emplace_back([&, i] {
        answers[i] = Json::parse(send("POST", c.route, "multipart/form-data; boundary=held-memory", package).body,
                                 nullptr, false);
      });
    }
    for (auto& t : importers) t.join();
    const long peak = peak_mib(pid_) - before;
    std::printf("  %-38s two at once: peak +%ld MiB\n", c.route, peak);
    for (const Json& a : answers) EXPECT_TRUE(c.found(a)) << a.dump().substr(0, 300);
    EXPECT_LT(peak, 16);
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A thread's artifacts and its message page at their bounds: 20 artifacts
// and 14 posts of 7 MB each, behind 110 short posts. Each is read and
// answered a record at a time, so three readers at once hold less than one
// copy of what they answer, where each held the list, its JSON and its text
// before; and a page's `limit` stops at its bound.
TEST_F(HeldMemoryRoad, AThreadsArtifactsAndMessagePagesAreReadARecordAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory would stay resident in the sanitizer's quarantine.
  const char* old = std::getenv("ASAN_OPTIONS");
  env_.set("ASAN_OPTIONS", (old && *old ? std::string(old) + ":" : std::string()) + "quarantine_size_mb=0");
#endif
  migrate();
  start(config());
  const std::string thread = project_and_thread();
  constexpr std::size_t kLarge = 7'000'000;
  for (int i = 0; i < 110; ++i) {
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "short " + std::to_string(i)}, {"skipAgentTrigger", true}});
  }
  for (int i = 0; i < 14; ++i) {
    const auto r = send("POST", "/api/v1/messages/thread/" + thread, "application/json",
                        dump_json(Json{{"content", std::string(kLarge, static_cast<char>('a' + i))}, {"skipAgentTrigger", true}}));
    ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
  }
  for (int i = 0; i < 20; ++i) {
    const auto r = send("POST", "/api/v1/threads/" + thread + "/artifacts", "application/json",
                        dump_json(Json{{"type", "document"}, {"name", "doc " + std::to_string(i)},
                                       {"content", std::string(kLarge, static_cast<char>('a' + i))}}));
    ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
  }

  const struct {
    std::string route;
    const char* key;  // where an object answer holds the list
    std::size_t records;
    std::size_t large;  // of them, the records of 7 MB
  } cases[] = {
      {"/api/v1/threads/" + thread + "/artifacts", "", 20, 20},
      // A limit past the page's bound reads the bound.
      {"/api/v1/messages/thread/" + thread + "?limit=100000", "messages", 100, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    reset_peak(pid_);
    const long before = resident_mib(pid_);
    std::vector<std::string> bodies(3);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < 3; ++i) {
      readers.emplace_back([&, i] { bodies[i] = send("GET", c.route, "application/json", "").body; });
    }
    for (auto& t : readers) t.join();
    ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
    const long peak = peak_mib(pid_) - before;
    const double answer_mib = static_cast<double>(bodies[0].size()) / (1 << 20);
    std::printf("  %-40s answer %.1f MiB, three readers at once: peak +%ld MiB\n", c.key[0] ? "a message page" : "artifacts",
                answer_mib, peak);
    EXPECT_EQ(list_records(bodies[0], c.key), c.records);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(bodies[i] == bodies[0]) << i;
    EXPECT_GT(bodies[0].size(), c.large * kLarge);
    EXPECT_LT(static_cast<double>(peak), answer_mib);
  }
  const auto page = send("GET", "/api/v1/messages/thread/" + thread + "?limit=100000", "application/json", "").body;
  EXPECT_TRUE(page.ends_with(R"(],"total":124,"hasMore":true})")) << page.substr(page.size() - std::min<std::size_t>(page.size(), 100));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A registry on a git hosting service whose files are large: each is read
// up to its bound and left out past it, one at a time, and what is stored
// of the others is cut to the description's bound.
TEST_F(HeldMemoryRoad, AGithubRegistryWithLargeFilesIsReadAFileAtATime) {
  cap_memory(1024);
  http::testing::TestServer hosting;
  const auto large = std::make_shared<const std::string>(15u << 20, 'L');
  const auto long_text = std::make_shared<const std::string>(std::string(40u << 10, 'd'));
  hosting.router().get("/repos/owner/skills-repo/contents/skills", [&](http::RequestContext& ctx) {
    Json list = Json::array();
    for (int i = 0; i < 100; ++i) {
      const std::string name = (i < 3 ? "small-" : "large-") + std::to_string(i) + ".md";
      list.push_back(Json{{"name", name}, {"type", "file"}, {"download_url", hosting.url("/raw/" + name)}});
    }
    ctx.response().set_json(200, list);
  });
  const auto near_bound = std::make_shared<const std::string>((1u << 20) - 1, 'n');
  hosting.router().get("/repos/owner/flood-repo/contents/skills", [&](http::RequestContext& ctx) {
    Json list = Json::array();
    for (int i = 0; i < 40; ++i) {
      const std::string name = "flood-" + std::to_string(i) + ".md";
      list.push_back(Json{{"name", name}, {"type", "file"}, {"download_url", hosting.url("/raw/" + name)}});
    }
    ctx.response().set_json(200, list);
  });
  hosting.router().get("/raw/:name", [&](http::RequestContext& ctx) {
    const std::string name = ctx.request().param("name");
    stream_answer(ctx, name.starts_with("small-") ? long_text : name.starts_with("flood-") ? near_bound : large);
  });
  hosting.start();
  migrate();
  start(config() + "skill:\n  registry_api_base: " + hosting.url("") + "\n");

  const std::string registry = api("POST", "/registries", 201,
                                   Json{{"name", "hosted"}, {"type", "github"},
                                        {"url", "https://github.com/owner/skills-repo"}})["id"];
  const auto synced = send("POST", "/api/v1/registries/" + registry + "/sync", "application/json", "");
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_EQ(synced.status, 200) << synced.body;
  const Json result = Json::parse(synced.body);
  EXPECT_EQ(result["skillsAdded"], 3) << synced.body;
  const Json skipped = result.value("skipped", Json::array());
  ASSERT_EQ(skipped.size(), 97u) << synced.body.substr(0, 300);
  EXPECT_EQ(skipped[0].value("name", ""), "large-3.md");
  EXPECT_NE(skipped[0].value("reason", "").find("larger than"), std::string::npos) << skipped[0];
  const Json skills = api("GET", "/skills?pageSize=100", 200);
  ASSERT_EQ(skills["data"].size(), 3u) << skills;
  for (const auto& s : skills["data"]) EXPECT_EQ(s["description"].get<std::string>().size(), 16u << 10);

  // Files each within their bound that together pass the sync's: the host
  // sent more than a sync takes, its fault.
  const std::string flood = api("POST", "/registries", 201,
                                Json{{"name", "flood"}, {"type", "github"},
                                     {"url", "https://github.com/owner/flood-repo"}})["id"];
  const auto flooded = send("POST", "/api/v1/registries/" + flood + "/sync", "application/json", "");
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  EXPECT_EQ(flooded.status, 502) << flooded.body.substr(0, 300);
  EXPECT_EQ(Json::parse(flooded.body).value("error", ""), "GitHub 同步下载总量超过限制 (最大 32 MB)");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// Twenty knowledge bases that each answer 15 MB: one query of them all
// holds at most its budget, and the bases past it say so.
TEST_F(HeldMemoryRoad, QueryingAllKnowledgeBasesHoldsAtMostItsBudget) {
  cap_memory(768);
  http::testing::TestServer bases;
  std::string answer = R"({"total":1,"results":[{"title":"t","content":")";
  answer.append(15u << 20, 'k');
  answer += R"("}]})";
  const auto body = std::make_shared<const std::string>(std::move(answer));
  bases.router().post("/kb/:n", [&](http::RequestContext& ctx) { stream_answer(ctx, body); });
  bases.start();
  migrate();
  start(config());
  for (int i = 0; i < 20; ++i) {
    api("POST", "/knowledge", 201,
        Json{{"name", "kb" + std::to_string(i)},
             {"type", "api"},
             {"queryEndpoint", bases.url("/kb/" + std::to_string(i))}});
  }
  const auto all = send("POST", "/api/v1/knowledge/query", "application/json", R"({"query":"q"})");
  ASSERT_TRUE(server_alive()) << slurp(root_ / "stderr");
  ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
  const Json results = Json::parse(all.body)["results"];
  ASSERT_EQ(results.size(), 20u);
  EXPECT_EQ(results[0]["total"], 1);
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_NE(results[i].value("error", "").find("回答超过查询全部知识库的总大小限制 (合计最大 16 MB)"), std::string::npos)
        << i << ": " << results[i].value("error", "");
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

}  // namespace
