/*
 * Runs one listener thread that waits on a named POSIX semaphore with a monotonic timeout, so each
 * wake either delivers one post to the callback or lets the thread re-check its running flag.
 * start opens the semaphore before launching the thread, and stop joins the thread before closing
 * it.
 */
#include "shared/SignalListener.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"

namespace Sys {

namespace {

constexpr const char* kTag = "Sys";

// Owner and group may post: the router and the operators' tools that poke it.
constexpr mode_t kSemaphoreMode = 0660;

// Absolute CLOCK_MONOTONIC time `milliseconds` from now, carrying whole seconds out of the
// nanoseconds: tv_nsec 900000000 plus 250 ms gives 1150000000 ns, so one second is added and
// tv_nsec becomes 150000000.
timespec deadlineAfter(uint64_t milliseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (milliseconds % 1000) * 1000000ull;
  now.tv_sec += static_cast<time_t>(milliseconds / 1000 + ns / 1000000000ull);
  now.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return now;
}

}  // namespace

SignalListener::~SignalListener() { stop(); }

std::string SignalListener::semaphoreName(const char* name) { return "/" + Utils::sanitizeName(name); }

bool SignalListener::start(const char* name, Callback callback, void* userData) {
  // Any earlier run is joined first, so its thread never reads the fields set below.
  stop();
  name_ = name != nullptr ? name : "";
  callback_ = callback;
  userData_ = userData;
  const std::string systemName = semaphoreName(name);
  // With O_CREAT an existing semaphore is opened with its current count; only a newly created one
  // starts at 0.
  semaphore_ = ::sem_open(systemName.c_str(), O_CREAT | O_CLOEXEC, kSemaphoreMode, 0);
  if (semaphore_ == SEM_FAILED) {
    const int error = errno;
    ZT_LOG_E(kTag, "sem_open('%s') failed with errno=%d (%s)", systemName.c_str(), error, std::strerror(error));
    return false;
  }
  running_.store(true);
  thread_ = std::thread(&SignalListener::threadBody, this);
  return true;
}

void SignalListener::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  if (semaphore_ != SEM_FAILED) {
    ::sem_close(semaphore_);
    semaphore_ = SEM_FAILED;
  }
}

void SignalListener::threadBody() {
  Platform::setThreadName(("sigListener:" + name_).c_str());
  while (running_.load()) {
    const timespec deadline = deadlineAfter(kPollIntervalMs);
    if (::sem_clockwait(semaphore_, CLOCK_MONOTONIC, &deadline) != 0) {
      const int error = errno;
      // Timeouts and signals only lead back to the running check; any other error ends the thread,
      // and clearing running lets isRunning report it.
      if (error == ETIMEDOUT || error == EINTR) continue;
      ZT_LOG_E(kTag, "waiting on semaphore '%s' failed with errno=%d (%s)", name_.c_str(), error,
               std::strerror(error));
      running_.store(false);
      break;
    }
    if (!running_.load()) {
      // Taken while stopping: give it back so the next run delivers it.
      ::sem_post(semaphore_);
      break;
    }
    ZT_LOG_D(kTag, "semaphore '%s' signalled", name_.c_str());
    if (callback_ != nullptr) callback_(userData_);
  }
}

}  // namespace Sys
