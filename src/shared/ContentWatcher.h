#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "shared/OmbrelSemaphore.h"

// Polls one source on a thread of its own ("contentWatcher") and reports to a callback:
// a file, whose modification time it watches, or a command line marked by a leading
// "@", whose output it hands over on every cycle (the router's peering source).
//
// Modification times are compared to the nanosecond, so a rewrite within the same
// second is still seen. A time of 0 (the epoch) is never reported.
//
// Threads: start and stop run on the owner's thread, never from the callback (stop joins
// the watcher thread). The callback runs on the watcher thread. Stopping cancels a
// command that is running, so an orderly stop never waits out a slow command. The
// callback and the user data must stay valid until stop returns.
class ContentWatcher {
 public:
  enum NotificationType_t : int {
    ntFirstSeen = 0,  // the file was seen for the first time
    ntChanged = 1,    // the file changed, or the command produced output
  };
  using Callback = std::function<void(ContentWatcher* watcher, NotificationType_t type, void* userData,
                                      const uint8_t* data, size_t length)>;
  // A command gets this long per cycle before it is killed.
  static constexpr uint64_t kCommandTimeoutMs = 15000;

  ContentWatcher() = default;
  ContentWatcher(const ContentWatcher&) = delete;
  ContentWatcher& operator=(const ContentWatcher&) = delete;
  virtual ~ContentWatcher();

  // Nothing when already running. Does not wait for the thread. An interval below 1
  // polls once and then waits for stop.
  void start(const char* name, int intervalSecs, void* userData, Callback callback);
  // Ends the watcher and joins its thread; a running command is cancelled.
  void stop();

  bool isRunning() const { return running_.load(); }
  const std::string& name() const { return name_; }
  // Polls (or command runs) finished since start (tests).
  uint64_t cycleCount() const { return cycles_.load(); }

 private:
  void threadBody();
  void pollFile();
  void runCommandOnce();

  // Set by start before the thread exists, then read by the watcher thread only.
  std::string name_;
  void* userData_ = nullptr;
  int intervalSecs_ = 0;
  Callback callback_;

  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};  // read by the running command's wait
  std::atomic<uint64_t> cycles_{0};
  std::thread thread_;               // owner's thread only
  OmbrelSemaphore started_;
  OmbrelSemaphore stopped_;
  OmbrelSemaphore wake_;

  // Watcher thread only.
  bool seen_ = false;
  timespec lastModified_{0, 0};
};
