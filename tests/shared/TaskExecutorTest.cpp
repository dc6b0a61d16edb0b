#include "shared/TaskExecutor.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/OmbrelSemaphore.h"
#include "shared/Platform.h"
#include "support/CapturingLogger.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A task that holds the worker until released, so a test can load the queues first.
class Gate {
 public:
  // Submits the gate and returns once the worker runs it.
  void close(TaskExecutor& executor, uint32_t flags = TaskExecutor::kLowPriority) {
    ASSERT_TRUE(executor.submit("gate", [this] { open_.wait(); }, flags));
    ASSERT_TRUE(waitUntil([&] { return executor.activeOperationName() == "gate"; }));
  }
  void open() { open_.notify(); }

 private:
  OmbrelSemaphore open_;
};

TaskExecutor::Statistics statisticsOf(const TaskExecutor& executor) {
  TaskExecutor::Statistics s;
  executor.getStatistics(&s);
  return s;
}

TEST(TaskExecutor, BiasPicksOneLowTaskAfterEveryBiasNormalTasks) {
  struct Case {
    int bias;
    int normal;
    int low;
    std::string expected;  // N for a normal task, L for a low one, in run order
  };
  const std::string fifty(50, 'N');
  const std::vector<Case> cases = {
      {50, 200, 10, fifty + "L" + fifty + "L" + fifty + "L" + fifty + "L" + "LLLLLL"},
      {3, 10, 5, "NNNLNNNLNNNLNLL"},
      {50, 0, 4, "LLLL"},  // only low tasks: one after the other
  };
  for (const Case& c : cases) {
    TaskExecutor executor;
    executor.setNormalQueueBias(c.bias);
    executor.start(0);
    Gate gate;
    gate.close(executor);  // a low task: the pick counter starts at the bias
    std::string order;     // written only by the worker
    std::vector<int> normalSequence;
    for (int i = 0; i < c.normal; ++i) {
      ASSERT_TRUE(executor.submit("n", [&order, &normalSequence, i] {
        order += 'N';
        normalSequence.push_back(i);
      }));
    }
    for (int i = 0; i < c.low; ++i) {
      ASSERT_TRUE(executor.submit("l", [&order] { order += 'L'; }, TaskExecutor::kLowPriority));
    }
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
    executor.stop();
    EXPECT_EQ(order, c.expected) << "bias " << c.bias;
    for (int i = 0; i < static_cast<int>(normalSequence.size()); ++i) ASSERT_EQ(normalSequence[i], i);
    const auto stats = statisticsOf(executor);
    EXPECT_EQ(stats.normalPriorityQueueMaxDepth, static_cast<uint64_t>(c.normal));
    EXPECT_EQ(stats.lowPriorityQueueMaxDepth, static_cast<uint64_t>(c.low));
  }
}

TEST(TaskExecutor, PushFrontRunsBeforeEveryWaitingTask) {
  TaskExecutor executor;
  executor.start(0);
  Gate gate;
  gate.close(executor);
  std::string order;
  executor.submit("a", [&] { order += 'a'; });
  executor.submit("b", [&] { order += 'b'; });
  executor.submit("front", [&] { order += 'F'; }, TaskExecutor::kPushFront);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
  executor.stop();
  EXPECT_EQ(order, "Fab");
}

TEST(TaskExecutor, RefusalLimitsApplyPerQueueAndOnlyWithTheRefuseFlag) {
  TaskExecutor executor;  // maximum queue size 512
  executor.start(0);
  Gate gate;
  gate.close(executor, 0);
  std::atomic<int> ran{0};
  auto task = [&ran] { ++ran; };
  const uint32_t refuse = TaskExecutor::kRefuseWhenFull;
  const uint32_t lowRefuse = TaskExecutor::kLowPriority | refuse;

  for (int i = 0; i < 512; ++i) ASSERT_TRUE(executor.submit("n", task, refuse)) << i;
  EXPECT_FALSE(executor.submit("n", task, refuse));
  // The low queue has its own limit; without the refuse flag there is no limit.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(executor.submit("l", task, lowRefuse)) << i;
  // submitAndWait needs a place for its marker too: 511 of 512 is full for it.
  EXPECT_FALSE(executor.submitAndWait("l", task, lowRefuse));
  EXPECT_TRUE(executor.submit("l", task, lowRefuse));
  EXPECT_FALSE(executor.submit("l", task, lowRefuse));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(executor.submit("n", task, 0));

  auto stats = statisticsOf(executor);
  EXPECT_EQ(stats.normalPriorityQueueFailures, 1u);
  EXPECT_EQ(stats.lowPriorityQueueFailures, 2u);

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
  EXPECT_EQ(ran.load(), 512 + 512 + 10);

  // No longer accepting: answered true, never run.
  executor.setAccepting(false);
  EXPECT_TRUE(executor.submit("dropped", task));
  EXPECT_TRUE(executor.submitAndWait("dropped", task));
  executor.stop();
  EXPECT_EQ(ran.load(), 512 + 512 + 10);

  // Stopped: refused and counted (the counters were reset by start, kept by stop).
  EXPECT_FALSE(executor.submit("late", task, TaskExecutor::kLowPriority));
  EXPECT_FALSE(executor.submit("late", task));
  stats = statisticsOf(executor);
  EXPECT_EQ(stats.lowPriorityQueueFailures, 3u);
  EXPECT_EQ(stats.normalPriorityQueueFailures, 2u);
}

TEST(TaskExecutor, RefusedCallableIsDestroyedBeforeSubmitReturns) {
  TaskExecutor executor;  // never started
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  EXPECT_FALSE(executor.submit("t", [token = std::move(token)] {}));
  EXPECT_TRUE(watch.expired());
}

TEST(TaskExecutor, StopDestroysQueuedTasksUnrunAndRestartWorks) {
  TaskExecutor executor;
  executor.start(0);
  Gate gate;
  gate.close(executor);
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // A large capture takes the heap path of the record; both paths must be destroyed.
  std::array<char, 512> big{};
  executor.submit("small", [token, &ran] { ++ran; });
  executor.submit("big", [token, big, &ran] { ran += big[0] + 1; });
  token.reset();
  std::thread stopper([&] { executor.stop(); });
  ASSERT_TRUE(waitUntil([&] { return !executor.isRunning(); }));
  gate.open();
  stopper.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(watch.expired());

  executor.start(0);
  EXPECT_TRUE(executor.submitAndWait("after", [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskExecutor, SubmitAndWaitReturnsAfterTheTaskRan) {
  TaskExecutor executor;
  executor.setName("waiter");
  executor.start(0);
  std::string threadName;
  EXPECT_TRUE(executor.submitAndWait("named", [&] { threadName = Platform::getThreadName(); }));
  EXPECT_EQ(threadName, "waiter");
}

TEST(TaskExecutor, SubmitAndWaitReturnsFalseWhenStopDestroysItsTask) {
  TaskExecutor executor;
  executor.setFunctionCounting(true);
  executor.start(0);
  Gate gate;
  gate.close(executor);
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return executor.submitAndWait("w", [&] { ran = true; }); });
  // The function counts are taken with the task queued: poll them until the waiter's marker shows.
  CapturingLogger log;
  ASSERT_TRUE(waitUntil([&] {
    log.clear();
    executor.dumpFunctionCounts();
    return log.contains("w.submitAndWait: 1");
  }));
  std::thread stopper([&] { executor.stop(); });
  ASSERT_TRUE(waitUntil([&] { return !executor.isRunning(); }));
  gate.open();
  stopper.join();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "caller left blocked";
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(ran.load());
}

TEST(TaskExecutor, SubmitAndWaitFromOwnWorkerIsRefusedNotDeadlocked) {
  TaskExecutor executor;
  executor.start(0);
  std::atomic<int> answer{-1};
  ASSERT_TRUE(executor.submitAndWait("outer", [&] { answer = executor.submitAndWait("inner", [] {}) ? 1 : 0; }));
  EXPECT_EQ(answer.load(), 0);
}

TEST(TaskExecutor, ManyProducersLoseNoTask) {
  TaskExecutor executor;
  executor.setMaxQueueSize(0);
  executor.start(0);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(executor.submit("p", [&ran] { ran.fetch_add(1, std::memory_order_relaxed); },
                                    (i + t) % 7 == 0 ? TaskExecutor::kLowPriority : 0));
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(waitUntil([&] { return ran.load() == kThreads * kPerThread; }, milliseconds(20000)))
      << ran.load() << " of " << kThreads * kPerThread;
  EXPECT_EQ(statisticsOf(executor).count, static_cast<uint64_t>(kThreads * kPerThread));
}

TEST(TaskExecutor, StatisticsCategoriesAndFunctionCounts) {
  CapturingLogger log;
  TaskExecutor executor;
  executor.setName("stats");
  executor.setCategoryCount(2);
  executor.setFunctionCounting(true);
  executor.start(0);
  EXPECT_EQ(statisticsOf(executor).minExecNanos, 0u);

  auto sleepy = [] { std::this_thread::sleep_for(milliseconds(2)); };
  EXPECT_TRUE(executor.submitAndWait("beta", sleepy, 0, 0, 1));
  EXPECT_TRUE(executor.submitAndWait("alpha", [] {}, 0, 0, -1));
  EXPECT_TRUE(executor.submitAndWait("alpha", [] {}, 0, 0, 2));  // at the count: no entry

  const auto stats = statisticsOf(executor);
  EXPECT_EQ(stats.count, 6u);  // three tasks and three markers
  EXPECT_GT(stats.minExecNanos, 0u);
  EXPECT_GE(stats.maxExecNanos, 2000000u);
  EXPECT_LE(stats.minExecNanos, stats.avgExecNanos);
  EXPECT_LE(stats.avgExecNanos, stats.maxExecNanos);

  TaskExecutor::CategoryStatistics c0, c1, unused;
  ASSERT_TRUE(executor.getCategoryStatistics(0, &c0));
  ASSERT_TRUE(executor.getCategoryStatistics(1, &c1));
  EXPECT_FALSE(executor.getCategoryStatistics(2, &unused));
  EXPECT_EQ(c0.count, 0u);
  EXPECT_EQ(c1.count, 1u);
  EXPECT_GE(c1.minExecNanos, 2000000u);
  EXPECT_EQ(c1.minExecNanos, c1.maxExecNanos);

  executor.dumpFunctionCounts();
  const std::string dashes(63, '-');
  const std::vector<std::string> expected = {
      "I/TE: " + dashes,
      "I/TE: Dumping Function Counts: stats",
      "I/TE: " + dashes,
      "I/TE:                                alpha: 2",
      "I/TE:                  alpha.submitAndWait: 2",
      "I/TE:                                 beta: 1",
      "I/TE:                   beta.submitAndWait: 1",
      "I/TE: " + dashes,
  };
  EXPECT_EQ(log.lines(), expected);
}

// Checks, from inside the warning, that the worker no longer holds the queue mutex.
class MutexProbeLogger : public CapturingLogger {
 public:
  explicit MutexProbeLogger(TaskExecutor& executor) : executor_(executor) {}
  void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
    // try_lock with a deadline, so that a held mutex fails the test instead of hanging it.
    std::thread locker([this] {
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < deadline) {
        if (executor_.queueMutex().try_lock()) {
          executor_.queueMutex().unlock();
          mutexFree = true;
          return;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    locker.join();
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CapturingLogger::w(tag, "%s", text);
  }
  std::atomic<bool> mutexFree{false};

 private:
  TaskExecutor& executor_;
};

TEST(TaskExecutor, SlowTaskWarningIsLoggedAfterTheQueueMutexIsReleased) {
  TaskExecutor executor;
  MutexProbeLogger log(executor);
  executor.setSlowExecutionThresholdMs(20);
  executor.start(0);
  ASSERT_TRUE(executor.submitAndWait("slowpoke", [] { std::this_thread::sleep_for(milliseconds(60)); }));
  ASSERT_TRUE(waitUntil([&] { return log.contains("execution of 'slowpoke' for "); }));
  EXPECT_TRUE(log.mutexFree.load());
  EXPECT_TRUE(log.contains("ms exceeded slow execution threshold of 20ms by "));
}

TEST(TaskExecutor, TimeCriticalModeRaisesTheWorkerPriority) {
  TaskExecutor executor;
  executor.start(TaskExecutor::kModeTimeCritical);
  const int callerNice = ::getpriority(PRIO_PROCESS, 0);
  int workerNice = 100;
  int policy = -1;
  ASSERT_TRUE(executor.submitAndWait("nice", [&] {
    workerNice = ::getpriority(PRIO_PROCESS, 0);
    policy = ::sched_getscheduler(0);
  }));
  EXPECT_LE(workerNice, callerNice);
  EXPECT_EQ(policy, SCHED_OTHER);  // never a real-time class
}

TEST(TaskExecutorWatchdog, ConfigurationIsCorrectedTable) {
  struct Case {
    int64_t hang, interval;
    int64_t expectedHang, expectedInterval;
    bool warns;
  };
  const std::vector<Case> cases = {
      {2000, 5000, 2000, 5000, false},
      {500, 5000, 2000, 5000, false},
      {3000, 5000, 3000, 6000, true},
      {3000, 4000, 3000, 6000, true},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    TaskExecutor executor;
    executor.setName("wd");
    executor.start(0);
    TaskExecutor::WatchdogSettings settings;
    settings.hangDetectionMs = c.hang;
    settings.intervalMs = c.interval;
    executor.configureWatchdog(&settings);
    ExecutorWatchdog::Settings used = executor.watchdogSettings();
    EXPECT_EQ(used.hangDetectionMs, c.expectedHang);
    EXPECT_EQ(used.intervalMs, c.expectedInterval);
    EXPECT_TRUE(used.enabled);
    const std::string warning = "W/TE: watchdog('wd') configured poorly, changing to interval of " +
                                std::to_string(c.expectedInterval) + "ms with detection of " +
                                std::to_string(c.expectedHang) + "ms";
    EXPECT_EQ(log.contains(warning), c.warns) << c.hang << "/" << c.interval;
    executor.stopWatchdog();
    EXPECT_FALSE(executor.watchdogSettings().enabled);
  }
}

TEST(TaskExecutorWatchdog, HangIsReportedNamingTheTaskAndTheExecutorGoesOn) {
  // Both variants run side by side: without abortOnHang the report comes once per
  // probe; with abortOnHang in debug-on-abort mode the abort returns and the report
  // repeats while the hang lasts.
  ::setenv("OMBREL_PLATFORM_DEBUG_ON_ABORT", "1", 1);
  ASSERT_TRUE(Platform::initialize());
  ::unsetenv("OMBREL_PLATFORM_DEBUG_ON_ABORT");
  ASSERT_TRUE(Platform::isDebugOnAbort());

  CapturingLogger log;
  struct Variant {
    const char* name;
    bool abortOnHang;
    TaskExecutor executor;
    OmbrelSemaphore gate;
  };
  Variant variants[2] = {{"hangReport", false, {}, {}}, {"hangAbort", true, {}, {}}};
  for (Variant& v : variants) {
    v.executor.setName(v.name);
    v.executor.start(0);
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 4001;
    settings.hangDetectionMs = 2000;
    settings.abortOnHang = v.abortOnHang;
    v.executor.configureWatchdog(&settings);
    ASSERT_TRUE(v.executor.submit("blockingTask", [&v] { v.gate.wait(); }));
  }
  auto reports = [&](const char* name) {
    return log.count(std::string("F/TE: watchdog('") + name +
                     "') detected hang - depth=1, ops=1, activeOpName='blockingTask'!");
  };
  ASSERT_TRUE(waitUntil([&] { return reports("hangReport") >= 1 && reports("hangAbort") >= 2; }, milliseconds(20000)));
  EXPECT_TRUE(log.contains("F/TE:     No operations on the stack"));
  EXPECT_TRUE(log.contains("F/TE: " + std::string(63, '-')));

  for (Variant& v : variants) {
    v.gate.notify();
    EXPECT_TRUE(v.executor.submitAndWait("afterHang", [] {}));
    v.executor.stop();
  }
  Platform::shutdown();
}

// Runs in a child process: an executor under a watchdog that aborts on a hang, with a
// task that blocks the worker past the hang report. `forever`: the task never
// returns. Otherwise it returns once the report is written, as the pause that follows
// it begins (the probe is then answered about 2 s after it was sent, with the whole
// pause to spare on a slow machine), and once more after a second report, to show the
// watchdog goes on watching. Exits 0 when both recoveries were logged; an abort ends
// the process with SIGABRT.
[[noreturn]] void blockQueueUnderAbortingWatchdog(bool forever) {
  ::unsetenv("OMBREL_PLATFORM_DEBUG_ON_ABORT");
  if (!Platform::initialize() || Platform::isDebugOnAbort()) std::_Exit(10);
  CapturingLogger log;
  TaskExecutor executor;
  executor.setName("blocked");
  executor.start(0);
  TaskExecutor::WatchdogSettings settings;
  settings.intervalMs = 4000;
  settings.hangDetectionMs = 2000;
  settings.abortOnHang = true;
  executor.configureWatchdog(&settings);

  const std::string report = "F/TE: watchdog('blocked') detected hang";
  const std::string reportEnd = "F/TE: " + std::string(63, '-');
  const std::string recovered = "W/TE: watchdog('blocked') recovered";
  OmbrelSemaphore never;
  for (size_t round = 1; round <= 2; ++round) {
    const bool queued = executor.submit("blockingTask", [&, round] {
      if (forever) never.wait();
      waitUntil([&] { return log.count(reportEnd) >= round; });
    });
    if (!queued) std::_Exit(11);
    if (!waitUntil([&] { return log.count(recovered) >= round; }, milliseconds(30000))) std::_Exit(12);
  }
  if (log.count(report) != 2) std::_Exit(13);
  std::_Exit(0);
}

TEST(TaskExecutorWatchdogDeathTest, AbortsOnlyWhenTheProbeIsStillUnansweredAfterThePause) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A queue that answered during the pause after the report has recovered: no abort.
  EXPECT_EXIT(blockQueueUnderAbortingWatchdog(false), ::testing::ExitedWithCode(0), "");
  // A hang that persists still aborts.
  EXPECT_EXIT(blockQueueUnderAbortingWatchdog(true), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
