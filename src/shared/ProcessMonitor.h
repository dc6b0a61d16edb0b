#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "shared/OmbrelSemaphore.h"

namespace Sys {

// The machine's CPU load over the interval between two samples of the kernel's
// per-processor time counters (/proc/stat).
//
// Not thread-safe: one owner calls sample (the process monitor's sampler thread, or
// a test).
class CpuLoad {
 public:
  // Answers the current text of /proc/stat, or "" when it cannot be read. Tests
  // inject their own texts.
  using Source = std::function<std::string()>;

  // Per processor, the cumulated times in clock ticks. kernel includes idle, the
  // same way the load formula expects it.
  struct ProcessorTimes {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
  };
  // Keyed by the processor number of its "cpuN" line, so processors that go offline
  // or come back between two samples are compared only with themselves.
  using Sample = std::map<int, ProcessorTimes>;

  // Reads /proc/stat.
  CpuLoad();
  explicit CpuLoad(Source source);
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  virtual ~CpuLoad() = default;

  // Percent since the previous sample (the average over the processors whose time
  // advanced), or -1 when there is no answer: no previous sample, no readable
  // source, no processor line, or no processor time passed. Every readable sample
  // becomes the previous one.
  double sample();

  // -1 for a negative x; else min(x, 100) rounded to two decimals (halves away from zero).
  static double roundPercent(double x);

  // The processor lines ("cpu0 ...") of a /proc/stat text; the total "cpu" line and
  // lines with fewer than four counters are left out. Idle is idle + iowait; kernel is
  // system + irq + softirq + steal + idle; user is user + nice (guest time is already
  // inside user and nice).
  static Sample parse(const std::string& text);

  // Processors in the last readable sample (0 before the first one).
  size_t processorCount() const { return previous_.size(); }

 private:
  Source source_;
  Sample previous_;
  bool hasPrevious_ = false;
};

// Measures the machine's CPU load on its own thread "processMonitor" and publishes a
// current and a smoothed value (percent, two decimals).
//
// start and stop are called by the owner's thread (never from the sampler thread);
// the loads may be read from any thread. A stopped monitor can be started again.
class ProcessMonitor {
 public:
  ProcessMonitor() = default;
  // A monitor over another source of /proc/stat texts (tests).
  explicit ProcessMonitor(CpuLoad::Source source);
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;
  virtual ~ProcessMonitor();

  // Launches the sampler thread; nothing when already running.
  void start();
  // Clears running, cuts the sampler's wait short and joins it.
  void stop();

  // 0 until the first valid sample (which needs two readings about 100 ms apart).
  double currentCpuLoad() const { return currentLoad_.load(); }
  double smoothedCpuLoad() const { return smoothedLoad_.load(); }

  // One sampling step: takes a sample and, when it is a number from 0 up, publishes
  // it as the current load and folds it into the smoothed load (the first one is
  // taken as it is; then 0.8 of the old value and the rest of the new one). Run by
  // the sampler thread; tests call it directly on a monitor they have not started.
  void update();

 private:
  void threadBody();

  CpuLoad cpuLoad_;                      // sampler thread (or update's caller) only
  bool hasSmoothed_ = false;             // sampler thread (or update's caller) only
  std::atomic<double> currentLoad_{0.0};
  std::atomic<double> smoothedLoad_{0.0};

  std::atomic<bool> running_{false};  // written by the owner's thread
  std::thread thread_;                // owner's thread only
  OmbrelSemaphore wake_;              // cuts the sampler's waits short on stop
};

}  // namespace Sys
