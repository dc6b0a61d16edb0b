#include "shared/OmbrelSemaphore.h"

#include <chrono>

void OmbrelSemaphore::notify() {
  // Notify while holding the mutex: a waiter that owns this semaphore on its stack may
  // destroy it as soon as it sees the signal, so nothing may touch it after unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  condition_.notify_one();
}

void OmbrelSemaphore::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

void OmbrelSemaphore::waitFor(uint64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Clamp so that a huge interval cannot overflow the deadline arithmetic.
  constexpr uint64_t kMaxWaitMs = uint64_t{1} << 40;
  condition_.wait_for(lock, std::chrono::milliseconds(milliseconds < kMaxWaitMs ? milliseconds : kMaxWaitMs),
                      [this] { return signalled_; });
  signalled_ = false;
}

void OmbrelSemaphore::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}
