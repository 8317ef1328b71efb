#include "http/connection_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::http {
namespace {

// One step against the budget and what it must give.
struct Step {
  enum Kind { kAdmit, kBegin, kEndRequest, kEnd, kTakeSession, kDropSession } kind;
  std::uint64_t id = 0;  // a connection id, or the index of a session taken
  bool expect = true;    // admit and take_session: granted
};

struct Case {
  std::string name;
  std::size_t cap;
  std::vector<Step> steps;
  std::vector<std::uint64_t> closed;  // connections asked to close, in order
  std::size_t in_use;                 // places in use at the end
};

Step admit(std::uint64_t id, bool granted = true) { return {Step::kAdmit, id, granted}; }
Step begin(std::uint64_t id) { return {Step::kBegin, id}; }
Step end_request(std::uint64_t id) { return {Step::kEndRequest, id}; }
Step end(std::uint64_t id) { return {Step::kEnd, id}; }
Step take_session(bool granted = true) { return {Step::kTakeSession, 0, granted}; }
Step drop_session(std::uint64_t index) { return {Step::kDropSession, index}; }

TEST(ConnectionBudget, AdmitsEvictsAndRefusesByTheTable) {
  const Case cases[] = {
      {"no cap takes everything", 0, {admit(1), admit(2), admit(3), take_session(), take_session()}, {}, 5},
      {"under the cap nobody is asked to close", 3, {admit(1), admit(2), admit(3)}, {}, 3},
      {"past the cap the oldest idle one goes", 2, {admit(1), admit(2), admit(3), admit(4)}, {1, 2}, 4},
      {"a busy connection is passed over", 2, {admit(1), begin(1), admit(2), admit(3)}, {2}, 3},
      {"all busy: the newcomer is refused", 2, {admit(1), admit(2), begin(1), begin(2), admit(3, false)}, {}, 2},
      {"an answered request makes it idle again", 2,
       {admit(1), admit(2), begin(1), begin(2), end_request(1), admit(3)}, {1}, 3},
      {"two requests in flight need two answers", 2,
       {admit(1), admit(2), begin(1), begin(1), begin(2), end_request(1), admit(3, false)}, {}, 2},
      {"a closed connection frees its place", 2, {admit(1), admit(2), begin(1), begin(2), end(1), admit(3)}, {}, 2},
      {"ending an unknown id is harmless", 2, {admit(1), end(7), end(1), end(1)}, {}, 0},
      // Sessions: at most half of the budget, and each holds a place.
      {"sessions stop at half the budget", 4,
       {admit(1), take_session(), end(1), admit(2), take_session(), end(2), admit(3), take_session(false)}, {}, 3},
      {"a dropped session gives its place back", 4,
       {admit(1), take_session(), end(1), admit(2), take_session(), end(2), drop_session(0), admit(3),
        take_session()},
       {}, 3},
      {"sessions are never evicted: with no idle connection, refused", 4,
       {admit(1), take_session(), end(1), admit(2), take_session(), end(2), admit(3), begin(3), admit(4), begin(4),
        admit(5, false)},
       {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [root, cancel] = with_cancel(background());
    ConnectionBudget budget(root, c.cap);
    std::vector<std::uint64_t> closed;
    std::vector<std::shared_ptr<void>> sessions;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kAdmit:
          EXPECT_EQ(budget.admit(s.id, [&closed, id = s.id] { closed.push_back(id); }), s.expect) << "admit " << s.id;
          break;
        case Step::kBegin: (void)budget.begin_request(s.id); break;
        case Step::kEndRequest: budget.end_request(s.id); break;
        case Step::kEnd: budget.end(s.id); break;
        case Step::kTakeSession: {
          auto place = budget.take_session();
          EXPECT_EQ(place != nullptr, s.expect) << "session " << sessions.size();
          sessions.push_back(std::move(place));
          break;
        }
        case Step::kDropSession: sessions.at(s.id).reset(); break;
      }
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(budget.in_use(), c.in_use);
    cancel();
  }
}

// A request's context ends with its connection, and a later connection with
// the same id starts afresh; the root ending ends every one.
TEST(ConnectionBudget, RequestContextsEndWithTheirConnectionOrTheRoot) {
  auto [root, cancel_root] = with_cancel(background());
  ConnectionBudget budget(root, 0);
  ASSERT_TRUE(budget.admit(1, [] {}));
  ASSERT_TRUE(budget.admit(2, [] {}));
  const ContextPtr first = budget.begin_request(1);
  EXPECT_EQ(budget.begin_request(1), first);  // one context per connection
  const ContextPtr other = budget.begin_request(2);
  budget.end(1);
  EXPECT_TRUE(first->done());
  EXPECT_FALSE(other->done());

  ASSERT_TRUE(budget.admit(1, [] {}));
  EXPECT_FALSE(budget.begin_request(1)->done());
  cancel_root();
  EXPECT_TRUE(other->done());
}

// A session's holder may outlive the budget that gave it.
TEST(ConnectionBudget, ASessionPlaceOutlivesItsBudget) {
  std::shared_ptr<void> place;
  {
    ConnectionBudget budget(background(), 4);
    place = budget.take_session();
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(budget.session_cap(), 2u);
  }
  place.reset();  // frees its place in a state nobody else holds: no crash, no leak under ASan
}

}  // namespace
}  // namespace orbana::http
