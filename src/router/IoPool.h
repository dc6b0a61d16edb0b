#pragma once

#include <event2/event.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The router's i/o pools: each one libevent event base with one thread "iod-%p" that
// runs its loop. Every socket, listener, link and timer of the router goes to the pool
// handed out least often since the pools were opened.
//
// Threads: open and close are called by the router's start and stop thread, never on a
// pool thread (close joins them). pick may be called from any thread. The table, its
// existence and every `users` count are guarded by mutex_.
//
// Ownership: each IoPool owns its event base. Whoever registers events on a base
// (listeners, DNS bases, links) must free them before close frees the bases.
class IoPools {
 public:
  struct EventBaseDeleter {
    void operator()(event_base* base) const noexcept { event_base_free(base); }
  };
  using EventBasePtr = std::unique_ptr<event_base, EventBaseDeleter>;

  struct IoPool {
    int32_t index = 0;
    EventBasePtr eventBase;
    int32_t users = 0;  // hand-outs since open; never decremented
    std::thread thread;
  };

  IoPools() = default;
  IoPools(const IoPools&) = delete;
  IoPools& operator=(const IoPools&) = delete;
  ~IoPools() { close(); }

  // Creates `count` pools (at least 1) and returns once every loop thread exists.
  // Nothing when the table exists. A base that cannot be made prints "Couldn't open
  // event base" on standard output and ends the process with exit code 1.
  void open(int32_t count);

  // The least-used pool's base (lowest index on a tie), counting the hand-out; null
  // when the pools are not open.
  event_base* pick();

  // Ends every loop, joins the threads and frees the bases. Safe when not open.
  void close();

  // libevent's lock support, needed before any base is made; once per process.
  static void enableThreadSupport();

  bool isOpen() const;
  size_t size() const;
  // The hand-out counts by index (for tests and the status report).
  std::vector<int32_t> userCounts() const;
  // The base of pool `index`, null when out of range.
  event_base* baseAt(size_t index) const;

 private:
  static void loopBody(event_base* base);

  mutable std::mutex mutex_;
  std::unique_ptr<std::vector<IoPool>> pools_;  // guarded by mutex_
};
