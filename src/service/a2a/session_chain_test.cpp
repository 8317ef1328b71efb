/*
 * Checks the session chain from the bare store up to the recorder. The store tests cover
 * numbering, patches and the order of eviction at the cap; the sealer test walks one record
 * through its states in a single thread. The recorder test adds a real pool, so it has to wait for
 * the seal to finish. Each test, and each eviction case, builds its own store.
 */
#include "service/a2a/session_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/executor.h"
#include "base/test_wait.h"

namespace orbana::a2a {
namespace {

using orbana::testing_support::eventually;

// The role comes before the thread here, while the struct takes the thread first.
CreateSessionInput input(const std::string& cli, const std::string& role_id, const std::string& thread) {
  return {cli, thread, role_id, ""};
}

SessionRecordPatch with_status(SessionStatus s) {
  SessionRecordPatch p;
  p.status = s;
  return p;
}

TEST(SessionChainStoreTest, ChainsCountTheirRecordsAndKeepTheNewestActive) {
  SessionChainStore store;
  auto first = store.create(input("cli-1", "cat", "t1"));
  auto second = store.create(input("cli-2", "cat", "t1"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0);
  EXPECT_EQ(second->seq, 1);
  // Only the active index moved to the second record; the first keeps its status.
  EXPECT_EQ(store.get(first->id)->status, SessionStatus::Active);
  EXPECT_EQ(store.active_record("cat", "t1"), second->id);
  EXPECT_EQ(store.chain("cat", "t1"), (std::vector<std::string>{first->id, second->id}));

  SessionRecordPatch p;
  p.message_count = 7;
  // An explicit time wins over the store's clock, which makes the value predictable.
  p.updated_at = 42;
  auto updated = store.update(second->id, p);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->message_count, 7);
  EXPECT_EQ(updated->updated_at, 42);
  EXPECT_FALSE(store.update("no-such-id", p));
}

// The store is filled to its cap with `fill`, then one more record comes;
// the table says which record must go.
TEST(SessionChainStoreTest, EvictionPrefersSealedThenNotActiveThenNotTheChainsActive) {
  struct Case {
    const char* name;
    // Which of the 1000 records (index) is made sealed / sealing / stale.
    int sealed = -1;
    // An index of -1 means that no record gets this status.
    int sealing = -1;
    bool stale_in_own_chain = false;  // the newcomer's chain already has a record
    const char* expect_gone;          // "sealed", "sealing", "stale" or "newcomer"
  };
  // Each case drops the preferred victim of the one before it. The first offers a sealed, a
  // sealing and a stale record at once, so it shows the order and not just that eviction works.
  const std::vector<Case> cases = {
      {"sealed first", 10, 20, true, "sealed"},
      {"then sealing", -1, 20, true, "sealing"},
      {"then a record that is no longer its chain's active one", -1, -1, true, "stale"},
      {"nothing evictable refuses the newcomer", -1, -1, false, "newcomer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionChainStore store;
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
      // Each record is alone in its chain, except record 0, which shares
      // the newcomer's chain when asked.
      const std::string role_id = (i == 0 && c.stale_in_own_chain) ? "new-cat" : "cat-" + std::to_string(i);
      auto r = store.create(input("cli-" + std::to_string(i), role_id, "t"));
      ASSERT_TRUE(r);
      ids.push_back(r->id);
    }
    // Statuses are set only after the fill. The 1000 creates reach the cap without passing it, so
    // nothing has been evicted and ids[i] is still record i.
    if (c.sealed >= 0) store.update(ids[c.sealed], with_status(SessionStatus::Sealed));
    if (c.sealing >= 0) store.update(ids[c.sealing], with_status(SessionStatus::Sealing));

    auto newcomer = store.create(input("cli-new", "new-cat", "t"));
    // The size is the same whether an old record went or the newcomer was refused.
    EXPECT_EQ(store.size(), 1000u);
    const std::string gone = c.expect_gone;
    if (gone == "newcomer") {
      EXPECT_FALSE(newcomer);
      // A refused newcomer must leave no trace in the chain map either.
      EXPECT_TRUE(store.chain("new-cat", "t").empty());
      continue;
    }
    ASSERT_TRUE(newcomer);
    // The stale victim is record 0, the one that shares the newcomer's chain.
    const std::string victim = gone == "sealed" ? ids[c.sealed] : gone == "sealing" ? ids[c.sealing] : ids[0];
    EXPECT_FALSE(store.get(victim));
    if (gone == "stale") {
      // The evicted record left its chain; the newcomer's seq had counted it.
      EXPECT_EQ(newcomer->seq, 1);
      EXPECT_EQ(store.chain("new-cat", "t"), (std::vector<std::string>{newcomer->id}));
      // The chain holds one id now, so the next record gets 1 again. This create passes the cap
      // too and pushes out the newcomer, by then the only stale record.
      auto next = store.create(input("cli-next", "new-cat", "t"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->seq, 1);  // seq repeats once the chain has shrunk
    } else {
      // The victim was alone in its chain, so the chain is gone with it.
      EXPECT_EQ(store.chain("cat-" + std::to_string(gone == "sealed" ? c.sealed : c.sealing), "t").size(), 0u);
    }
  }
}

TEST(SessionChainStoreTest, SealingActsOnlyOnActiveRecords) {
  SessionChainStore store;
  SessionSealer sealer(store);
  auto r = store.create(input("cli", "cat", "t"));
  ASSERT_TRUE(r);

  const SealResult unknown = sealer.request_seal("missing", kSealReasonError);
  EXPECT_FALSE(unknown.accepted);
  EXPECT_EQ(unknown.status, SessionStatus::Sealed);

  const SealResult first = sealer.request_seal(r->id, kSealReasonError);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.session_id, r->id);
  // The request alone clears the active index, before anything is finalized.
  EXPECT_EQ(store.active_record("cat", "t"), "");
  const SealResult again = sealer.request_seal(r->id, kSealReasonError);
  EXPECT_FALSE(again.accepted);
  // A refusal reports the status the record really has, here still Sealing.
  EXPECT_EQ(again.status, SessionStatus::Sealing);

  sealer.finalize(r->id);
  auto sealed = store.get(r->id);
  ASSERT_TRUE(sealed && sealed->sealed_at);
  EXPECT_EQ(sealed->status, SessionStatus::Sealed);
  EXPECT_EQ(*sealed->sealed_at, sealed->updated_at);
  const std::int64_t sealed_at = *sealed->sealed_at;
  sealer.finalize(r->id);  // nothing left to do
  // A second finalization must not move the sealing time.
  EXPECT_EQ(*store.get(r->id)->sealed_at, sealed_at);
  EXPECT_EQ(sealer.request_seal(r->id, kSealReasonError).status, SessionStatus::Sealed);
}

TEST(SessionRecorderTest, AFailedRunIsRecordedAndSealedASuccessfulOneStaysActive) {
  // Declared first, the pool is destroyed last, after the store and sealer its tasks refer to.
  // That is why shutdown is called below while both still exist.
  TaskPool pool(2, "recorder-test");
  SessionChainStore store;
  SessionSealer sealer(store);
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  SessionRecorderImpl recorder(pool, store, sealer, quiet);

  recorder.record_failed_session("t1", "cat", "");  // no session id: no record
  recorder.record_successful_session("t1", "cat", "");
  EXPECT_EQ(store.size(), 0u);

  recorder.record_successful_session("t1", "cat", "cli-ok");
  const std::string ok = store.active_record("cat", "t1");
  ASSERT_FALSE(ok.empty());
  recorder.record_failed_session("t1", "cat", "cli-bad");
  const auto chain = store.chain("cat", "t1");
  ASSERT_EQ(chain.size(), 2u);
  // Ids come oldest first, so index 1 is the failed run.
  const std::string bad = chain[1];

  // The seal is finished on a pool thread, so its status is polled.
  ASSERT_TRUE(eventually([&] { return store.get(bad)->status == SessionStatus::Sealed; }));
  auto sealed = store.get(bad);
  EXPECT_EQ(sealed->seal_reason, "error");
  EXPECT_EQ(sealed->cli_session_id, "cli-bad");
  EXPECT_EQ(sealed->seq, 1);
  // An empty sealed_at would fail this comparison as well.
  EXPECT_EQ(sealed->sealed_at, sealed->updated_at);
  EXPECT_EQ(store.get(ok)->status, SessionStatus::Active);
  // The failed record left the active index; the earlier one is not put
  // back into it.
  EXPECT_EQ(store.active_record("cat", "t1"), "");
  pool.shutdown();
}

}  // namespace
}  // namespace orbana::a2a
