// The JSON answers of the conversation records: key order, keys left out
// when empty, null where a key stays, and the time form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "model/artifact.h"
#include "model/content_block.h"
#include "model/human_task.h"
#include "model/im_session.h"
#include "model/invocation.h"
#include "model/message.h"
#include "model/project.h"
#include "model/thread.h"

namespace orbana::model {
namespace {

using namespace std::chrono;

// Pins the process to one time zone, because the expected strings carry local times with a +08:00
// offset.
class ConversationJson : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // setenv changes only the environment; tzset makes the C library read the zone again.
    tzset();
  }
  void TearDown() override {
    // Takes the zone away again so that it does not reach other tests in the same process.
    unsetenv("TZ");
    tzset();
  }
  // 2026-03-01 10:00:00.5 +08:00
  const Time at = Time(sys_days(year(2026) / March / 1) + hours(2) + milliseconds(500));
  // One id fills every UUID field a test sets, so these checks do not tell such fields apart by
  // value. The dereference relies on the literal being well formed.
  const Uuid id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
};

TEST_F(ConversationJson, AbsentAndEmptyFieldsAreLeftOut) {
  Project p;
  p.id = id;
  p.name = "demo";
  p.type = "service";
  p.mode = "new";
  p.status = "draft";
  p.local_path = "/w";
  p.config = "";  // empty raw JSON is left out like an absent one
  p.created_at = p.updated_at = at;
  // Comparing the whole text checks key order and missing keys at once. 02:00:00.5 UTC appears as
  // 10:00:00.5+08:00, with the fraction cut to the digits it needs.
  EXPECT_EQ(dump_json(to_json(p)),
            R"({"id":"11111111-2222-4333-8444-555555555555","name":"demo","type":"service","mode":"new",)"
            R"("status":"draft","localPath":"/w","createdAt":"2026-03-01T10:00:00.5+08:00",)"
            R"("updatedAt":"2026-03-01T10:00:00.5+08:00"})");

  Message m;
  m.id = id;
  m.thread_id = id;
  m.role = MessageRole::User;
  m.content = "";
  m.message_type = "text";
  m.created_at = at;
  // Empty content stays as "", while the unset agent id, blocks, metadata, mentions, origin and
  // reply leave no key.
  EXPECT_EQ(dump_json(to_json(m)),
            R"({"id":"11111111-2222-4333-8444-555555555555","threadId":"11111111-2222-4333-8444-555555555555",)"
            R"("role":"user","content":"","messageType":"text","createdAt":"2026-03-01T10:00:00.5+08:00"})");

  AgentInvocation inv;
  inv.id = id;
  inv.thread_id = id;
  inv.agent_config_id = id;
  inv.role = "developer";
  inv.status = InvocationStatus::Pending;
  inv.created_at = at;
  // Here agentName and input stay although empty, requiresHuman stays although false, and an unset
  // triggeredBy shows as the nil UUID after createdAt.
  EXPECT_EQ(dump_json(to_json(inv)),
            R"({"id":"11111111-2222-4333-8444-555555555555","threadId":"11111111-2222-4333-8444-555555555555",)"
            R"("agentConfigId":"11111111-2222-4333-8444-555555555555","role":"developer","requiresHuman":false,)"
            R"("agentName":"","status":"pending","input":"","createdAt":"2026-03-01T10:00:00.5+08:00",)"
            R"("triggeredBy":"00000000-0000-0000-0000-000000000000"})");

  InvocationContentBlock b;
  b.id = "blk";
  b.invocation_id = "run";
  b.type = "text";
  b.input = Json::object();  // an empty map is left out too
  b.timestamp = 7;
  // A time never set prints as year one in UTC, without the local offset the other times get.
  EXPECT_EQ(dump_json(to_json(b)),
            R"({"id":"blk","invocationId":"run","type":"text","timestamp":7,"createdAt":"0001-01-01T00:00:00Z"})");

  IMSession s;
  s.id = s.thread_id = s.project_id = id;
  s.platform = "feishu";
  s.chat_id = "oc";
  s.chat_type = "p2p";
  s.created_at = s.updated_at = at;
  // Only selected keys are checked here, not the whole text. A false isActive must still be
  // written, unlike a block's isError.
  const Json sj = to_json(s);
  EXPECT_FALSE(sj.contains("userId"));
  EXPECT_FALSE(sj.contains("userName"));
  EXPECT_FALSE(sj.contains("lastMessageAt"));
  EXPECT_EQ(sj["isActive"], false);
}

TEST_F(ConversationJson, PresentFieldsInOrderRawJsonEmbedded) {
  Message m;
  m.id = m.thread_id = id;
  m.role = MessageRole::Agent;
  m.agent_id = "dev";
  m.content = "hi";
  // This field and metadata hold raw JSON text, not parsed values.
  m.content_blocks = R"([{"type":"text"}])";
  m.message_type = "text";
  m.metadata = "{broken";  // cannot be embedded: null, never a broken answer
  m.created_at = at;
  m.mentions = {"a"};
  m.mentions_user = true;
  m.origin = "callback";
  m.reply_to = id;
  std::vector<std::string> keys;
  const Json j = to_json(m);
  // Walks the object in its own order, so the comparison below fails on a moved key as well as on
  // a missing or extra one.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "threadId", "role", "agentId", "content", "contentBlocks",
                                            "messageType", "metadata", "createdAt", "mentions", "mentionsUser",
                                            "origin", "replyTo"}));
  // The blocks must come out as a real array, not as a quoted string.
  EXPECT_EQ(dump_json(j["contentBlocks"]), R"([{"type":"text"}])");
  EXPECT_TRUE(j["metadata"].is_null());

  HumanTask t;
  // Only the creation time is set, so the other fields show their defaults: a null completedAt and
  // a nil projectId.
  t.created_at = at;
  Json tj = to_json(t);
  EXPECT_TRUE(tj.contains("completedAt"));
  EXPECT_TRUE(tj["completedAt"].is_null());
  EXPECT_EQ(tj["projectId"], "00000000-0000-0000-0000-000000000000");
  // One second after the half-second instant, hence 10:00:01.5 below.
  t.completed_at = at + seconds(1);
  EXPECT_EQ(to_json(t)["completedAt"], "2026-03-01T10:00:01.5+08:00");

  AgentInvocation inv;
  inv.started_at = at;
  inv.cost_usd = 0.5;
  inv.process_id = "";
  const Json ij = to_json(inv);
  EXPECT_EQ(ij["startedAt"], "2026-03-01T10:00:00.5+08:00");
  // Compares the dumped text, so the cost must be a bare number and not a string.
  EXPECT_EQ(dump_json(ij["costUsd"]), "0.5");
  EXPECT_TRUE(ij.contains("processId"));  // absent only when never read

  Artifact a;
  a.metadata = Json{{"k", 1}};
  EXPECT_EQ(dump_json(to_json(a)["metadata"]), R"({"k":1})");

  Thread th;
  th.abort_token = "tok";
  EXPECT_EQ(to_json(th)["abortToken"], "tok");
}

}  // namespace
}  // namespace orbana::model
