// The router's reports: documents are built on "ztMainQ" (where the routing state they
// read is owned) and handed to "cmdAndReporting", which writes the file, queues the
// upload and runs the configured command, so no file, network or command ever runs on
// the routing thread. The stream statistics timer only posts: its i/o thread never
// waits for "ztMainQ" and never touches a file.

#include <event2/event.h>

#include <algorithm>
#include <cstdio>

#include "router/Zentrail.h"
#include "router/reports/RouteMapAndLinkGraph.h"
#include "router/reports/StatusReportPoster.h"
#include "router/reports/StreamStatsExport.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"
#include "shared/ReplacingFile.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "Zentrail";
// A report command still running after 15 seconds is stopped by runCommand's limit.
constexpr uint64_t kReportCommandLimitMs = 15000;

// The whole text into the file; false when it cannot be written. Monitoring agents and
// `dot` read these files whenever they like, so the old file is replaced only by a
// complete new one, never truncated in front of them.
bool writeReportFile(const std::string& fileName, const std::string& text) {
  return Utils::replaceFileContent(fileName, text);
}

// An empty command does nothing. "${fn}" is replaced before environment variables are expanded, so
// "upload ${fn}" with file "status.json" becomes "upload status.json".
void runReportCommand(const std::string& command, const std::string& fileName) {
  if (command.empty()) return;
  std::string line = Utils::replaceAll(command, "${fn}", fileName);
  line = Utils::expandEnvironmentVariables(line.c_str());
  ZT_LOG_D(kTag, "launching '%s'", line.c_str());
  // This runs on the calling thread. The write functions call it from "cmdAndReporting", after
  // their file has been written.
  Utils::runCommand(processLogger, kTag, line.c_str(), kReportCommandLimitMs);
}

}  // namespace

// These values are stored for the instance id and process start time in each status report.
void Zentrail::setProcessFacts(const std::string& instanceId, int64_t startTimeMs) {
  processInstanceId_ = instanceId;
  processStartMs_ = startTimeMs;
}

// ---- status report ------------------------------------------------------------------

void Zentrail::produceStatusReportIfNeeded(int64_t nowMs) {
  // Nothing is built when the status report is disabled or isDue says it is not yet time.
  if (!configuration_.statusReport.enabled || !statusReporter_.isDue(nowMs)) return;
  // The two empty braces are the queue and category statistics, which are filled just below.
  RouterReports::StatusReportSources sources{configuration_, connections_, routing_, peerTrackers_, counters_,
                                             {}, {}, primaryBufferPool_->getStatistics()};
  mainQ_.getStatistics(&sources.queue);
  // Each category slot is filled by index, so slot i holds category i.
  for (size_t i = 0; i < sources.categories.size(); ++i) {
    mainQ_.getCategoryStatistics(static_cast<int>(i), &sources.categories[i]);
  }
  RouterReports::StatusReportFacts facts;
  facts.hostName = Utils::getHostName();
  facts.instanceId = processInstanceId_;
  facts.wallNowMs = Utils::systemNowMs();
  facts.processStartMs = processStartMs_;
  facts.cpuLoad = processMonitor_.currentCpuLoad();
  // A supplied cpuLoad_ callback replaces the monitor's smoothed load.
  facts.cpuLoadSmoothed = cpuLoad_ ? cpuLoad_() : processMonitor_.smoothedCpuLoad();
  const nlohmann::json document = statusReporter_.produce(sources, facts, nowMs);
  // The next due time is nowMs plus intervalSecs in milliseconds. For example, nowMs 1,000,000
  // with intervalSecs 30 gives 1,030,000.
  reports_.nextStatusReportMs = nowMs + static_cast<int64_t>(configuration_.statusReport.intervalSecs) * 1000;
  ++reports_.statusReportsProduced;
  // The document is serialised on "ztMainQ" and only the text moves to "cmdAndReporting", so the
  // reporting thread never reads routing state.
  reportingQ_.submit("produceStatusReportIfNeeded",
                     [this, text = RouterReports::dumpCompact(document)] { writeStatusReport(text); }, 0, 0, catNone);
}

void Zentrail::writeStatusReport(const std::string& text) {
  const auto& settings = configuration_.statusReport;
  // A failed write skips both the upload and the command.
  if (!writeReportFile(settings.fileName, text)) {
    ZT_LOG_E(kTag, "failed to write status report to '%s'", settings.fileName.c_str());
    return;
  }
  const auto& upload = configuration_.statusUpload;
  if (!upload.baseUrl.empty()) {
    // A negative interval is clamped to 0 before it is passed as the upload interval.
    StatusReportPoster::postJson(processLogger, kTag, StatusReportPoster::makeUploadUrl(upload.baseUrl, "zt"), text,
                                 upload, std::max<int32_t>(settings.intervalSecs, 0));
  }
  runReportCommand(settings.runCmd, settings.fileName);
}

// ---- route map and link graph ----------------------------------------------------------

void Zentrail::markPeriodicReportRefresh(int64_t nowMs) {
  // Without an upload address or a command, the documents are redone only after a change.
  const bool uploading = !configuration_.statusUpload.baseUrl.empty();
  const auto& graph = configuration_.linkGraph;
  // A report is marked dirty again only when all of these hold: it is enabled, an upload address
  // or command exists, it is not already dirty, and minRefreshSecs have passed. For example, with
  // 60 seconds, last 100000 and now 150000, 50000 < 60000 means not yet.
  if (graph.enabled && (uploading || !graph.runCmd.empty()) && !reports_.linkGraphDirty &&
      nowMs - reports_.lastLinkGraphMs >= static_cast<int64_t>(graph.minRefreshSecs) * 1000) {
    reports_.linkGraphDirty = true;
  }
  const auto& routes = configuration_.routeMap;
  if (routes.enabled && (uploading || !routes.runCmd.empty()) && !reports_.routeMapDirty &&
      nowMs - reports_.lastRouteMapMs >= static_cast<int64_t>(routes.minRefreshSecs) * 1000) {
    reports_.routeMapDirty = true;
  }
}

void Zentrail::produceLinkGraphIfNeeded(int64_t nowMs) {
  const auto& settings = configuration_.linkGraph;
  // A dirty flag set by a routing change waits here until the minimum gap has passed.
  if (!reports_.linkGraphDirty || !settings.enabled) return;
  if (nowMs - reports_.lastLinkGraphMs < static_cast<int64_t>(settings.minRefreshSecs) * 1000) return;
  // The flag is cleared before building, so a change after this call marks it again for a later
  // round.
  reports_.lastLinkGraphMs = nowMs;
  reports_.linkGraphDirty = false;
  ++reports_.linkGraphsProduced;
  // The graph is built on "ztMainQ" because it reads connections_ and peerTrackers_.
  std::string text =
      RouterReports::buildLinkGraph(configuration_.id, configuration_.isMeshLeaf, settings, connections_, peerTrackers_);
  reportingQ_.submit("produceLinkGraphIfNeeded", [this, text = std::move(text)] { writeLinkGraph(text); }, 0, 0,
                     catNone);
}

void Zentrail::writeLinkGraph(const std::string& text) {
  const auto& settings = configuration_.linkGraph;
  if (!writeReportFile(settings.fileName, text)) {
    ZT_LOG_E(kTag, "failed to write link graph report to '%s'", settings.fileName.c_str());
    return;
  }
  const auto& upload = configuration_.statusUpload;
  if (!upload.baseUrl.empty()) {
    // The link graph is uploaded as Graphviz text, not JSON.
    StatusReportPoster::post(processLogger, kTag, StatusReportPoster::makeUploadUrl(upload.baseUrl, "zt-links"), text,
                             "text/vnd.graphviz", upload, settings.minRefreshSecs);
  }
  runReportCommand(settings.runCmd, settings.fileName);
}

void Zentrail::produceRouteMapIfNeeded(int64_t nowMs) {
  const auto& settings = configuration_.routeMap;
  if (!reports_.routeMapDirty || !settings.enabled) return;
  if (nowMs - reports_.lastRouteMapMs < static_cast<int64_t>(settings.minRefreshSecs) * 1000) return;
  reports_.lastRouteMapMs = nowMs;
  reports_.routeMapDirty = false;
  ++reports_.routeMapsProduced;
  const nlohmann::json document = RouterReports::buildRouteMap(
      configuration_.id, configuration_.name, static_cast<uint64_t>(Utils::systemNowMs() / 1000), routing_);
  reportingQ_.submit("produceRouteMapIfNeeded",
                     [this, text = RouterReports::dumpCompact(document)] { writeRouteMap(text); }, 0, 0, catNone);
}

void Zentrail::writeRouteMap(const std::string& text) {
  const auto& settings = configuration_.routeMap;
  if (!writeReportFile(settings.fileName, text)) {
    ZT_LOG_E(kTag, "failed to write route map to '%s'", settings.fileName.c_str());
    return;
  }
  const auto& upload = configuration_.statusUpload;
  if (!upload.baseUrl.empty()) {
    StatusReportPoster::postJson(processLogger, kTag, StatusReportPoster::makeUploadUrl(upload.baseUrl, "zt-routes"),
                                 text, upload, settings.minRefreshSecs);
  }
  runReportCommand(settings.runCmd, settings.fileName);
}

// ---- stream statistics export ----------------------------------------------------------

namespace {
int32_t streamStatsIntervalSecs(const ConfigurationObjects::ZentrailServerStreamStatsExport& settings) {
  // Intervals below 1 become 60. For example, 0 or -5 both give 60.
  return settings.intervalSecs < 1 ? 60 : settings.intervalSecs;
}
}  // namespace

void Zentrail::startStreamStatsExportTimer() {
  const auto& settings = configuration_.streamStatsExport;
  const bool write = settings.enabled && !settings.fileName.empty();
  // The timer starts when file writing or an upload is configured, the same test that
  // exportStreamStats applies.
  if (!write && configuration_.statusUpload.baseUrl.empty()) return;
  // Any earlier timer is freed first, so a restart never leaves two timers posting.
  streamStatsTimer_.reset();
  event_base* base = ioPools_.pick();
  if (base == nullptr) {
    ZT_LOG_E(kTag, "failed to get event base for stream stats export timer");
    return;
  }
  // Persistent: it re-arms itself, so no export can fail to schedule the next one.
  streamStatsTimer_.reset(event_new(base, -1, EV_PERSIST, &Zentrail::cb_streamStatsExportTimer, this));
  if (!streamStatsTimer_) {
    ZT_LOG_E(kTag, "failed to create stream stats export timer");
    return;
  }
  const int32_t interval = streamStatsIntervalSecs(settings);
  const timeval period{interval, 0};
  if (event_add(streamStatsTimer_.get(), &period) != 0) {
    ZT_LOG_E(kTag, "failed to add stream stats export timer");
    // The timer is freed on failure, so stopStreamStatsExportTimer sees null and does nothing.
    streamStatsTimer_.reset();
    return;
  }
  ZT_LOG_D(kTag, "started stream stats export timer with %d second interval", interval);
}

void Zentrail::stopStreamStatsExportTimer() {
  if (!streamStatsTimer_) return;
  // event_free waits for a callback running on the pool's thread; the pools close after.
  streamStatsTimer_.reset();
  ZT_LOG_D(kTag, "stopped stream stats export timer");
}

void Zentrail::cb_streamStatsExportTimer(evutil_socket_t, short, void* context) {
  auto* self = static_cast<Zentrail*>(context);
  // Once running_ is false, the callback posts nothing.
  if (!self->running_.load()) return;
  // The export runs on "ztMainQ" in the housekeeping category, because the snapshot reads
  // routing_.
  if (!self->mainQ_.submit("exportStreamStats", [self] { self->exportStreamStats(); }, 0, 0, catHouseKeeping)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for exportStreamStats()");
  }
}

void Zentrail::exportStreamStats() {
  countTaskKind(tkReports);
  const auto& settings = configuration_.streamStatsExport;
  const bool write = settings.enabled && !settings.fileName.empty();
  const bool upload = !configuration_.statusUpload.baseUrl.empty();
  // The settings are tested again on "ztMainQ" before any snapshot is taken.
  if (!write && !upload) return;
  std::vector<RouterReports::StreamStatsEntry> entries =
      RouterReports::takeStreamStatsSnapshot(routing_, settings.resetCountersAfterExport);
  reportingQ_.submit(
      "exportStreamStats",
      [this, entries = std::move(entries), write, upload] { writeStreamStatsExport(entries, write, upload); }, 0, 0,
      catNone);
}

void Zentrail::writeStreamStatsExport(const std::vector<RouterReports::StreamStatsEntry>& entries, bool write,
                                      bool upload) {
  const auto& settings = configuration_.streamStatsExport;
  std::string document;
  // The document is built only when it will be uploaded.
  if (upload) {
    document = RouterReports::dumpCompact(
        RouterReports::buildStreamStatsDocument(entries, configuration_.id, configuration_.name, Utils::systemNowMs()));
  }
  // An empty snapshot writes no file and does not advance the counter. Files are numbered 1, 2, 3
  // across non-empty exports only.
  if (write && !entries.empty()) {
    const uint32_t number = ++streamStatsFileCounter_;
    RouterReports::writeStreamStatsFile(RouterReports::streamStatsFileName(settings.fileName, number),
                                        settings.format, entries, configuration_.id, configuration_.name,
                                        Utils::systemNowMs());
  }
  if (upload) {
    const auto& uploadSettings = configuration_.statusUpload;
    // The upload uses the same normalised interval as the timer.
    StatusReportPoster::postJson(processLogger, kTag,
                                 StatusReportPoster::makeUploadUrl(uploadSettings.baseUrl, "zt-streams"), document,
                                 uploadSettings, streamStatsIntervalSecs(settings));
  }
}
