#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjects.h"
#include "net/IConnectionHost.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "shared/IPoolBase.h"
#include "shared/TaskExecutor.h"

// The JSON status report: identity, clock and CPU, the main queue's statistics,
// connection and routing counts, links on request, traffic totals with smoothed rates,
// load against the configured limits and the primary buffer pool's statistics.
namespace RouterReports {

// ceil(x * 10^digits) / 10^digits: every rate and percentage of the report.
double roundUp(double x, int digits);

// One smoothed rate: the increase per report interval, smoothed with alpha = 2 / (dt + 1)
// where dt is the seconds since the previous update.
struct RateEma {
  double value = 0;
  double lastSample = 0;
  uint64_t lastTimeMs = 0;

  // Nothing when timeMs is not later than the previous update.
  void update(double sample, uint64_t timeMs);
};

// Everything of the world outside the routing state that the report shows, taken by
// the caller (so a test can fix it).
struct StatusReportFacts {
  std::string hostName;
  std::string instanceId;
  int64_t wallNowMs = 0;
  int64_t processStartMs = 0;
  double cpuLoad = 0;
  double cpuLoadSmoothed = 0;
};

// The routing state and statistics the report reads; all borrowed, read on "ztMainQ".
struct StatusReportSources {
  const ConfigurationObjects::ZentrailServer& configuration;
  const ConnectionMap& connections;
  const RoutingMap& routing;
  const PeerTrackerMap& peers;
  const RouterTrafficCounters& counters;
  TaskExecutor::Statistics queue;
  std::array<TaskExecutor::CategoryStatistics, 5> categories;
  PoolStatistics pool;
};

// The report's schedule and smoothed rates. "ztMainQ" only.
class StatusReporter {
 public:
  // After start: the first report comes at the first housekeeping pass.
  void reset() { *this = StatusReporter(); }
  bool isDue(int64_t steadyNowMs) const { return steadyNowMs >= nextDueMs_; }
  // Samples the five rates at `steadyNowMs`, schedules the next report and builds
  // the document.
  nlohmann::json produce(const StatusReportSources& sources, const StatusReportFacts& facts, int64_t steadyNowMs);

 private:
  int64_t nextDueMs_ = 0;
  RateEma healthChecks_;
  RateEma ops_;
  RateEma rx_;
  RateEma tx_;
  RateEma throughput_;
};

// The document for the rates as they stand (no sampling).
nlohmann::json buildStatusReport(const StatusReportSources& sources, const StatusReportFacts& facts,
                                 const RateEma& healthChecks, const RateEma& ops, const RateEma& rx, const RateEma& tx,
                                 const RateEma& throughput);

}  // namespace RouterReports
