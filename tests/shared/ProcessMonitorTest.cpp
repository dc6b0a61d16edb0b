/*
 * Drives CpuLoad and ProcessMonitor with scripted /proc/stat text, except for one test that reads
 * the machine's own file. procStat renders per-processor counters in that format, and after
 * advances a processor by a chosen busy share of 100 ticks. ScriptedSource hands the texts to the
 * code under test, one per read, through the Source callback. CpuLoad::sample gives -1 until it
 * has an earlier sample to compare with. ProcessMonitor::update turns those answers into a current
 * and a smoothed load, and start samples on a thread of its own until stop.
 */
#include "shared/ProcessMonitor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "support/WaitUntil.h"

namespace {

using Sys::CpuLoad;
using Sys::ProcessMonitor;

// Per processor: user nice system idle iowait irq softirq steal.
struct Cpu {
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
};

// The aggregate "cpu" line sums only user, system and idle and leaves the other fields zero, while
// each cpuN line carries all eight fields plus two trailing zeros, giving ten numbers per
// processor.
std::string procStat(const std::vector<Cpu>& cpus) {
  Cpu total{};
  for (const Cpu& c : cpus) {
    total.user += c.user;
    total.system += c.system;
    total.idle += c.idle;
  }
  std::string text = "cpu  " + std::to_string(total.user) + " 0 " + std::to_string(total.system) + " " +
                     std::to_string(total.idle) + " 0 0 0 0 0 0\n";
  for (size_t i = 0; i < cpus.size(); ++i) {
    const Cpu& c = cpus[i];
    text += "cpu" + std::to_string(i) + " " + std::to_string(c.user) + " " + std::to_string(c.nice) + " " +
            std::to_string(c.system) + " " + std::to_string(c.idle) + " " + std::to_string(c.iowait) + " " +
            std::to_string(c.irq) + " " + std::to_string(c.softirq) + " " + std::to_string(c.steal) + " 0 0\n";
  }
  // These lines are not processor entries, so parsing has to pass over them.
  text += "intr 12345 0 0\nctxt 999\nbtime 1700000000\nprocesses 42\n";
  return text;
}

// Hands out the queued texts one per read; "" once they are used up.
class ScriptedSource {
 public:
  void push(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(text));
  }
  // The callback captures this, so the ScriptedSource must outlive every CpuLoad or ProcessMonitor
  // given it; the lock matters once a sampler thread reads while the test calls reads().
  CpuLoad::Source source() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_++;
      // Calls are counted even after the texts are used up, which lets a test see that a sampler
      // is still reading.
      if (next_ >= texts_.size()) return std::string();
      return texts_[next_++];
    };
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  size_t next_ = 0;
  int reads_ = 0;
};

// A processor that did `busy` of every 100 ticks since `base`, the busy part split
// over user, system and irq and the idle part over idle and iowait.
Cpu after(const Cpu& base, uint64_t busy) {
  Cpu c = base;
  c.user += busy / 2;
  // For busy 40: user +20, system +10 (40-20-10), irq +10, idle +30, iowait +30; the halves and
  // quarters always add back to busy and 100 - busy.
  c.system += busy - busy / 2 - busy / 4;
  c.irq += busy / 4;
  c.idle += (100 - busy) / 2;
  c.iowait += (100 - busy) - (100 - busy) / 2;
  return c;
}

TEST(CpuLoad, LoadOfTwoSamplesIsTheAverageOverProcessors) {
  ScriptedSource script;
  const Cpu c0{1000, 10, 500, 8000, 300, 20, 30, 0};
  const Cpu c1{2000, 0, 700, 6000, 100, 0, 0, 5};
  script.push(procStat({c0, c1}));
  script.push(procStat({after(c0, 40), after(c1, 80)}));
  CpuLoad load(script.source());
  EXPECT_EQ(load.sample(), -1);  // the first sample only stores the counters
  EXPECT_EQ(load.processorCount(), 2u);
  // 40% on the first processor and 80% on the second average to 60.
  EXPECT_DOUBLE_EQ(load.sample(), 60.0);
}

TEST(CpuLoad, NiceAndStealCountAsBusyAndIowaitAsIdle) {
  ScriptedSource script;
  const Cpu c0{0, 0, 0, 0, 0, 0, 0, 0};
  Cpu c1 = c0;
  c1.nice = 10;
  c1.steal = 15;
  c1.iowait = 25;
  c1.idle = 50;
  script.push(procStat({c0}));
  script.push(procStat({c1}));
  CpuLoad load(script.source());
  load.sample();
  // nice 10 and steal 15 make 25 busy ticks, and idle 50 with iowait 25 make 75 idle ones, so 25
  // of 100.
  EXPECT_DOUBLE_EQ(load.sample(), 25.0);
}

TEST(CpuLoad, ProcessorWithoutElapsedTimeIsLeftOutOfTheAverage) {
  ScriptedSource script;
  const Cpu c0{100, 0, 100, 100, 0, 0, 0, 0};
  script.push(procStat({c0, c0}));
  script.push(procStat({after(c0, 30), c0}));  // the second processor did not advance
  CpuLoad load(script.source());
  load.sample();
  // Averaging both would give 15; the stalled processor is dropped, which leaves 30.
  EXPECT_DOUBLE_EQ(load.sample(), 30.0);
}

TEST(CpuLoad, NoElapsedTimeAnywhereGivesNoAnswer) {
  ScriptedSource script;
  const Cpu c0{100, 0, 100, 100, 0, 0, 0, 0};
  script.push(procStat({c0}));
  script.push(procStat({c0}));
  CpuLoad load(script.source());
  load.sample();
  EXPECT_EQ(load.sample(), -1);
}

// A processor whose counters went back (hot-plugged) must not read as a load near
// 2^64 percent, nor a decreasing iowait as a negative one.
TEST(CpuLoad, CountersGoingBackDoNotWrapAround) {
  ScriptedSource script;
  const Cpu c0{5000, 0, 5000, 5000, 500, 0, 0, 0};
  const Cpu reset{10, 0, 10, 10, 0, 0, 0, 0};
  Cpu iowaitDown = c0;
  iowaitDown.user += 50;
  iowaitDown.idle += 60;
  iowaitDown.iowait -= 10;  // idle + iowait advances by 50 of 100
  script.push(procStat({c0, c0}));
  script.push(procStat({reset, iowaitDown}));
  CpuLoad load(script.source());
  load.sample();
  // The result is the second processor's 50 busy of 100 ticks alone, so the reset processor
  // contributes nothing.
  EXPECT_DOUBLE_EQ(load.sample(), 50.0);
}

TEST(CpuLoad, ProcessorsAreMatchedByNumberNotPosition) {
  const CpuLoad::Sample before = CpuLoad::parse("cpu0 100 0 100 100 0 0 0 0\ncpu2 100 0 100 100 0 0 0 0\n");
  ASSERT_EQ(before.size(), 2u);
  // parse keys processors by their number, so cpu2 is found under 2 although it is the second
  // line.
  EXPECT_EQ(before.count(2), 1u);
  ScriptedSource script;
  script.push("cpu0 100 0 100 100 0 0 0 0\ncpu2 100 0 100 100 0 0 0 0\n");
  // cpu1 came online, cpu2 went offline: only cpu0 compares.
  script.push("cpu0 110 0 110 180 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\n");
  CpuLoad load(script.source());
  load.sample();
  // cpu0 moved by 10 user, 10 system and 80 idle ticks, which is 20 of 100.
  EXPECT_DOUBLE_EQ(load.sample(), 20.0);
}

TEST(CpuLoad, UnreadableOrForeignTextGivesNoAnswerAndKeepsThePreviousSample) {
  ScriptedSource script;
  const Cpu c0{100, 0, 100, 100, 0, 0, 0, 0};
  script.push(procStat({c0}));
  script.push("");
  script.push("cpu 1 2 3 4\nintr 5\ncpux 1 2 3 4\ncpu0 1 2\n");  // total, foreign and short lines only
  script.push(procStat({after(c0, 70)}));
  CpuLoad load(script.source());
  EXPECT_EQ(load.sample(), -1);
  EXPECT_EQ(load.sample(), -1);
  EXPECT_EQ(load.sample(), -1);
  // The empty and the unusable texts left the first sample in place, so this reading is compared
  // with it: 70 of 100.
  EXPECT_DOUBLE_EQ(load.sample(), 70.0);
}

TEST(CpuLoad, OlderKernelsWithFourColumnsAreRead) {
  const CpuLoad::Sample s = CpuLoad::parse("cpu0 10 20 30 40\n");
  ASSERT_EQ(s.size(), 1u);
  // With four columns, user holds user plus nice (10 + 20) and kernel holds system plus idle (30 +
  // 40).
  EXPECT_EQ(s.at(0).user, 30u);
  EXPECT_EQ(s.at(0).idle, 40u);
  EXPECT_EQ(s.at(0).kernel, 70u);
}

TEST(CpuLoad, RoundPercentTable) {
  struct Case {
    double in, out;
  } cases[] = {{-0.001, -1}, {-1, -1}, {0, 0}, {12.344, 12.34}, {0.125, 0.13}, {99.999, 100},
               {100, 100},   {150, 100}, {1e300, 100}};
  // Values round to two decimals half up (0.125 to 0.13) and are capped at 100, and every negative
  // input maps to -1.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CpuLoad::roundPercent(c.in), c.out) << c.in;
}

TEST(CpuLoad, ReadsTheMachinesProcStat) {
  CpuLoad load;
  EXPECT_EQ(load.sample(), -1);
  EXPECT_GE(load.processorCount(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double x = load.sample();
  // No processor time may have passed in so short a time; otherwise a percentage.
  EXPECT_TRUE(x == -1 || (x >= 0 && x <= 100)) << x;
}

TEST(ProcessMonitor, LoadsStayZeroUntilTheSecondReading) {
  ScriptedSource script;
  const Cpu c0{100, 0, 100, 100, 0, 0, 0, 0};
  script.push(procStat({c0}));
  script.push(procStat({after(c0, 40)}));
  ProcessMonitor monitor(script.source());
  // Before a load can be computed, both values read 0 rather than -1.
  EXPECT_EQ(monitor.currentCpuLoad(), 0);
  monitor.update();
  EXPECT_EQ(monitor.currentCpuLoad(), 0);
  EXPECT_EQ(monitor.smoothedCpuLoad(), 0);
  monitor.update();
  EXPECT_DOUBLE_EQ(monitor.currentCpuLoad(), 40);
  EXPECT_DOUBLE_EQ(monitor.smoothedCpuLoad(), 40);  // the first value is taken as it is
}

TEST(ProcessMonitor, SmoothedLoadMovesAFifthOfTheWayPerSample) {
  ScriptedSource script;
  Cpu c{100, 0, 100, 100, 0, 0, 0, 0};
  script.push(procStat({c}));
  c = after(c, 100);
  script.push(procStat({c}));
  for (int i = 0; i < 5; ++i) {
    c = after(c, 40);
    script.push(procStat({c}));
  }
  ProcessMonitor monitor(script.source());
  monitor.update();
  monitor.update();
  EXPECT_DOUBLE_EQ(monitor.smoothedCpuLoad(), 100);
  // Each step moves a fifth of the way to 40: 100 + (40 - 100) / 5 = 88, then 78.4 and 70.72, with
  // values kept to two decimals (64.576 as 64.58).
  const double expected[] = {88, 78.4, 70.72, 64.58, 59.66};
  for (double e : expected) {
    monitor.update();
    EXPECT_DOUBLE_EQ(monitor.currentCpuLoad(), 40);
    EXPECT_DOUBLE_EQ(monitor.smoothedCpuLoad(), e);
  }
  // No answer (the script is used up) changes nothing.
  monitor.update();
  EXPECT_DOUBLE_EQ(monitor.currentCpuLoad(), 40);
  EXPECT_DOUBLE_EQ(monitor.smoothedCpuLoad(), 59.66);
}

TEST(ProcessMonitor, SamplerThreadPublishesAndStopsPromptlyAndRestarts) {
  auto script = std::make_unique<ScriptedSource>();
  Cpu c{100, 0, 100, 100, 0, 0, 0, 0};
  script->push(procStat({c}));
  c = after(c, 30);
  script->push(procStat({c}));
  ProcessMonitor monitor(script->source());
  monitor.start();
  monitor.start();  // nothing when running
  EXPECT_TRUE(waitUntil([&] { return monitor.currentCpuLoad() == 30; }));
  EXPECT_DOUBLE_EQ(monitor.smoothedCpuLoad(), 30);
  const auto before = std::chrono::steady_clock::now();
  monitor.stop();  // cuts the 500 ms wait short
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The reads counted at stop are the baseline; more can only come from the restarted sampler,
  // which keeps reading after the script is used up.
  const int reads = script->reads();
  monitor.start();
  EXPECT_TRUE(waitUntil([&] { return script->reads() > reads; }));
  monitor.stop();
}

}  // namespace
