// How fast GET /api/v1/messages/thread/:id answers a thread whose agent
// replies are large: one short question and three replies, each with about
// 24 MB of text and 24 MB of rendered blocks (code with quotes, "<" and ">",
// tabs and CJK text, so escaping does real work), stored in a migrated
// SQLite file and read through the real router, transport and handler
// (without the middleware chain, which does not touch the body).
//
//   bench_messages [rounds=3] [megabytes per reply=24]
//
// Prints the best of the rounds, in MB/s of the encoded answer, and ratios:
//   - the route over loopback, and beside it the same answer made through
//     a JSON document (the page built as a document, then written), on a
//     route mounted for the comparison, checked to give the same bytes;
//   - the same bytes as a static file through the same server: the
//     transport's own speed, the floor of what the route can reach;
//   - the stages alone: the database read, and the page encoded both ways.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/message_handler.h"
#include "base/executor.h"
#include "base/json.h"
#include "common/migrated_sqlite.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "http/client.h"
#include "http/server.h"
#include "http/static_files.h"
#include "model/content_block.h"
#include "model/enums.h"
#include "model/message.h"
#include "repo/message_repository.h"
#include "service/message/page_json.h"
#include "service/message/service.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_messages: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// Agent-like text: code, prose with markup characters, and CJK lines.
std::string reply_text(std::size_t bytes, int salt) {
  static const char* const kLines[] = {
      "    if (count < limit && name != \"main\") { return values[i] > 0 ? 'a' : 'b'; }\n",
      "Here is the plan: read <config.yaml>, check the \"server.port\" key & restart.\n",
      "\t- 修改了配置文件的读取逻辑，现在会先检查路径是否存在。\n",
      "```go\nfunc main() {\n\tfmt.Println(\"hello, world\")\n}\n```\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = static_cast<std::size_t>(salt); out.size() < bytes; ++i) out += kLines[i % 4];
  out.resize(bytes);
  // A cut in the middle of a CJK character leaves invalid UTF-8 at the end,
  // which the writer must replace: keep it, real output gets cut too.
  return out;
}

// The rendered blocks of a reply: text blocks and tool calls with their
// input and output, about `bytes` in all once written.
std::string reply_blocks(std::size_t bytes, int salt) {
  Json arr = Json::array();
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    model::InvocationContentBlock b;
    b.id = "block-" + std::to_string(i);
    b.invocation_id = "6f1c3e8a-0000-4000-8000-00000000000" + std::to_string(salt);
    b.timestamp = 1765000000000 + i;
    if (i % 2 == 0) {
      b.type = "text";
      b.content = reply_text(64 * 1024, i + salt);
    } else {
      b.type = "tool_use";
      b.tool_name = "Bash";
      b.tool_id = "toolu_" + std::to_string(i);
      b.input = Json::object({{"command", "grep -rn \"<main>\" src/ && make test"}, {"timeout", 120000}});
      b.output = reply_text(32 * 1024, i);
      b.status = "completed";
    }
    total += b.content.size() + b.output.size() + 200;
    arr.push_back(model::to_json(b));
  }
  return dump_json(arr);
}

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// The best of `rounds` runs of `fn`, in seconds.
double best_of(int rounds, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Steady::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string get(const std::string& url, const char* what) {
  http::ClientRequest req;
  req.url = url;
  auto r = http::fetch(req);
  if (!r || r->status != 200) die(std::string(what) + ": " + (r ? std::to_string(r->status) : r.error().message()));
  return std::move(r->body);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t reply_mb = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 24;

  char tmpl[] = "/tmp/orbana-messages-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("cannot create a temp folder");
  const fs::path dir = tmpl;
  auto database = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!database) die("database");

  const db::BaseRepository base{*database, "sqlite"};
  repo::MessageRepository repo(base);
  const Uuid thread_id = Uuid::random();
  {
    const auto t0 = Steady::now();
    model::Message question;
    question.thread_id = thread_id;
    question.role = model::MessageRole::User;
    question.agent_id = "anonymous";
    question.content = "Please refactor the config loader.";
    question.message_type = model::message_type::kText;
    check(repo.create(background(), question), "seed question");
    for (int i = 0; i < 3; ++i) {
      model::Message reply;
      reply.thread_id = thread_id;
      reply.role = model::MessageRole::Agent;
      reply.agent_id = "developer";
      reply.content = reply_text(reply_mb << 20, i);
      reply.content_blocks = reply_blocks(reply_mb << 20, i);
      reply.metadata = R"({"durationMs":123456,"model":"bench"})";
      reply.message_type = model::message_type::kText;
      check(repo.create(background(), reply), "seed reply");
    }
    std::printf("seeded 1 question and 3 replies of %zu MB text + %zu MB blocks in %.1f s\n", reply_mb, reply_mb,
                seconds_since(t0));
  }

  message::Service service(repo, nullptr);
  api::MessageHandler handler(service);

  // The page's encoding alone, both ways: as a JSON document written out
  // (build, then write), and as text written directly.
  std::vector<model::Message> page;
  Json doc;
  std::string encoded;
  const double t_read = best_of(rounds, [&] {
    auto p = service.get_by_thread_id(background(), thread_id, 10);
    check(p, "read");
    page = std::move(*p);
  });
  // Both encodings in turn within each round, so a busy moment of the
  // machine weighs on both alike.
  double t_build = 1e300, t_write = 1e300, t_direct = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Steady::now();
    doc = to_json_array(page);
    t_build = std::min(t_build, seconds_since(t0));
    t0 = Steady::now();
    encoded = dump_json(doc);
    t_write = std::min(t_write, seconds_since(t0));

    std::string direct;
    t0 = Steady::now();
    message::append_messages_json(direct, page);
    t_direct = std::min(t_direct, seconds_since(t0));
    if (direct != encoded) die("the direct text differs from the written document");
  }
  const double t_document = t_build + t_write;
  // The answer as the route wrote it when it went through a document.
  const std::string expected = dump_json(Json{{"messages", std::move(doc)}, {"total", 4}, {"hasMore", false}});
  const std::size_t answer = expected.size();
  page.clear();
  encoded.clear();

  // The transport's own speed on as many bytes, from the web root.
  const fs::path web = dir / "web";
  fs::create_directories(web);
  std::ofstream(web / "same-size.json", std::ios::binary) << expected;

  http::Router router;
  auto api = router.group("/api/v1");
  handler.register_routes(api);
  // The same answer made the way the route made it before: the page as a
  // JSON document, written out.
  api.get("/bench/document/:threadId", [&](http::RequestContext& c) {
    auto p = service.get_by_thread_id(background(), thread_id, 10);
    auto total = service.get_message_count(background(), thread_id);
    check(p, "read");
    check(total, "count");
    Json out = Json::object();
    out["messages"] = to_json_array(*p);
    out["total"] = *total;
    out["hasMore"] = static_cast<std::int64_t>(p->size()) < *total;
    c.response().set_json(200, out);
  });
  router.no_route([&web](http::RequestContext& c) {
    http::serve_file(c.request(), c.response(), web / "same-size.json");
  });
  check(router.status(), "routes");
  TaskPool workers(8, "http");
  http::Server server(router,
                      {.dispatch = [&workers](std::function<void()> fn) { return workers.submit(std::move(fn)); }});
  check(server.listen("127.0.0.1", 0), "listen");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  std::string route_body;
  const double t_route =
      best_of(rounds, [&] { route_body = get(origin + "/api/v1/messages/thread/" + thread_id.to_string(), "route"); });
  if (route_body != expected) die("the route's answer differs from the document's");
  const double t_before = best_of(
      rounds, [&] { route_body = get(origin + "/api/v1/bench/document/" + thread_id.to_string(), "document"); });
  if (route_body != expected) die("the document route's answer differs");
  route_body.clear();
  const double t_file = best_of(rounds, [&] { get(origin + "/same-size.json", "file"); });

  std::printf("answer %.1f MB; best of %d rounds; %u cores\n", mb(answer), rounds,
              std::thread::hardware_concurrency());
  const auto line = [](const char* name, double secs, std::size_t bytes) {
    std::printf("%-40s %8.3f s %9.1f MB/s\n", name, secs, mb(bytes) / secs);
  };
  line("GET /messages/thread/:id", t_route, answer);
  line("GET the same through a JSON document", t_before, answer);
  line("GET the same bytes as a file", t_file, answer);
  line("read the page from the database", t_read, answer);
  line("encode: JSON document, built", t_build, answer);
  line("encode: JSON document, written", t_write, answer);
  line("encode: text written directly", t_direct, answer);
  std::printf("route / the same bytes as a file:            %.2f\n", t_route / t_file);
  std::printf("encoding as a document / encoding directly:  %.2f\n", t_document / t_direct);
  std::printf("route through a document / route:            %.2f\n", t_before / t_route);

  server.shutdown(std::chrono::seconds(5));
  workers.shutdown();
  fs::remove_all(dir);
  return 0;
}
