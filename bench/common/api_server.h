#pragma once
// The built server (bench::ServerProcess) with its API as the web client
// calls it, and the set-up the agent benches share: every role on a fake
// CLI, and a project to work in. Header-only: bench folders include it by
// path and link orbana_http and orbana_base.
//
//   bench::ApiServer s(dir, SERVER_BIN, {MIGRATE_BIN, ORBANA_SOURCE_DIR});
//   const std::string project = s.fake_team_project(FAKE_CLAUDE_BIN, dir / "project");
//   auto [status, body] = s.call("POST", "/messages/thread/" + t, Json{{"content", "hi"}});

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "common/server_process.h"
#include "http/client.h"

namespace orbana::bench {

class ApiServer : public ServerProcess {
 public:
  using ServerProcess::ServerProcess;

  // The answer's status (0 when none came) and its body as JSON when it
  // is one (the error's text when none came).
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) const {
    http::ClientRequest req;
    req.method = method;
    req.url = base_url() + "/api/v1" + path;
    req.headers.add("Content-Type", "application/json");
    if (!body.is_null()) req.body = dump_json(body);
    req.timeout = std::chrono::seconds(120);
    auto r = http::fetch(req);
    if (!r) return {0, Json(r.error().message())};
    return {r->status, r->body.empty() ? Json() : Json::parse(r->body, nullptr, false)};
  }

  // The body of a 2xx answer; anything else is printed and gives null.
  Json api(const std::string& method, const std::string& path, const Json& body = Json()) const {
    auto [status, out] = call(method, path, body);
    if (status / 100 == 2) return out;
    std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), status, dump_json(out).c_str());
    return Json();
  }

  // Puts every role on a default Claude-type base agent running `cli`,
  // and creates a project in `folder`: its id.
  std::string fake_team_project(const std::string& cli, const std::filesystem::path& folder) const {
    const std::string base =
        api("POST", "/base-agents", Json{{"name", "fake"}, {"type", "claude_code"}, {"cliPath", cli}}).value("id", "");
    api("PUT", "/base-agents/" + base + "/default");
    Json roles = Json::array();
    for (const auto& role : api("GET", "/agents")) roles.push_back(role["id"]);
    api("POST", "/agents/batch-update-base-agent", Json{{"agentIds", roles}, {"baseAgentId", base}});
    std::filesystem::create_directories(folder);
    return api("POST", "/projects", Json{{"name", "bench"}, {"localPath", folder.string()}}).value("id", "");
  }
};

// Waits up to `limit` for `done`, looking every 50 ms.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace orbana::bench
