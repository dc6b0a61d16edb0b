#include "shared/OmbrelSemaphore.h"
#include "shared/PeriodicTimer.h"
#include "shared/Platform.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "support/ThreadState.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(OmbrelSemaphore, SeveralNotifiesBeforeAWaitCountAsOne) {
  OmbrelSemaphore semaphore;
  semaphore.notify();
  semaphore.notify();
  semaphore.wait();  // returns at once: the signal was recorded
  std::atomic<bool> secondWaitEnded{false};
  std::atomic<pid_t> waiterThread{0};
  std::thread waiter([&] {
    waiterThread = static_cast<pid_t>(Platform::currentThreadId());
    semaphore.wait();
    secondWaitEnded = true;
  });
  // The second wait blocks until a new notify.
  EXPECT_TRUE(waitUntil([&] {
    return secondWaitEnded.load() || (waiterThread.load() != 0 && threadIsAsleep(waiterThread.load()));
  }));
  EXPECT_FALSE(secondWaitEnded.load());
  semaphore.notify();
  waiter.join();
  EXPECT_TRUE(secondWaitEnded.load());
}

TEST(OmbrelSemaphore, WaitForEndsAtTheLimitAndClearsTheSignal) {
  OmbrelSemaphore semaphore;
  auto start = Clock::now();
  semaphore.waitFor(300);
  EXPECT_GE(elapsedMs(start), 295);

  // A notify ends the wait early.
  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(50));
    semaphore.notify();
  });
  start = Clock::now();
  semaphore.waitFor(20000);
  notifier.join();
  EXPECT_LT(elapsedMs(start), 10000);

  // The signal was consumed by the timed wait: the next one runs to its limit.
  start = Clock::now();
  semaphore.waitFor(100);
  EXPECT_GE(elapsedMs(start), 95);
}

TEST(OmbrelSemaphore, WaiterMayDestroyTheSemaphoreRightAfterTheSignal) {
  // The owner of a stack semaphore returns as soon as it is signalled; the notifier
  // must not touch the object afterwards (run under the address sanitizer).
  for (int i = 0; i < 200; ++i) {
    std::thread notifier;
    {
      OmbrelSemaphore semaphore;
      notifier = std::thread([&semaphore] { semaphore.notify(); });
      semaphore.wait();
    }
    notifier.join();
  }
}

TEST(OmbrelSemaphore, PingPongLosesNoWakeUp) {
  // Two threads hand a turn back and forth: a notify lost between the waiter's check and
  // its sleep would stop the exchange (the bounded wait then reports it).
  constexpr int kRounds = 20000;
  OmbrelSemaphore ping;
  OmbrelSemaphore pong;
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.waitFor(10000);
      if (stop.load()) return;
      turns.fetch_add(1);
      pong.notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.notify();
    pong.waitFor(10000);
    if (turns.load() != i + 1) break;  // a lost wake-up: the wait ran to its limit
  }
  const int done = turns.load();
  stop = true;
  ping.notify();
  partner.join();
  EXPECT_EQ(done, kRounds);
}

struct TimerProbe {
  std::mutex mutex;
  int calls = 0;
  std::string threadName;
  Clock::time_point firstCall;
  int stopAfter = -1;  // the callback answers false on this call
};

bool onTick(void* data) {
  auto* probe = static_cast<TimerProbe*>(data);
  std::lock_guard<std::mutex> lock(probe->mutex);
  if (++probe->calls == 1) probe->firstCall = Clock::now();
  probe->threadName = Platform::getThreadName();
  return probe->calls != probe->stopAfter;
}

int callsOf(TimerProbe& probe) {
  std::lock_guard<std::mutex> lock(probe.mutex);
  return probe.calls;
}

TEST(PeriodicTimer, FirstCallComesOneIntervalAfterStartOnTheNamedThread) {
  TimerProbe probe;
  PeriodicTimer timer;
  const auto start = Clock::now();
  timer.start("mainTimer", onTick, &probe, 300);
  EXPECT_TRUE(timer.isRunning());
  ASSERT_TRUE(waitUntil([&] { return callsOf(probe) >= 2; }));
  timer.stop();
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(probe.firstCall - start).count(), 295);
  EXPECT_EQ(probe.threadName, "mainTimer");
}

TEST(PeriodicTimer, StopWithinTheFirstIntervalPreventsEveryCallAndReturnsPromptly) {
  TimerProbe probe;
  PeriodicTimer timer;
  timer.start("t", onTick, &probe, 60000);
  const auto stopStart = Clock::now();
  timer.stop();
  // The sleep between calls is cut short by stop.
  EXPECT_LT(elapsedMs(stopStart), 5000);
  EXPECT_EQ(callsOf(probe), 0);
  EXPECT_FALSE(timer.isRunning());
}

TEST(PeriodicTimer, CallbackReturningFalseEndsTheTimerAndItCanBeStartedAgain) {
  TimerProbe probe;
  probe.stopAfter = 2;
  PeriodicTimer timer;
  timer.start(nullptr, onTick, &probe, 10);
  ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(callsOf(probe), 2);
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.threadName, "periodicTimer");
  }
  timer.stop();  // joins the thread that already ended

  timer.start("again", onTick, &probe, 10);
  ASSERT_TRUE(waitUntil([&] { return callsOf(probe) >= 4; }));
  timer.stop();
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(probe.threadName, "again");
}

TEST(PeriodicTimer, StartWhileRunningChangesNothing) {
  TimerProbe first, second;
  PeriodicTimer timer;
  timer.start("first", onTick, &first, 10);
  timer.start("second", onTick, &second, 10);
  ASSERT_TRUE(waitUntil([&] { return callsOf(first) >= 2; }));
  timer.stop();
  EXPECT_EQ(callsOf(second), 0);
}

TEST(PeriodicTimer, DestructorStopsTheTimer) {
  TimerProbe probe;
  {
    PeriodicTimer timer;
    timer.start("scoped", onTick, &probe, 5);
    ASSERT_TRUE(waitUntil([&] { return callsOf(probe) >= 1; }));
  }
  const int calls = callsOf(probe);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(callsOf(probe), calls);
}

}  // namespace
