/*
 * Reads the monotonic and wall clocks as nanosecond or millisecond counts. Stopwatch takes a
 * monotonic start when built, freezes the stop on the first end call, and measures against the
 * live clock until then.
 */
#include <time.h>

#include "shared/UtilsProcess.h"

namespace Utils {

namespace {
int64_t readClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int64_t steadyNowNs() { return readClockNs(CLOCK_MONOTONIC); }
int64_t steadyNowMs() { return steadyNowNs() / 1000000; }
int64_t systemNowMs() { return readClockNs(CLOCK_REALTIME) / 1000000; }

Stopwatch::Stopwatch() : start(static_cast<uint64_t>(steadyNowNs())), stop(0), running(true) {}

void Stopwatch::end() {
  if (!running) return;
  stop = static_cast<uint64_t>(steadyNowNs());
  running = false;
}

uint64_t Stopwatch::elapsedNs() const {
  const uint64_t until = running ? static_cast<uint64_t>(steadyNowNs()) : stop;
  return until - start;
}

}  // namespace Utils
