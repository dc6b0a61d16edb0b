/*
 * Tests IoPools, a fixed set of event loops, each on its own thread. pick hands a link the pool
 * with the fewest users, lowest index on a tie. open must come before pick, and after close pick
 * returns null. The tests check the pick order, that close joins the loop threads, and that
 * reopening starts every count at zero.
 */
#include "router/IoPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "RouterTestSupport.h"

namespace {

TEST(IoPoolTest, HandsOutTheLeastUsedPoolLowestIndexFirst) {
  IoPools pools;
  pools.open(3);
  ASSERT_EQ(pools.size(), 3u);
  std::vector<event_base*> order;
  for (int i = 0; i < 6; ++i) order.push_back(pools.pick());
  // Least-used with ties to the lowest index makes six picks over three pools go 0, 1, 2, 0, 1, 2.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(order[i], pools.baseAt(i % 3)) << "pick " << i;
  EXPECT_EQ(pools.userCounts(), (std::vector<int32_t>{2, 2, 2}));
  // Counts only grow: a closed link on pool 1 does not make pool 1 preferred.
  EXPECT_EQ(pools.pick(), pools.baseAt(0));
  pools.close();
}

TEST(IoPoolTest, OnePoolServesEveryPick) {
  IoPools pools;
  pools.open(1);
  event_base* only = pools.baseAt(0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pools.pick(), only);
  pools.close();
  // After close there is no pool left to hand out, so pick returns null.
  EXPECT_EQ(pools.pick(), nullptr);
}

TEST(IoPoolTest, LoopsRunEventsAndCloseJoinsEveryThread) {
  const int before = RouterTest::threadCount();
  IoPools pools;
  pools.open(2);
  // Each pool adds exactly one thread, counted once the thread count has settled.
  EXPECT_EQ(RouterTest::settledThreadCount(before + 2), before + 2);

  // An event added from this thread runs on the pool's loop thread.
  std::atomic<bool> ran{false};
  event_base* base = pools.pick();
  struct Context {
    std::atomic<bool>* ran;
  } context{&ran};
  // A zero timeout makes the event due at once on the loop's own thread. The stack context stays
  // valid because the test waits for the event to run before leaving.
  timeval now{0, 0};
  ASSERT_EQ(event_base_once(
                base, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void* arg) { static_cast<Context*>(arg)->ran->store(true); }, &context,
                &now),
            0);
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }));

  pools.close();
  EXPECT_FALSE(pools.isOpen());
  EXPECT_EQ(RouterTest::settledThreadCount(before), before);
}

TEST(IoPoolTest, ReopenMakesFreshPoolsWithZeroCounts) {
  IoPools pools;
  pools.open(2);
  pools.pick();
  pools.pick();
  pools.pick();
  pools.close();
  pools.open(2);
  // Counts from the pools before the reopen do not carry over.
  EXPECT_EQ(pools.userCounts(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(pools.pick(), pools.baseAt(0));
  pools.close();
}

}  // namespace
