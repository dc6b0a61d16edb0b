#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/OmbrelSemaphore.h"

// A named thread that calls a function at a fixed interval until stopped or until
// the function returns false (the router's one-second "mainTimer").
//
// The first call comes one interval after start; the interval runs from the end of
// one call to the start of the next, so calls drift by the time a call takes.
//
// start and stop are called by the owner's thread, never from the callback (stop
// joins the timer thread). A stopped timer can be started again. The callback and
// user data must stay valid until stop returns.
class PeriodicTimer {
 public:
  // Called on the timer thread with the user data; false ends the timer.
  using Callback = std::function<bool(void* userData)>;

  PeriodicTimer() = default;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  virtual ~PeriodicTimer();

  // Nothing when already running. Returns once the timer thread has registered its
  // name: the given one, or "periodicTimer" for none.
  void start(const char* name, Callback callback, void* userData, uint64_t intervalMs);

  // Ends the timer and joins its thread: returns after a callback in progress has
  // ended. The sleep between calls is cut short.
  void stop();

  // False before start, after stop, and once the callback has returned false.
  bool isRunning() const { return running_.load(); }

 private:
  void threadBody();

  // Set by start on the owner's thread before the timer thread exists, then read
  // only by the timer thread.
  Callback callback_;
  void* userData_ = nullptr;
  uint64_t intervalMs_ = 0;
  std::string name_;

  std::atomic<bool> running_{false};  // written by owner and timer thread
  std::thread thread_;                // owner's thread only
  OmbrelSemaphore started_;           // timer thread has registered its name
  OmbrelSemaphore wake_;              // cuts the sleep short on stop
};
