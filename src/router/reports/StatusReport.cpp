/*
 * Builds the router's JSON status report from borrowed routing state, traffic counters and
 * caller-supplied facts, and keeps the five smoothed rates the report shows.
 * StatusReporter::produce first advances each RateEma with the current counter, sets the next due
 * time from the configured interval, and then hands the rates to buildStatusReport. That function
 * reads everything else and assembles the document key by key. Link counts and per-peer entries
 * are added only when the status settings ask for them, and every rate and percentage is rounded
 * upwards to three decimals.
 */
#include "router/reports/StatusReport.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "router/reports/RouteMapAndLinkGraph.h"

namespace RouterReports {
namespace {

// The statistics categories of "ztMainQ" by their report names.
constexpr const char* kCategoryNames[] = {"streamPackets", "houseKeeping", "connections", "streams", "rt"};

// A zero limit reports 0 instead of dividing by zero; otherwise the share is rounded up, e.g. 7 of
// 300 gives 2.3333…, and ceil(2333.33)/1000 = 2.334.
double percentOf(uint64_t count, uint32_t limit) {
  return limit == 0 ? 0.0 : roundUp(100.0 * static_cast<double>(count) / static_cast<double>(limit), 3);
}

nlohmann::json timings(uint64_t average, uint64_t maximum, uint64_t minimum) {
  return {{"avgExecNanos", average}, {"maxExecNanos", maximum}, {"minExecNanos", minimum}};
}

nlohmann::json queueSection(const StatusReportSources& sources, const RateEma& ops) {
  const TaskExecutor::Statistics& q = sources.queue;
  nlohmann::json section = timings(q.avgExecNanos, q.maxExecNanos, q.minExecNanos);
  nlohmann::json detailed = nlohmann::json::object();
  // categories holds five entries, matched by position to the five names of kCategoryNames.
  for (size_t i = 0; i < sources.categories.size(); ++i) {
    const TaskExecutor::CategoryStatistics& c = sources.categories[i];
    detailed[kCategoryNames[i]] = timings(c.avgExecNanos, c.maxExecNanos, c.minExecNanos);
  }
  section["detailedTimings"] = std::move(detailed);
  section["lowPriorityQueueDepth"] = q.lowPriorityQueueDepth;
  section["lowPriorityQueueFailures"] = q.lowPriorityQueueFailures;
  section["lowPriorityQueueMaxDepth"] = q.lowPriorityQueueMaxDepth;
  section["normalPriorityQueueDepth"] = q.normalPriorityQueueDepth;
  section["normalPriorityQueueFailures"] = q.normalPriorityQueueFailures;
  section["normalPriorityQueueMaxDepth"] = q.normalPriorityQueueMaxDepth;
  section["normalTaskBias"] = static_cast<int64_t>(sources.configuration.normalTaskQueueBias);
  section["ops"] = {{"count", q.count}, {"rateEma", roundUp(ops.value, 3)}};
  section["spuriousWakeups"] = q.spuriousWakeups;
  section["wakeUps"] = q.wakeUps;
  return section;
}

nlohmann::json peerDetails(const PeerConnectionTracker& tracker) {
  nlohmann::json entry = {{"failedConnections", tracker.failedConnections},
                          {"id", tracker.id},
                          {"state", static_cast<int64_t>(tracker.state)}};
  const IConnection* live = tracker.liveLink.get();
  // A tracker without a live link reports only its failure count, id and state.
  if (live == nullptr) return entry;
  entry["name"] = live->getName();
  entry["domainName"] = live->getDomainName();
  entry["allowsTraffic"] = live->allowsTraffic();
  entry["address"] = live->getAddress();
  // type is 2 for a mesh leaf and 1 for any other live peer.
  entry["type"] = static_cast<int64_t>(live->isMeshLeaf() ? 2 : 1);
  nlohmann::json caps = nlohmann::json::array();
  for (const std::string& capability : live->getCapabilities()) caps.push_back(capability);  // a set: ascending
  entry["caps"] = std::move(caps);
  // The rtMs, rtRating and procMs keys appear only when the link reports supportsPeerRt.
  if (live->supportsPeerRt()) {
    entry["rtMs"] = static_cast<uint64_t>(live->getRtMs());
    entry["rtRating"] = static_cast<uint64_t>(live->getRtRating());
    entry["procMs"] = static_cast<double>(live->getProcMs());
  }
  return entry;
}

}  // namespace

double roundUp(double x, int digits) {
  // Rounds toward +infinity, so a small positive value never shows as 0: roundUp(0.0001, 3) gives
  // 0.001, and roundUp(-1.2345, 3) gives -1.234.
  const double scale = std::pow(10.0, digits);
  return std::ceil(x * scale) / scale;
}

void RateEma::update(double sample, uint64_t timeMs) {
  // A repeated or earlier timestamp is ignored, which also keeps dt positive; because lastTimeMs
  // starts at 0, a call at time 0 does nothing.
  if (timeMs <= lastTimeMs) return;
  const double dt = static_cast<double>(timeMs - lastTimeMs) / 1000.0;
  // alpha is 1 when dt is one second, so value becomes the whole increase; at dt = 9 s alpha is
  // 0.2, e.g. an increase of 500 over a previous value of 100 gives 0.2*500 + 0.8*100 = 180.
  const double alpha = 2.0 / (dt + 1.0);
  // The first update compares against a lastSample of 0, so its increase is the counter's whole
  // value.
  value = alpha * (sample - lastSample) + (1.0 - alpha) * value;
  lastSample = sample;
  lastTimeMs = timeMs;
}

nlohmann::json StatusReporter::produce(const StatusReportSources& sources, const StatusReportFacts& facts,
                                       int64_t steadyNowMs) {
  const RouterTrafficCounters& c = sources.counters;
  const uint64_t bytesIn = c.bytesIn.load();
  const uint64_t bytesOut = c.bytesOut.load();
  const auto now = static_cast<uint64_t>(steadyNowMs);
  // Throughput samples the sum of both byte counters, read once here.
  healthChecks_.update(static_cast<double>(c.healthChecks.load()), now);
  ops_.update(static_cast<double>(sources.queue.count), now);
  rx_.update(static_cast<double>(bytesIn), now);
  tx_.update(static_cast<double>(bytesOut), now);
  throughput_.update(static_cast<double>(bytesIn + bytesOut), now);
  // The next report falls intervalSecs after this one on the steady clock the caller passes; a
  // reset reporter has nextDueMs_ 0, so isDue is true at once.
  nextDueMs_ = steadyNowMs + static_cast<int64_t>(sources.configuration.statusReport.intervalSecs) * 1000;
  return buildStatusReport(sources, facts, healthChecks_, ops_, rx_, tx_, throughput_);
}

nlohmann::json buildStatusReport(const StatusReportSources& sources, const StatusReportFacts& facts,
                                 const RateEma& healthChecks, const RateEma& ops, const RateEma& rx, const RateEma& tx,
                                 const RateEma& throughput) {
  const ConfigurationObjects::ZentrailServer& configuration = sources.configuration;
  const RouterTrafficCounters& counters = sources.counters;
  const uint64_t bytesIn = counters.bytesIn.load();
  const uint64_t bytesOut = counters.bytesOut.load();

  uint64_t paths = 0;
  uint64_t reflectors = 0;
  for (const auto& [token, entry] : sources.routing.entries()) {
    // Each user of a stream (client, peer route or reflector) counts as two paths, e.g. 3 clients,
    // 1 peer route and a reflector give 5 users and 10 paths.
    const uint64_t users = entry.clients.size() + entry.peerRoutes.size() + (entry.reflector != nullptr ? 1 : 0);
    paths += 2 * users;
    if (entry.reflector != nullptr) ++reflectors;
  }
  const uint64_t streams = sources.routing.entryCount();

  nlohmann::json report = nlohmann::json::object();
  report["connections"] = {{"active", static_cast<uint64_t>(sources.connections.size())},
                           {"denied", counters.connectionsDenied.load()},
                           {"total", counters.connectionsTotal.load()}};
  report["domainName"] = configuration.domainName;
  report["healthChecks"] = {{"count", counters.healthChecks.load()}, {"rateEma", roundUp(healthChecks.value, 3)}};
  report["hostName"] = facts.hostName;
  report["id"] = configuration.id;
  report["instanceId"] = facts.instanceId;

  // Both counts stay 0 when includeLinks is off, so the clients and peers load percentages then
  // read 0.
  uint64_t clientCount = 0;
  uint64_t peerLinkCount = 0;
  const auto& statusSettings = configuration.statusReport;
  if (statusSettings.includeLinks) {
    nlohmann::json clientList = nlohmann::json::array();
    for (const auto& [id, link] : sources.connections.links()) {
      if (!link) continue;
      // Every non-null connection that is not a client counts as a peer link, whatever its linked
      // state.
      if (link->getType() == ctClient) {
        ++clientCount;
        if (statusSettings.includeClientLinkDetails) clientList.push_back(link->getAddress());
      } else {
        ++peerLinkCount;
      }
    }
    nlohmann::json clients = {{"count", clientCount}};
    if (statusSettings.includeClientLinkDetails) clients["list"] = std::move(clientList);

    // Sorting by id puts the peer list in ascending id order.
    std::vector<const PeerConnectionTracker*> trackers;
    for (const auto& [key, tracker] : sources.peers) {
      if (tracker) trackers.push_back(tracker.get());
    }
    std::sort(trackers.begin(), trackers.end(),
              [](const PeerConnectionTracker* a, const PeerConnectionTracker* b) { return a->id < b->id; });
    uint64_t configured = 0;
    uint64_t leafConnected = 0;
    uint64_t coreConnected = 0;
    nlohmann::json peerList = nlohmann::json::array();
    for (const PeerConnectionTracker* tracker : trackers) {
      // Only a peer of the peering configuration has an object this router dials it with.
      if (tracker->outboundLink) ++configured;
      // Only trackers with a live link count as connected, split by whether that link is a mesh
      // leaf.
      if (const IConnection* live = tracker->liveLink.get()) {
        if (live->isMeshLeaf()) {
          ++leafConnected;
        } else {
          ++coreConnected;
        }
      }
      if (statusSettings.includePeerLinkDetails) peerList.push_back(peerDetails(*tracker));
    }
    // configuredConnectedCount holds the number of live non-leaf links, and count is every
    // non-null tracker, configured or not.
    nlohmann::json peers = {{"configuredConnectedCount", coreConnected},
                            {"configuredCount", configured},
                            {"count", static_cast<uint64_t>(trackers.size())},
                            {"leafConnectedCount", leafConnected}};
    if (statusSettings.includePeerLinkDetails) peers["list"] = std::move(peerList);
    report["links"] = {{"clients", std::move(clients)}, {"peers", std::move(peers)}};
  }

  const auto& limits = configuration.limits;
  report["loadPercentages"] = {{"clients", percentOf(clientCount, limits.maxClients)},
                               {"paths", percentOf(paths, limits.maxStreamPaths)},
                               {"peers", percentOf(peerLinkCount, limits.maxPeers)},
                               {"reflectors", percentOf(reflectors, limits.maxMulticastReflectors)},
                               {"streams", percentOf(streams, limits.maxRegisteredStreams)}};

  const PoolStatistics& pool = sources.pool;
  report["memory"] = {{"primaryBufferPool",
                       {{"activeObjects", pool.activeObjects},
                        {"allocationDenials", pool.allocationDenials},
                        {"allocations", pool.allocations},
                        {"cacheHits", pool.cacheHits},
                        {"cacheMisses", pool.cacheMisses},
                        {"denialPercentage", roundUp(pool.denialPercentage, 3)},
                        {"hitPercentage", roundUp(pool.hitPercentage, 3)},
                        {"maxActiveObjects", pool.maxActiveObjects},
                        {"maxPooledBytes", pool.maxPooledBytes},
                        {"missPercentage", roundUp(pool.missPercentage, 3)},
                        {"pooledBytes", pool.pooledBytes},
                        {"pooledObjects", pool.pooledObjects},
                        {"releases", pool.releases}}}};
  report["name"] = configuration.name;
  report["queue"] = queueSection(sources, ops);
  report["routing"] = {{"blobs",
                        {{"rx", {{"bytes", counters.streamRxBytes.load()}, {"packets", counters.streamRxPackets.load()}}},
                         {"tx", {{"bytes", counters.streamTxBytes.load()}, {"packets", counters.streamTxPackets.load()}}}}},
                       {"paths", paths},
                       {"streams", static_cast<uint64_t>(streams)}};
  report["rx"] = {{"bytes", bytesIn}, {"packets", counters.messagesIn.load()}, {"rateEma", roundUp(rx.value, 3)}};
  report["systemCpuLoad"] = facts.cpuLoad;
  report["systemCpuLoadSmoothed"] = facts.cpuLoadSmoothed;
  report["throughput"] = {{"bytes", bytesIn + bytesOut}, {"rateEma", roundUp(throughput.value, 3)}};
  // Wall-clock milliseconds are cut down to whole seconds; tsNext adds the interval, with a
  // negative setting treated as 0.
  const uint64_t ts = static_cast<uint64_t>(facts.wallNowMs / 1000);
  report["ts"] = ts;
  report["tsNext"] = ts + static_cast<uint64_t>(std::max<int32_t>(statusSettings.intervalSecs, 0));
  report["tx"] = {{"bytes", bytesOut}, {"packets", counters.messagesOut.load()}, {"rateEma", roundUp(tx.value, 3)}};
  // Clamped at 0 so a wall clock earlier than the recorded start cannot wrap to a huge unsigned
  // uptime.
  report["uptime"] = static_cast<uint64_t>(std::max<int64_t>(facts.wallNowMs - facts.processStartMs, 0) / 1000);
  report["version"] = kVersionText;
  return report;
}

}  // namespace RouterReports
