// Peak memory of the real server (a fresh migrated SQLite file in a temp
// folder) while it works on large payloads:
//  - settings: 4 uploads at once of a settings package of 150 MB in two
//    files (a ratio of about 60 to its archive);
//  - multipart: 2 uploads at once of a 200 MB form to the team package
//    import, refused once the form is read (the file is no zip): the
//    multipart upload's peak against its body size;
//  - package file: 20 clients that ask for one of that package's two 75 MB
//    files and stop reading;
//  - exports: 12 clients that ask for an asset package of a skill holding
//    64 MB of random bytes and stop reading;
//  - knowledge: one query of 20 knowledge bases answering 15 MB each;
//  - manifest: 3 previews at once and one batch preview naming 5 times a
//    market package whose manifest.json is 300 MB (2 MB in git);
//  - sync: one sync of a market package of 160 MB of random bytes;
//  - batch: 8 batch generations at once, each naming 200,000 role ids.
//
//   bench_held_memory [rounds=1]
//
// Before each measure the server's peak resident set is reset (clear_refs
// 5), so VmHWM afterwards is the peak of that load alone. Printed per load:
// the payload in flight (what the clients sent or asked for, or what the
// bases answered), the peak above the resident set before the load, and
// their ratio: the copies of the payload the server held at its peak. The
// baseline of the same run is the idle server: its resident set after
// start-up, printed first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "common/server_process.h"
#include "base/json.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "service/market/test_git.h"
#include "service/packagefs/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using namespace std::chrono_literals;

class Server : public bench::ServerProcess {
 public:
  explicit Server(const fs::path& dir) : ServerProcess(dir, SERVER_BIN, {MIGRATE_BIN, ORBANA_SOURCE_DIR}) {}

  http::ClientResponse call(const std::string& method, const std::string& path, const std::string& type,
                            std::string body) const {
    http::ClientRequest req;
    req.method = method;
    req.url = base_url() + path;
    req.headers.add("Content-Type", type);
    req.body = std::move(body);
    req.timeout = 300s;
    auto r = http::fetch(req);
    if (!r) std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().message().c_str());
    return r ? std::move(*r) : http::ClientResponse{};
  }

  // `n` clients send `request`, read the first bytes of the answer and then
  // nothing more; their sockets.
  std::vector<int> stalled(int n, const std::string& request) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::write(fd, request.data(), request.size());
      }
      fds.push_back(fd);
    }
    ok_ = 0;
    for (int fd : fds) {
      char head[512];
      const ssize_t n = ::read(fd, head, sizeof head);
      ok_ += n > 12 && std::string_view(head, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
    return fds;
  }

  int ok_ = 0;  // answers of the last stalled() that began 200
};

// `count` files name-<i>, each holding `content`.
std::string zip_of(const std::string& name, std::string_view content, int count) {
  packagefs::ZipWriter w;
  for (int i = 0; i < count; ++i) w.add_file(name + "-" + std::to_string(i), content);
  return std::move(w).finish().value();
}

// `size` bytes, random in one 4 KiB block of `dense_every` and zero in the rest.
std::string sparse_bytes(std::size_t size, std::size_t dense_every) {
  std::string out(size, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t at = 0; at < size; at += 4096 * dense_every) {
    for (std::size_t i = at; i < std::min(size, at + 4096); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
  }
  return out;
}

void report(const char* load, const Server& s, long before, double payload_mib) {
  const long peak = s.peak_mib() - before;
  std::printf("  %-40s payload %7.0f MiB  peak +%6ld MiB  copies held %.2f\n", load, payload_mib, peak,
              peak / payload_mib);
}

// Runs `n` calls at once; their statuses, in order, on one line after `what`.
void at_once(int n, const char* what, const std::function<int()>& call) {
  std::vector<std::thread> threads;
  std::vector<int> statuses(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = call(); });
  for (auto& t : threads) t.join();
  std::printf("  %s answers:", what);
  for (int st : statuses) std::printf(" %d", st);
  std::printf("\n");
}

// A market (a repository cloned by path) offering two packages served by
// `git daemon`: one whose manifest is 300 MB, one of 160 MB of files.
void market_loads(Server& s, const fs::path& dir) {
  market::testing::GitDaemon daemon(dir / "served");
  if (!daemon.ready()) return;
  {
    const fs::path huge = dir / "served" / "huge-repo" / "team";
    fs::create_directories(huge);
    std::ofstream manifest(huge / "manifest.json", std::ios::binary);
    manifest << R"({"workflow":{"name":"huge"},"pad":")";
    const std::string piece(1u << 20, 'a');
    for (int i = 0; i < 300; ++i) manifest << piece;
    manifest << "\"}";
  }
  const fs::path big = dir / "served" / "big-repo" / "team";
  fs::create_directories(big / "assets" / "skills" / "big-skill");
  std::ofstream(big / "manifest.json")
      << R"({"workflow":{"name":"big team"},"roles":[],"assets":{"skills":[{"name":"big-skill","isPublic":true,"sourceType":"local"}]}})";
  std::ofstream(big / "assets" / "skills" / "big-skill" / "SKILL.md") << "# big-skill\n";
  for (int i = 0; i < 2; ++i) {
    std::ofstream(big / "assets" / "skills" / "big-skill" / ("big-" + std::to_string(i) + ".bin"), std::ios::binary)
        << sparse_bytes(80u << 20, 1);
  }
  using market::testing::plugin;
  for (const auto& [repo, files] :
       std::vector<std::pair<fs::path, market::testing::Files>>{
           {dir / "served" / "huge-repo", {}},
           {dir / "served" / "big-repo", {}},
           {dir / "market",
            {{"marketplace.json",
              market::testing::marketplace_text({plugin("huge", "1.0.0", daemon.url("huge-repo"), "team"),
                                                 plugin("big", "1.0.0", daemon.url("big-repo"), "team")})}}}}) {
    if (auto e = market::testing::write_repo(repo, repo.filename() == "market" ? "main" : "master", files);
        !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      return;
    }
  }
  const auto added = s.call("POST", "/api/v1/markets", "application/json",
                            dump_json(Json{{"name", "bench"}, {"url", (dir / "market").string()}}));
  const std::string market_id = Json::parse(added.body).value("id", "");
  const std::string one = dump_json(Json{{"packageName", "huge"}, {"marketId", market_id}});

  long before = s.rss_mib();
  s.reset_peak();
  at_once(3, "manifest previews", [&] { return s.call("POST", "/api/v1/team-package-sync/preview", "application/json", one).status; });
  report("3 previews of a 300 MB manifest at once", s, before, 3 * 300.0);

  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(Json{{"name", "huge"}, {"marketId", market_id}});
  before = s.rss_mib();
  s.reset_peak();
  s.call("POST", "/api/v1/team-package-sync/preview-batch", "application/json", dump_json(Json{{"packages", five}}));
  report("a batch naming a 300 MB manifest 5 times", s, before, 5 * 300.0);

  before = s.rss_mib();
  s.reset_peak();
  at_once(1, "sync", [&] {
    return s.call("POST", "/api/v1/team-package-sync/sync", "application/json",
                  dump_json(Json{{"packageName", "big"}, {"marketId", market_id}}))
        .status;
  });
  report("one sync of a 160 MB package", s, before, 160.0);
}

// Batch generations naming 200,000 ids each (a 7.8 MB body).
void batch_load(Server& s) {
  Json ids = Json::array();
  for (int i = 0; i < 200000; ++i) ids.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
  const std::string body = dump_json(Json{{"agentIds", ids}});
  const long before = s.rss_mib();
  s.reset_peak();
  at_once(8, "batch generations", [&] {
    return s.call("POST", "/api/v1/agents/batch-generate-config", "application/json", body).status;
  });
  report("8 batch generations of 200,000 ids", s, before, 8 * body.size() / 1048576.0);
}

void round(const fs::path& dir) {
  Server s(dir);
  if (s.port() == 0) {
    std::fprintf(stderr, "the server did not start:\n%s\n", s.output().c_str());
    return;
  }
  std::printf("  %-40s resident %ld MiB\n", "idle server (baseline)", s.rss_mib());

  // Settings uploads.
  const std::string package = zip_of("large.bin", sparse_bytes(75u << 20, 64), 2);
  std::string id;
  long before = s.rss_mib();
  s.reset_peak();
  std::vector<std::thread> uploads;
  int statuses[4] = {};
  for (int i = 0; i < 4; ++i) {
    uploads.emplace_back([&, i] {
      const std::string b = "bench-boundary";
      const auto r = s.call("POST", "/api/v1/settings", "multipart/form-data; boundary=" + b,
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nlarge" +
                                std::to_string(i) + "\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\n" +
                                package + "\r\n--" + b + "--\r\n");
      if (r.status == 201) id = Json::parse(r.body)["id"];
      statuses[i] = r.status;
    });
  }
  for (auto& t : uploads) t.join();
  std::printf("  settings answers:");
  for (int st : statuses) std::printf(" %d", st);
  std::printf("\n");
  report("4 settings uploads of 150 MB at once", s, before, 4 * 150.0);

  // Multipart uploads the handler refuses once it has read the form (the
  // file is no zip): what the transport and the form cost, per body byte.
  const std::string boundary = "bench-boundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team.txt\"\r\n\r\n" +
                           std::string(200'000'000, 'u') + "\r\n--" + boundary + "--\r\n";
  before = s.rss_mib();
  s.reset_peak();
  std::vector<std::thread> forms;
  int form_statuses[2] = {};
  for (int i = 0; i < 2; ++i) {
    forms.emplace_back([&, i] {
      form_statuses[i] =
          s.call("POST", "/api/v1/team-packages/import", "multipart/form-data; boundary=" + boundary, form).status;
    });
  }
  for (auto& t : forms) t.join();
  std::printf("  multipart answers: %d %d\n", form_statuses[0], form_statuses[1]);
  report("2 multipart uploads of 200 MB at once", s, before, 2.0 * static_cast<double>(form.size()) / (1 << 20));

  // Stalled readers of the package's file.
  before = s.rss_mib();
  s.reset_peak();
  auto readers = s.stalled(20, "GET /api/v1/settings/" + id + "/file?path=large.bin-0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(1s);
  report("20 stalled readers of a 75 MB file", s, before, 20 * 75.0);
  std::printf("  readers answered 200: %d of 20\n", s.ok_);
  for (int fd : readers) ::close(fd);

  // Unread exports.
  const auto skill = s.call("POST", "/api/v1/skills", "application/json",
                            R"({"name":"big-skill","sourceType":"local","supportedAgents":["claude-code"]})");
  const std::string skill_id = Json::parse(skill.body).value("id", "");
  const fs::path folder = s.data() / "agent-assets" / "skills" / "big-skill";
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "# big-skill\n";
  std::ofstream(folder / "big.bin", std::ios::binary) << sparse_bytes(64u << 20, 1);
  const std::string body = R"({"skillIds":[")" + skill_id + R"("]})";
  before = s.rss_mib();
  s.reset_peak();
  auto exports = s.stalled(12, "POST /api/v1/asset-packages/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  report("12 unread exports of a 64 MB skill", s, before, 12 * 64.0);
  std::printf("  exports answered 200: %d of 12\n", s.ok_);
  for (int fd : exports) ::close(fd);

  // Knowledge bases answering 15 MB each.
  std::string answer = R"({"total":1,"results":[{"title":"t","content":")";
  answer.append(15u << 20, 'k');
  answer += R"("}]})";
  const auto shared = std::make_shared<const std::string>(std::move(answer));
  http::Router router;
  router.post("/kb/:n", [shared](http::RequestContext& ctx) {
    ctx.response().headers.set("Content-Type", "application/json");
    ctx.response().stream = [shared](http::Response& head, http::BodyWriter& out) {
      head.headers.set("Content-Length", std::to_string(shared->size()));
      for (std::size_t at = 0; at < shared->size(); at += 1u << 20) {
        if (!out.write(std::string_view(*shared).substr(at, 1u << 20))) return;
      }
    };
  });
  TaskPool pool(24, "bases");
  http::Server bases(router, {.dispatch = [&pool](std::function<void()> fn) { return pool.submit(std::move(fn)); }});
  if (!bases.listen("127.0.0.1", 0)) return;
  for (int i = 0; i < 20; ++i) {
    s.call("POST", "/api/v1/knowledge", "application/json",
           dump_json(Json{{"name", "kb" + std::to_string(i)},
                          {"type", "api"},
                          {"queryEndpoint", "http://127.0.0.1:" + std::to_string(bases.port()) + "/kb/" +
                                                std::to_string(i)}}));
  }
  before = s.rss_mib();
  s.reset_peak();
  s.call("POST", "/api/v1/knowledge/query", "application/json", R"({"query":"q"})");
  report("one query of 20 bases answering 15 MB", s, before, 20 * 15.0);
  bases.shutdown(0ms);

  market_loads(s, dir);
  batch_load(s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const fs::path dir = fs::temp_directory_path() / ("bench-held-memory-" + std::to_string(::getpid()));
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    round(dir / std::to_string(r));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
