#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "shared/OmbrelSemaphore.h"

class TaskExecutor;

// Watches one TaskExecutor from a thread of its own, named after the executor with
// "-WD" appended: every interval it puts a probe task at the front of the normal
// queue and, when the probe has not run within the hang time, logs a fatal report
// naming the task being run. It then pauses and looks again: a probe answered
// meanwhile means the queue recovered (logged, and the watching goes on); one still
// unanswered, with abortOnHang, stops the process (Platform::abortProcess; in
// debug-on-abort mode that returns and the report repeats while the hang lasts).
//
// Owned by its executor, which must outlive it. configure and stop are called by
// the executor's owner; the watchdog thread only submits probes and reads the
// executor's statistics under its queue mutex.
class ExecutorWatchdog {
 public:
  // The same values as the "watchdog" configuration record.
  struct Settings {
    bool enabled = true;
    int64_t intervalMs = 5000;
    int64_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int64_t slowExecutionThresholdMs = 100;
  };

  static constexpr int64_t kMinHangDetectionMs = 2000;

  explicit ExecutorWatchdog(TaskExecutor& executor) : executor_(executor) {}
  ExecutorWatchdog(const ExecutorWatchdog&) = delete;
  ExecutorWatchdog& operator=(const ExecutorWatchdog&) = delete;
  ~ExecutorWatchdog() { stop(); }

  // Nothing when the thread runs. Copies the settings (null keeps the current copy),
  // corrects them, starts the thread and marks the watchdog enabled.
  void configure(const Settings* settings);

  // Marks the watchdog disabled and joins its thread when it runs.
  void stop();

  bool isRunning() const { return running_.load(); }
  // The copy in use (after the corrections of configure).
  Settings settings() const;

 private:
  void threadBody();
  // Waits up to ms for a stop; false when the watchdog has been stopped.
  bool sleepUnlessStopped(int64_t ms);

  TaskExecutor& executor_;

  // The copy is written by configure only while the thread does not run and then
  // read by the thread; settingsMutex_ lets settings() read it from elsewhere.
  mutable std::mutex settingsMutex_;
  Settings settings_;
  std::atomic<bool> enabled_{true};  // the copy's enabled flag, cleared by stop

  std::atomic<bool> running_{false};
  std::atomic<bool> probeAnswered_{false};  // set by the probe task on the worker
  OmbrelSemaphore semaphore_;               // cuts the thread's waits short on stop
  std::thread thread_;                      // owner's thread only
};
