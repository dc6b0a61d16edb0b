/*
 * Tests the router's housekeeping pass under a clock the test sets by hand. It covers the CPU
 * warning threshold, how often the link graph and status report files are made, the timer callback
 * that queues housekeeping on the main queue, and dev-test toggles. Each test builds a router from
 * the default configuration, calls performHousekeeping at chosen clock times, and reads the report
 * schedule, task counts or captured log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"

namespace {

class FakeClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return now.load(); }
  // The clock is atomic because, once the router is started, its own threads read it while the
  // test may write it.
  std::atomic<int64_t> now{0};
};

class HousekeepingTest : public ::testing::Test {
 protected:
  TestPki pki_;
  CapturingLogger log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

TEST_F(HousekeepingTest, CpuWarningAtOrAboveTheThreshold) {
  struct Case {
    uint32_t threshold;
    double load;
    bool warns;
  };
  // The warning fires at or above the threshold: 65 warns at 70 and at 65 but not at 64.99, and a
  // threshold of 0 warns even at zero load.
  const Case cases[] = {{65, 70.0, true}, {65, 65.0, true}, {65, 64.99, false}, {0, 0.0, true}};
  for (const Case& c : cases) {
    configuration_.limits.warnAtCpuThreshold = c.threshold;
    // A fresh router for each case keeps one case's smoothed load from carrying into the next.
    Zentrail router(configuration_, clock_);
    router.setCpuLoadSource([load = c.load] { return load; });
    log_.clear();
    router.performHousekeeping();
    router.performHousekeeping();
    // Two passes give two warnings, so the warning is logged on every pass, not once.
    EXPECT_EQ(log_.count("W/Zentrail: system CPU utilization (smoothed) of"), c.warns ? 2u : 0u)
        << c.threshold << " " << c.load;
  }
  configuration_.limits.warnAtCpuThreshold = 65;
  Zentrail router(configuration_, clock_);
  router.setCpuLoadSource([] { return 70.0; });
  log_.clear();
  router.performHousekeeping();
  EXPECT_TRUE(log_.contains("system CPU utilization (smoothed) of 70.00% at or exceeds warning threshold of 65.00%"));
}

TEST_F(HousekeepingTest, LinkGraphRefreshFollowsTheClockOnlyWithACommandOrUpload) {
  configuration_.linkGraph.enabled = true;
  configuration_.linkGraph.fileName = "links.dot";
  configuration_.linkGraph.runCmd = "true";
  configuration_.linkGraph.minRefreshSecs = 5;
  configuration_.routeMap.enabled = true;  // no command and no upload: redone only after a change
  configuration_.routeMap.fileName = "routes.json";
  configuration_.routeMap.minRefreshSecs = 5;
  Zentrail router(configuration_, clock_);
  router.setCpuLoadSource([] { return 0.0; });

  struct Tick {
    int64_t nowMs;
    uint64_t linkGraphs;
  };
  // Refreshes come when at least 5000 ms have passed since the last one, counted from clock 0. So
  // 4999 gives none, 5000 the first, 10001 none since 10000, and 20000 the third.
  const Tick ticks[] = {{1000, 0}, {4999, 0}, {5000, 1}, {9999, 1}, {10000, 2}, {10001, 2}, {20000, 3}};
  for (const Tick& tick : ticks) {
    clock_->now = tick.nowMs;
    router.performHousekeeping();
    EXPECT_EQ(router.reportSchedule().linkGraphsProduced, tick.linkGraphs) << "at " << tick.nowMs;
    EXPECT_EQ(router.reportSchedule().routeMapsProduced, 0u) << "at " << tick.nowMs;
  }
  // All seven calls ran as housekeeping tasks.
  EXPECT_EQ(router.taskKindCount(Zentrail::tkHousekeeping), 7u);
}

TEST_F(HousekeepingTest, StatusReportDueEveryInterval) {
  configuration_.statusReport.enabled = true;
  configuration_.statusReport.fileName = "status.json";
  configuration_.statusReport.intervalSecs = 2;
  Zentrail router(configuration_, clock_);
  router.setCpuLoadSource([] { return 0.0; });
  const int64_t times[] = {0, 1000, 1999, 2000, 3999, 4000};
  // The first pass at time 0 writes a report at once. After that one is due every 2000 ms, at 2000
  // and at 4000.
  const uint64_t produced[] = {1, 1, 1, 2, 2, 3};
  for (size_t i = 0; i < 6; ++i) {
    clock_->now = times[i];
    router.performHousekeeping();
    EXPECT_EQ(router.reportSchedule().statusReportsProduced, produced[i]) << "at " << times[i];
  }
}

TEST_F(HousekeepingTest, TimerTickPostsHousekeepingThroughTheMainQueue) {
  Zentrail stopped(configuration_, clock_);
  // The callback returns true even when the router is not running, which keeps the timer going
  // without queuing a task.
  EXPECT_TRUE(Zentrail::timerCallback(&stopped));  // not running: nothing posted, timer goes on
  EXPECT_EQ(stopped.taskKindCount(Zentrail::tkTimer), 0u);

  Zentrail router(configuration_, clock_);
  router.setCpuLoadSource([] { return 0.0; });
  ASSERT_TRUE(router.start());
  EXPECT_TRUE(Zentrail::timerCallback(&router));
  // The timer task and the housekeeping it queues run on the router's main queue, so the test
  // waits for both instead of checking right away.
  EXPECT_TRUE(waitUntil([&] {
    return router.taskKindCount(Zentrail::tkTimer) >= 1 && router.taskKindCount(Zentrail::tkHousekeeping) >= 1;
  }));
  router.stop();
}

TEST_F(HousekeepingTest, DevTestFiveTwiceReturnsToAcceptingUdpTraffic) {
  Zentrail router(configuration_, clock_);
  router.handleDevTest(5);
  // A second devTest(5) undoes the first, switching UDP traffic from ignored back to accepted.
  router.handleDevTest(5);
  router.handleDevTest(42);
  EXPECT_TRUE(log_.contains("I/Zentrail: devTest(5): will ignore udp traffic"));
  EXPECT_TRUE(log_.contains("I/Zentrail: devTest(5): will accept udp traffic"));
  EXPECT_TRUE(log_.contains("F/Zentrail: devTest(42) undefined"));
}

}  // namespace
