// The facade's side of the two probes of the mesh: loop probes and peer round trips.
// The pieces themselves (LoopDetection, PeerRoundTrips) hold the rules; here they meet
// the task road and the "cmdAndReporting" executor that runs behaviour commands.

#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "Zentrail";
// A behaviour command that has not ended by then is killed with its process group, so
// it can neither hold "cmdAndReporting" nor outlive the router.
constexpr uint64_t kRoundTripCommandLimitMs = 15000;
}  // namespace

void Zentrail::handlePeerLoopDetectionCheck(uint64_t connectionId,
                                            std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  countTaskKind(tkLoopDetection);
  if (message) loopDetection_.check(connectionId, *message);
}

void Zentrail::handleRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) {
  countTaskKind(tkRoundtrip);
  roundTrips_.onResponse(connectionId, rtMs, rtRating);
}

void Zentrail::runRoundTripCommand(const std::string& commandLine) {
  const bool queued = reportingQ_.submit(
      "runRoundTripCommand",
      [this, commandLine] {
        if (roundTripCommandsCancelled_.load()) return;  // the router is stopping
        Utils::runCommand(processLogger, kTag, commandLine.c_str(), kRoundTripCommandLimitMs,
                          &roundTripCommandsCancelled_);
      },
      0, 0, catNone);
  if (!queued) ZT_LOG_F(kTag, "TaskExecutor enqueue failure for runRoundTripCommand()");
}
