#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace Sys {

// Lets another program poke this process through a POSIX named semaphore: each
// sem_post on "/" followed by the sanitised name gives one callback, in order
// (posts that arrive while a callback runs are counted and delivered one after the
// other). The router uses it to re-check its peering configuration on demand.
//
// The semaphore is created when missing, or opened when another process made it
// first, and is never unlinked: a poking program may hold it open.
//
// start and stop are called by the owner's thread, never from the callback. The
// callback runs on the listener thread "sigListener:" plus the name; it and the user
// data must stay valid until stop returns. A stopped listener can be started again.
class SignalListener {
 public:
  using Callback = void (*)(void* userData);

  // How long the listener waits for a post before it looks at its running flag:
  // stop never depends on posting a semaphore that another process could take.
  static constexpr uint64_t kPollIntervalMs = 100;

  SignalListener() = default;
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  virtual ~SignalListener();

  // Stops a previous run, opens the semaphore and launches the thread. False (and
  // an error logged, tag "Sys") when the semaphore cannot be opened or created.
  bool start(const char* name, Callback callback, void* userData);

  // Clears running, joins the thread (it notices within kPollIntervalMs), closes the
  // semaphore. Nothing when not started.
  void stop();

  // The system name of the semaphore: "/" and the name with every character that is
  // not printable, white space, ',', '/', ';' or '\' replaced by '_'.
  static std::string semaphoreName(const char* name);

  bool isRunning() const { return running_.load(); }

 private:
  void threadBody();

  // Set by start before the thread exists, then read by the thread.
  std::string name_;
  Callback callback_ = nullptr;
  void* userData_ = nullptr;
  sem_t* semaphore_ = SEM_FAILED;  // owner's thread opens and closes it

  std::atomic<bool> running_{false};
  std::thread thread_;  // owner's thread only
};

}  // namespace Sys
