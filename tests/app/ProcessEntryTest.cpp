/*
 * Checks two timing helpers with real threads and clocks. The hung-shutdown watcher returns true
 * and calls its report function exactly once when a stop is still in progress after the limit, and
 * returns false with no report when the flag clears in time. The stop-request wait returns false
 * at its limit and true once requestStop is called.
 */
#include "app/ProcessEntry.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/ProcessGlobals.h"

namespace {

TEST(HungShutdownMonitorTest, ReportsAStopThatOutlastsTheLimitOnce) {
  std::atomic<bool> inProgress{true};
  int reports = 0;
  EXPECT_TRUE(watchForHungShutdown(inProgress, 250, [&] { ++reports; }));
  EXPECT_EQ(reports, 1);
}

TEST(HungShutdownMonitorTest, StaysQuietWhenTheStopEndsInTime) {
  std::atomic<bool> inProgress{true};
  int reports = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    inProgress.store(false);
  });
  EXPECT_FALSE(watchForHungShutdown(inProgress, 5000, [&] { ++reports; }));
  stopper.join();
  EXPECT_EQ(reports, 0);
}

TEST(StopRequestTest, WaitEndsAtItsLimitOrAtTheRequest) {
  // stopRequested is shared by the whole process, so it is reset before and after this test; a
  // pending request would make the first wait return true at once.
  stopRequested.store(0);
  EXPECT_FALSE(waitForStopRequest(100));
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requestStop();
  });
  // A limit far beyond 32 bits of milliseconds still waits (and ends on the request).
  EXPECT_TRUE(waitForStopRequest(int64_t{3'000'000} * 1000));
  requester.join();
  stopRequested.store(0);
}

}  // namespace
