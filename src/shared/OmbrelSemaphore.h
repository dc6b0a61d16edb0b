#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// An auto-reset binary event: one thread tells another that something has happened
// (start and stop hand-shakes, wake-ups, waits that a stop can cut short).
//
// A notify that finds no waiter stays recorded and ends the next wait at once;
// several notifies before a wait count as one. Every member is safe from any
// thread; the semaphore is meant for one waiter at a time.
class OmbrelSemaphore {
 public:
  OmbrelSemaphore() = default;
  OmbrelSemaphore(const OmbrelSemaphore&) = delete;
  OmbrelSemaphore& operator=(const OmbrelSemaphore&) = delete;
  virtual ~OmbrelSemaphore() = default;

  void notify();

  // Blocks until signalled, then clears the signal.
  void wait();

  // As wait, but ends after the given time even without a signal. The signal is
  // cleared either way and the caller is not told which ended the wait.
  void waitFor(uint64_t milliseconds);

  // Forgets a pending signal.
  void reset();

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;  // guarded by mutex_
};
