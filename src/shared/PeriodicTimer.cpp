#include "shared/PeriodicTimer.h"

#include "shared/Platform.h"

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::start(const char* name, Callback callback, void* userData, uint64_t intervalMs) {
  if (running_.load()) return;
  // A thread left from a run that the callback ended by itself.
  if (thread_.joinable()) thread_.join();
  callback_ = std::move(callback);
  userData_ = userData;
  intervalMs_ = intervalMs;
  name_ = name != nullptr ? name : "periodicTimer";
  running_.store(true);
  started_.reset();
  wake_.reset();
  thread_ = std::thread(&PeriodicTimer::threadBody, this);
  started_.wait();
}

void PeriodicTimer::stop() {
  running_.store(false);
  wake_.notify();
  if (!thread_.joinable()) return;
  // Stopping from the callback would join the calling thread itself: only end the
  // loop then; the owner's next start or stop joins the thread.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void PeriodicTimer::threadBody() {
  Platform::setThreadName(name_.c_str());
  started_.notify();
  while (running_.load()) {
    wake_.waitFor(intervalMs_);
    if (!running_.load()) break;
    if (callback_ && !callback_(userData_)) break;
  }
  running_.store(false);
}
