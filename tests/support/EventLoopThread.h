#pragma once

#include <event2/event.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/Platform.h"

// An i/o thread of the test's own: one event base, looping until destruction.
class EventLoopThread {
 public:
  EventLoopThread() {
    Platform::initialize();
    base_ = event_base_new();
    thread_ = std::thread([this] {
      event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
      exited_ = true;
    });
  }
  ~EventLoopThread() {
    // A break that comes before the loop has begun is forgotten when it begins: repeat.
    while (!exited_) {
      event_base_loopbreak(base_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    event_base_free(base_);
  }
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;
  event_base* base() const { return base_; }

 private:
  event_base* base_ = nullptr;
  std::atomic<bool> exited_{false};
  std::thread thread_;
};
