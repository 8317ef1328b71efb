#pragma once
// The fixture of the adapters' end-to-end tests: the real engine with one
// real adapter plug-in registered, a base agent of its type that runs the
// plug-in's fake CLI as a child process, and a default developer role on
// it. A test names its plug-in by overriding plugin().

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "model/content_block.h"

#include "service/agent/plugins/common/test_fake_cli.h"
#include "service/agent/test_engine.h"

namespace orbana::agent::testing {

struct PluginUnderTest {
  PluginMeta meta;
  std::string base_agent_name;
  const char* fake_cli = "";  // the fake's program name
  std::string model;
  std::string role_name;
};

class AdapterThroughEngine : public EngineTest {
 protected:
  virtual PluginUnderTest plugin() const = 0;

  LoggedInHome cli_home_;

  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const PluginUnderTest p = plugin();
    registry_.register_plugin(p.meta);
    ASSERT_NO_FATAL_FAILURE(use_base_agent(p.base_agent_name, p.meta.type, /*is_default=*/false,
                                           testing::fake_cli(p.fake_cli), p.model));
    config_ = make_config(p.role_name, "developer", /*is_default=*/true);
  }

  // A person's message to the thread, run to its end; `id` is its run.
  void run_user_message(const std::string& text, Uuid& id) {
    ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, text));
    ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_message").empty(); }, 20s));
    auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
    ASSERT_TRUE(invs);
    ASSERT_EQ(invs->size(), 1u);
    id = invs->front().id;
    ASSERT_TRUE(finished(id));
  }

  // The run's events came in this order, the last of them among them.
  void expect_trail_order(const Uuid& id, std::initializer_list<std::string> events) {
    const std::vector<std::string> trail = events_.trail(id);
    std::ptrdiff_t previous = -1;
    for (const std::string& e : events) {
      const std::ptrdiff_t at = std::find(trail.begin(), trail.end(), e) - trail.begin();
      EXPECT_LT(previous, at) << e << " came too early";
      EXPECT_LT(at, static_cast<std::ptrdiff_t>(trail.size())) << e << " never came";
      previous = at;
    }
  }

  // Every text of run `id` a person can be shown: its stored output, the
  // thread's stored replies, the run's stored blocks and every event sent
  // (as the WebSocket frames carry them), one apart from the next.
  std::vector<std::string> every_road(const Uuid& id) {
    std::vector<std::string> out;
    out.push_back(stored(id).output);
    for (const auto& m : agent_messages()) out.push_back(m.content);
    auto blocks = blocks_->find_by_invocation(ctx(), id);
    EXPECT_TRUE(blocks);
    if (blocks) {
      for (const auto& b : *blocks) out.push_back(dump_json(model::to_json(b)));
    }
    for (const auto& e : events_.events()) out.push_back(dump_json(e.payload));
    return out;
  }

  // No road of run `id` shows `secret` whole, nor, cut in two at its
  // middle, either half (a half of eight bytes or more).
  void expect_nowhere(const Uuid& id, const std::string& secret, std::string_view what) {
    const std::string head = secret.substr(0, secret.size() / 2), tail = secret.substr(secret.size() / 2);
    for (const std::string& road : every_road(id)) {
      EXPECT_EQ(road.find(secret), std::string::npos) << what << " whole in " << road;
      if (head.size() >= 8) {
        EXPECT_EQ(road.find(head), std::string::npos) << what << " begun in " << road;
      }
      if (tail.size() >= 8) {
        EXPECT_EQ(road.find(tail), std::string::npos) << what << " ended in " << road;
      }
    }
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

}  // namespace orbana::agent::testing
