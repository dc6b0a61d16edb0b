#include "shared/UtilsProcess.h"

#include <time.h>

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

}  // namespace Utils
