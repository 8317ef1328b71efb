// A thread whose runs left replies of several megabytes, through the built
// server on a migrated SQLite file with the fake Claude CLI: what reading
// its runs (the list, a page of it, a browser's restore on connect) and
// posting to it add to the server's peak memory. A read holds about what
// it answers, and a post costs what a post to a fresh thread costs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "base/uuid.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;
using orbana::ws::testing::WsTestClient;

// A figure of the server's memory in MiB from /proc ("VmRSS:" now,
// "VmHWM:" its peak since the last lower_peak).
long proc_mib(pid_t pid, std::string_view key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
  }
  return -1;
}
// Lowers the peak to what is resident now.
void lower_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The large runs: each with a prompt and a reply of kRunTextBytes.
constexpr int kLargeRuns = 6;
constexpr std::size_t kRunTextBytes = 3u << 20;
// The large runs' texts in all, in MiB.
constexpr long kThreadTextMib = static_cast<long>(kLargeRuns * 2 * kRunTextBytes >> 20);

class ThreadReads : public AgentServer {
 protected:
  void serve() {
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory would stay resident in the sanitizer's quarantine.
    const char* old = std::getenv("ASAN_OPTIONS");
    env_.set("ASAN_OPTIONS", (old && *old ? std::string(old) + ":" : std::string()) + "quarantine_size_mb=0");
#endif
    claude_replies_in_two_deltas("Fine, ", "thanks.", 1, 1);
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  }

  Json runs(const std::string& thread, const std::string& query = "") {
    return api("GET", "/threads/" + thread + "/invocations" + query, 200);
  }
  // The thread's replies: what a post's run leaves besides its run, read
  // without reading any run's texts.
  std::size_t replies(const std::string& thread) {
    std::size_t n = 0;
    const Json page = api("GET", "/messages/thread/" + thread + "?limit=100", 200);
    for (const auto& m : page["messages"]) {
      n += m.value("role", "") == "agent";
    }
    return n;
  }
  bool completed(const std::string& thread, std::size_t count) {
    const Json r = runs(thread);
    if (r.size() != count) return false;
    for (const auto& run : r) {
      if (run.value("status", "") != "completed") return false;
    }
    return true;
  }

  // A thread in the demo project whose first run, answering "hello", has
  // completed; its id.
  std::string thread_with_one_run(const std::string& name) {
    const std::string project = api("GET", "/threads/" + first_thread_, 200).value("projectId", "");
    const std::string thread = api("POST", "/threads/project/" + project, 201, Json{{"name", name}}).value("id", "");
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "hello"}});
    EXPECT_TRUE(within(60s, [&] { return completed(thread, 1); })) << runs(thread);
    return thread;
  }

  // Copies of the thread's one run, as recently completed, each with a
  // prompt and a reply of kRunTextBytes.
  void add_large_runs(const std::string& thread) {
    const std::string first = runs(thread)[0].value("id", "");
    Sqlite store(data() / "sqlite" / "orbana.db");
    for (int i = 0; i < kLargeRuns; ++i) {
      const std::string text = "hex(zeroblob(" + std::to_string(kRunTextBytes / 2) + "))";
      store.exec("INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, input, "
                 "full_prompt, output, started_at, completed_at, created_at, session_id) SELECT '" +
                 orbana::Uuid::random().to_string() +
                 "', thread_id, agent_config_id, role, agent_name, status, 'large " + std::to_string(i) + "', " +
                 text + ", " + text +
                 ", started_at, completed_at, created_at, session_id FROM agent_invocations WHERE id = '" + first +
                 "'");
    }
  }

  std::string first_thread_;
};

// Four reads of the list and four browsers connecting at once, to a thread
// of six runs with 36 MiB of texts: the list carries each text cut, the
// restore each run's id, name and status, and the server's peak grows by
// about what they answer. A page holds its limit's runs, the next page
// the rest, and a run's own read its texts whole.
TEST_F(ThreadReads, ReadsOfALargeThreadHoldWhatTheyAnswer) {
  ASSERT_NO_FATAL_FAILURE(serve());
  first_thread_ = project_and_thread();
  const std::string thread = thread_with_one_run("large");
  ASSERT_FALSE(HasFailure());
  add_large_runs(thread);

  lower_peak(pid_);
  const long before = proc_mib(pid_, "VmRSS:");
  std::vector<std::string> listed(4);
  std::vector<std::size_t> restored(4);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      auto r = call("GET", "/api/v1/threads/" + thread + "/invocations");
      EXPECT_EQ(r.status, 200);
      listed[i] = std::move(r.body);
    });
    readers.emplace_back([&, i] {
      WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u" + std::to_string(i));
      ASSERT_EQ(browser.status(), 101);
      // A ceiling for a hang only: the restore is sent as the browser connects.
      for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        auto text = browser.next_within(1s);
        if (!text) {
          if (browser.ended()) return;
          continue;
        }
        const Json e = Json::parse(*text, nullptr, false);
        if (e.value("type", "") != "invocation_recovery") continue;
        restored[i] = e["payload"]["recentlyCompleted"].size();
        return;
      }
    });
  }
  for (auto& t : readers) t.join();
  const long peak = proc_mib(pid_, "VmHWM:") - before;
  std::size_t answered = 0;
  for (const auto& body : listed) answered += body.size();
  std::printf("  4 lists (%zu KiB answered) and 4 restores: peak +%ld MiB\n", answered >> 10, peak);
  // The store hands a list each run's texts cut (SQLite reads one row's
  // values whole to cut them, MySQL cuts them itself), and the restore
  // reads none: each read holds far less than the thread's texts, where a
  // read of whole rows holds them at least twice.
  EXPECT_LT(peak, 4 * kThreadTextMib);

  for (int i = 0; i < 4; ++i) {
    const Json list = Json::parse(listed[i], nullptr, false);
    ASSERT_TRUE(list.is_array()) << listed[i].substr(0, 200);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kLargeRuns + 1));
    for (const auto& run : list) {
      EXPECT_LE(run.value("output", "").size(), 64u << 10);
      EXPECT_LE(run.value("fullPrompt", "").size(), 64u << 10);
    }
    EXPECT_EQ(restored[i], static_cast<std::size_t>(kLargeRuns + 1)) << "browser " << i;
  }

  // Pages of four: the newest four, then the rest, newest first as the
  // whole list.
  const Json whole = runs(thread);
  const Json page1 = runs(thread, "?limit=4");
  ASSERT_EQ(page1.size(), 4u);
  const Json page2 = runs(thread, "?limit=4&before=" + page1.back().value("id", ""));
  ASSERT_EQ(page2.size(), static_cast<std::size_t>(kLargeRuns + 1 - 4));
  std::vector<std::string> whole_ids, paged_ids;
  for (const auto& r : whole) whole_ids.push_back(r.value("id", ""));
  for (const auto* page : {&page1, &page2}) {
    for (const auto& r : *page) paged_ids.push_back(r.value("id", ""));
  }
  EXPECT_EQ(paged_ids, whole_ids);
  EXPECT_EQ(api("GET", "/threads/" + thread + "/invocations?before=nope", 400).value("error", ""), "invalid before");

  // The run's own read is the one road to its whole texts.
  const std::string large = page1[0].value("id", "");
  const Json one = api("GET", "/invocations/" + large, 200);
  EXPECT_EQ(one.value("output", "").size(), kRunTextBytes);
  EXPECT_EQ(one.value("fullPrompt", "").size(), kRunTextBytes);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A post to a thread of six recent runs with 36 MiB of texts adds to the
// server's peak what a post to a thread of one small run adds: the turn
// reads who ran last and the session it left, never the runs' texts.
TEST_F(ThreadReads, APostAfterLargeRepliesCostsWhatAPostToAFreshThreadCosts) {
  ASSERT_NO_FATAL_FAILURE(serve());
  first_thread_ = project_and_thread();
  const std::string fresh = thread_with_one_run("fresh");
  const std::string large = thread_with_one_run("large");
  ASSERT_FALSE(HasFailure());
  add_large_runs(large);

  const auto post_peak = [&](const std::string& thread) {
    lower_peak(pid_);
    const long before = proc_mib(pid_, "VmRSS:");
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "and now?"}});
    EXPECT_TRUE(within(60s, [&] { return replies(thread) == 2; }));
    return proc_mib(pid_, "VmHWM:") - before;
  };
  const long to_fresh = post_peak(fresh);
  const long to_large = post_peak(large);
  EXPECT_TRUE(completed(fresh, 2)) << runs(fresh);
  EXPECT_TRUE(completed(large, kLargeRuns + 2)) << runs(large);
  std::printf("  a post's peak: +%ld MiB to a fresh thread, +%ld MiB after large replies\n", to_fresh, to_large);
  // Reading the runs whole would hold their 36 MiB at least once.
  EXPECT_LT(to_large, to_fresh + 12);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

}  // namespace
