#pragma once

#include <cstdint>
#include <functional>

// What housekeeping reads of the outside world, injectable so tests can drive the
// one-second tick without waiting: the steady clock and the smoothed CPU load.
//
// Threads: called on "ztMainQ" (housekeeping) and on the start thread; implementations
// must be safe to call from any thread.
class IRouterClock {
 public:
  virtual ~IRouterClock() = default;
  // Milliseconds of a monotonic clock.
  virtual int64_t steadyNowMs() const = 0;
};

// The real steady clock.
class SteadyRouterClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override;
};

// Smoothed system CPU load in percent (0 to 100).
using CpuLoadSource = std::function<double()>;

// The report refresh marks that housekeeping keeps between ticks. "ztMainQ" only.
struct ReportSchedule {
  bool linkGraphDirty = false;
  int64_t lastLinkGraphMs = 0;
  uint64_t linkGraphsProduced = 0;
  bool routeMapDirty = false;
  int64_t lastRouteMapMs = 0;
  uint64_t routeMapsProduced = 0;
  int64_t nextStatusReportMs = 0;
  uint64_t statusReportsProduced = 0;

  // Start: both documents marked changed and never produced, the status report due
  // at the first housekeeping pass.
  void reset() {
    *this = ReportSchedule();
    linkGraphDirty = true;
    routeMapDirty = true;
  }
};
