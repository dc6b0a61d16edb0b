/*
 * Runs the watchdog thread, and starts and stops it, using a semaphore and three atomics.
 * configure corrects the settings under the mutex, reaps any old thread and starts a new one. stop
 * clears running_ and signals the semaphore, so the thread's current wait ends at once. The thread
 * copies the settings once at start. In each round it queues a probe that sets probeAnswered_,
 * then polls every 100 ms until the probe runs or the hang time passes.
 */
#include "shared/ExecutorWatchdog.h"

#include <string>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "TE";
constexpr const char* kDashes = "---------------------------------------------------------------";
constexpr int64_t kPollMs = 100;
constexpr int64_t kPauseAfterReportMs = 2000;
}  // namespace

void ExecutorWatchdog::configure(const Settings* settings) {
  // A call while the thread runs is ignored; new settings take effect only after stop and a later
  // configure.
  if (running_.load()) return;
  const std::string name = executor_.getName();
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (settings != nullptr) settings_ = *settings;
    if (settings_.hangDetectionMs < kMinHangDetectionMs) settings_.hangDetectionMs = kMinHangDetectionMs;
    // Hang 2000 with interval 3000 gives 4000 >= 3000, so the interval becomes 4000 with a
    // warning; the defaults 2000 and 5000 pass untouched.
    if (settings_.hangDetectionMs * 2 >= settings_.intervalMs) {
      settings_.intervalMs = settings_.hangDetectionMs * 2;
      ZT_LOG_W(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
               name.c_str(), static_cast<int>(settings_.intervalMs), static_cast<int>(settings_.hangDetectionMs));
    }
  }
  // A thread left from an earlier run has already been asked to stop; reap it.
  if (thread_.joinable()) thread_.join();
  semaphore_.reset();
  // running_ must be true before the thread starts, since its loop ends as soon as
  // sleepUnlessStopped reads it false.
  running_.store(true);
  thread_ = std::thread(&ExecutorWatchdog::threadBody, this);
  enabled_.store(true);
}

void ExecutorWatchdog::stop() {
  enabled_.store(false);
  // Returns early only when nothing runs and no thread is left to join, so a second stop, or the
  // destructor after stop, does nothing.
  if (!running_.exchange(false) && !thread_.joinable()) return;
  semaphore_.notify();
  if (thread_.joinable()) thread_.join();
}

ExecutorWatchdog::Settings ExecutorWatchdog::settings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  Settings copy = settings_;
  copy.enabled = enabled_.load();
  return copy;
}

bool ExecutorWatchdog::sleepUnlessStopped(int64_t ms) {
  if (!running_.load()) return false;
  // A negative ms waits 0; running_ is read again afterwards so a wait cut short by stop reports
  // the stop.
  semaphore_.waitFor(static_cast<uint64_t>(ms > 0 ? ms : 0));
  return running_.load();
}

void ExecutorWatchdog::threadBody() {
  const std::string name = executor_.getName();
  Platform::setThreadName((name + "-WD").c_str());
  ZT_LOG_D(kTag, "starting watchdog('%s')", name.c_str());
  const Settings settings = this->settings();

  while (sleepUnlessStopped(settings.intervalMs)) {
    if (!enabled_.load()) {
      ZT_LOG_W(kTag, "watchdog('%s') is currently disabled", name.c_str());
      continue;
    }
    probeAnswered_.store(false);
    // A stopped executor cannot answer; that is not a hang.
    if (!executor_.submit("watchdogThread", [this] { probeAnswered_.store(true); }, TaskExecutor::kPushFront, 0, -1)) {
      continue;
    }
    const int64_t probeSentMs = Utils::steadyNowMs();
    bool keepWatching = true;
    while (!probeAnswered_.load()) {
      if (!sleepUnlessStopped(kPollMs)) {
        keepWatching = false;
        break;
      }
      // With hangDetectionMs 2000 the report comes on the first 100 ms poll at least 2000 ms after
      // the probe was queued.
      if (Utils::steadyNowMs() - probeSentMs < settings.hangDetectionMs) continue;

      TaskExecutor::Statistics stats;
      executor_.getStatistics(&stats);
      const std::string active = executor_.activeOperationName();
      ZT_LOG_F(kTag, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name.c_str(),
               static_cast<unsigned long long>(stats.normalPriorityQueueDepth + stats.lowPriorityQueueDepth),
               static_cast<unsigned long long>(stats.count), active.c_str());
      ZT_LOG_F(kTag, "    No operations on the stack");
      ZT_LOG_F(kTag, "%s", kDashes);
      if (!sleepUnlessStopped(kPauseAfterReportMs)) {
        keepWatching = false;
        break;
      }
      // A task that ran long but returned during the pause is not a hang to abort for.
      if (probeAnswered_.load()) {
        ZT_LOG_W(kTag, "watchdog('%s') recovered - the queue answered after the hang report", name.c_str());
        break;
      }
      if (!settings.abortOnHang) break;  // the old probe stays queued
      Platform::abortProcess();
      // Still here in debug-on-abort mode: keep polling the same probe.
    }
    if (!keepWatching) break;
  }
  ZT_LOG_D(kTag, "watchdog('%s') stopped", name.c_str());
}
