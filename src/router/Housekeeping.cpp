#include "router/Housekeeping.h"

#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

int64_t SteadyRouterClock::steadyNowMs() const { return Utils::steadyNowMs(); }

bool Zentrail::timerCallback(void* router) {
  auto* self = static_cast<Zentrail*>(router);
  if (self->running_.load()) {
    // A refusal is ignored: the next tick asks again.
    self->mainQ_.submit("timerCallback", [self] { self->handleTimerCallback(); }, 0, 0, catNone);
  }
  return true;
}

void Zentrail::handleTimerCallback() {
  countTaskKind(tkTimer);
  if (!mainQ_.submit("performHousekeeping", [this] { performHousekeeping(); }, 0, 0, catHouseKeeping)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for performHousekeeping()");
  }
}

void Zentrail::devTest(int code) {
  if (!mainQ_.submit("devTest", [this, code] { handleDevTest(code); }, 0, 0, catNone)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for devTest()");
  }
}

void Zentrail::handleDevTest(int code) {
  ZT_LOG_D(kTag, "devTest(%d)", code);
  switch (code) {
    case 1:
    case 2:
    case 3:
      break;
    case 4:
      ZT_LOG_I(kTag, "devTest(%d): closing socket", code);
      // The next read fails as on a socket closed under the router; the i/o thread then
      // takes the receive-error road (op 18 to its clients, reopen, new offers). The
      // descriptor itself is closed only on this thread, by the reopen task.
      udp_.failNextRead();
      break;
    case 5:
      ZT_LOG_I(kTag, udp_.toggleIgnoreTraffic() ? "devTest(%d): will ignore udp traffic"
                                                : "devTest(%d): will accept udp traffic",
               code);
      break;
    default:
      ZT_LOG_F(kTag, "devTest(%d) undefined", code);
      break;
  }
}

void Zentrail::performHousekeeping() {
  countTaskKind(tkHousekeeping);
  const int64_t now = clock_->steadyNowMs();
  const auto& limits = configuration_.limits;

  const double cpu = cpuLoad_ ? cpuLoad_() : processMonitor_.smoothedCpuLoad();
  if (cpu >= static_cast<double>(limits.warnAtCpuThreshold)) {
    ZT_LOG_W(kTag, "system CPU utilization (smoothed) of %0.2f%% at or exceeds warning threshold of %0.2f%%", cpu,
             static_cast<double>(limits.warnAtCpuThreshold));
  }

  mesh_.dialPass();
  sendPeerRoundtripRequests();

  produceStatusReportIfNeeded(now);
  markPeriodicReportRefresh(now);
  produceLinkGraphIfNeeded(now);
  produceRouteMapIfNeeded(now);

  tickLocalNetworkServices();
  primaryBufferPool_->housekeeping();
  // A client whose UDP liveness expired falls back to its link.
  updateStreamFanOutForAllClients();
  restartDueReflectors();

  if (showStatsInHousekeeping_) showStats();
}
