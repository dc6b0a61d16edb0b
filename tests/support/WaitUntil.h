#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `condition` every 2 ms until it holds or `limit` has passed; answers whether it
// held. Tests wait on other threads with this, never with a bare sleep. The default limit
// is generous: a wait that succeeds returns as soon as its condition holds, and a loaded
// machine running a sanitizer build can take seconds for what is quick alone.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
