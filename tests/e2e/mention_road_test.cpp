// Posts to a server whose roles declare many mention patterns, through the
// built server on a migrated SQLite file with the fake Claude CLI held at
// its exit by a gate file (so every post after the first waits for the
// thread's turn): the patterns are compiled when the roles change, so every
// post is answered as a post to a server of few roles is, and the posts
// together add little to what the server holds.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

// A figure of the server's memory in MiB from /proc ("VmRSS:" now,
// "VmHWM:" its peak since the last reset_peak).
long proc_mib(pid_t pid, std::string_view key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
  }
  return -1;
}
// Lowers the peak to what is resident now.
void lower_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

constexpr int kRoles = 100;
constexpr int kPatternsPerRole = 200;
// What the posts below may add to the server's resident peak: each post
// holds its own text and the few ids it names, never a matcher of its own
// over every pattern (tens of MiB at these counts).
constexpr long kPostsPeakMib = 48;

// 120 bytes, near a pattern's own bound.
std::string pattern(int role, int i) {
  std::string p = "@role" + std::to_string(role) + "-" + std::to_string(i) + "-";
  return p + std::string(120 - p.size(), 'm');
}

class MentionRoad : public AgentServer {
 protected:
  void start_gated() {
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory would stay resident in the sanitizer's quarantine.
    const char* old = std::getenv("ASAN_OPTIONS");
    env_.set("ASAN_OPTIONS", (old && *old ? std::string(old) + ":" : std::string()) + "quarantine_size_mb=0");
#endif
    claude_replies_in_two_deltas("No", "ted.", 1, 1);
    env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  }

  // One request with a time-out fit for a sanitizer build, where each
  // change of roles rebuilds the matcher over every pattern.
  orbana::http::ClientResponse send(const std::string& method, const std::string& path, const Json& body) {
    orbana::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
    req.headers.add("Content-Type", "application/json");
    req.body = body.is_null() ? std::string() : orbana::dump_json(body);
    req.timeout = 120s;
    auto r = orbana::http::fetch(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? std::move(*r) : orbana::http::ClientResponse{.status = -1, .headers = {}, .body = {}};
  }

  // Roles r in [from, to) with their patterns, two writers at once; gives
  // their ids, or the first refusal's answer in `refused`.
  std::vector<std::string> add_roles(int from, int to, std::string* refused = nullptr) {
    std::vector<std::string> ids(static_cast<std::size_t>(to - from));
    std::vector<std::thread> writers;
    std::mutex mu;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int r = from + w; r < to; r += 2) {
          Json patterns = Json::array();
          for (int i = 0; i < kPatternsPerRole; ++i) patterns.push_back(pattern(r, i));
          const auto made = send("POST", "/agents",
                                 Json{{"name", "Role " + std::to_string(r)}, {"role", "developer"},
                                      {"systemPrompt", "You are role " + std::to_string(r)},
                                      {"baseAgentId", base_agent_id_}, {"mentionPatterns", patterns}});
          if (made.status == 400 && refused != nullptr) {
            std::lock_guard lock(mu);
            if (refused->empty()) *refused = Json::parse(made.body, nullptr, false).value("error", "");
            return;
          }
          ASSERT_EQ(made.status, 201) << made.body.substr(0, 300);
          ids[static_cast<std::size_t>(r - from)] = Json::parse(made.body).value("id", "");
        }
      });
    }
    for (auto& t : writers) t.join();
    return ids;
  }
};

// 100 roles of 200 patterns each (20,000 in all): a plain post, a post
// that names a role, one that names a removed role, and ten posts at once
// are each answered 201 within the post's own deadline, and all of them
// together raise the server's peak by less than kPostsPeakMib. Roles past
// the bound of all patterns are refused.
TEST_F(MentionRoad, PostsAmongManyPatternsAreAnsweredAsAmongFew) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const auto ids = add_roles(0, kRoles);
  const std::string thread = project_and_thread();
  // Removed roles keep their patterns: a line addressed to one is told so.
  ASSERT_EQ(send("DELETE", "/agents/" + ids[kRoles - 1], Json()).status, 204);

  lower_peak(pid_);
  const long before = proc_mib(pid_, "VmRSS:");
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "hello"}});
  api("POST", "/messages/thread/" + thread, 201,
      Json{{"content", "  " + pattern(42, 199) + " please look at the login\nthanks"}});
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", pattern(kRoles - 1, 3) + " are you there?"}});
  std::string reply = "```\n" + pattern(1, 1) + "\n```\n";
  while (reply.size() < (20 << 10)) reply += "@" + std::string(100, 'x') + " a line that names nobody\n";
  reply += pattern(7, 100) + " go";
  const auto answers = post_at_once(thread, 10, reply);
  const long peak = proc_mib(pid_, "VmHWM:") - before;
  std::printf("  13 posts among %d patterns: peak +%ld MiB\n", kRoles * kPatternsPerRole, peak);
  for (const auto& a : answers) EXPECT_EQ(a.status, 201) << a.body.substr(0, 300);
  EXPECT_LT(peak, kPostsPeakMib);

  // Every post is kept, and the one that named the removed role was told
  // the role is gone.
  const Json page = api("GET", "/messages/thread/" + thread + "?limit=100", 200);
  int person = 0;
  bool told_gone = false;
  for (const auto& m : page["messages"]) {
    if (m.value("role", "") == "user") ++person;
    told_gone = told_gone || m.value("content", "").find("Role 99 已被删除") != std::string::npos;
  }
  EXPECT_EQ(person, 13) << page.dump().substr(0, 800);
  EXPECT_TRUE(told_gone) << page.dump().substr(0, 800);

  // Roles past the bound of all roles' patterns are refused on their route,
  // with the bound's text.
  std::string refused;
  add_roles(kRoles, kRoles + 70, &refused);
  EXPECT_EQ(refused, "too many mention patterns: at most 32768 in all roles");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

}  // namespace
