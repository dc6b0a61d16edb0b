/*
 * Sends timed round-trip requests to linked peers and turns each measured answer into a reaction.
 * The constructor copies the interval and a sorted copy of the configured behaviours. The
 * housekeeping call sendRequests sends op roundtrip with a "clientTs" on each due live link.
 * onResponse takes the first behaviour whose threshold the time reaches, logs at the level
 * kReactions gives that behaviour, closes the socket for report-and-drop, then substitutes ${ms}
 * and ${peer} (only for a command-safe id) and expands environment variables. The finished line
 * goes to runCommand_.
 */
#include "router/mesh/PeerRoundTrips.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "net/ProtocolMessages.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "Zentrail";

// The reaction to each behaviour code: the level of its line and the line's ending.
struct Reaction {
  int32_t code;
  int level;
  const char* text;
};
// One row per known behaviour code. Report-and-drop logs at the fatal level.
constexpr Reaction kReactions[] = {
    {ConfigurationObjects::prbNone, ILogger::kDebug, "no action"},
    {ConfigurationObjects::prbReportInfo, ILogger::kInfo, "info level report"},
    {ConfigurationObjects::prbReportWarning, ILogger::kWarning, "warn level report"},
    {ConfigurationObjects::prbReportError, ILogger::kError, "error level report"},
    {ConfigurationObjects::prbReportAndDrop, ILogger::kFatal, "drop & fatal level report"},
};
// Any code not in kReactions, for example a behaviour value this build does not list, still
// produces a line, at error level, with code -1.
constexpr Reaction kUndefinedReaction{-1, ILogger::kError, "has undefined behavior"};

// Linear search with the first match winning; five rows make a map unnecessary.
const Reaction& reactionOf(int32_t code) {
  for (const Reaction& reaction : kReactions) {
    if (reaction.code == code) return reaction;
  }
  return kUndefinedReaction;
}

// The macros fix their level at the call, so the level picks the branch. The default covers kFatal
// and any level not listed.
void logReaction(const Reaction& reaction, const std::string& peerId, uint32_t rtMs) {
  const std::string clipped = Utils::clipForLog(peerId);
  const char* peer = clipped.c_str();
  switch (reaction.level) {
    case ILogger::kDebug:
      ZT_LOG_D(kTag, "%s : rtMs of %u %s", peer, rtMs, reaction.text);
      break;
    case ILogger::kInfo:
      ZT_LOG_I(kTag, "%s : rtMs of %u %s", peer, rtMs, reaction.text);
      break;
    case ILogger::kWarning:
      ZT_LOG_W(kTag, "%s : rtMs of %u %s", peer, rtMs, reaction.text);
      break;
    case ILogger::kError:
      ZT_LOG_E(kTag, "%s : rtMs of %u %s", peer, rtMs, reaction.text);
      break;
    default:
      ZT_LOG_F(kTag, "%s : rtMs of %u %s", peer, rtMs, reaction.text);
      break;
  }
}

// Takes its argument by value, so the sort works on a copy and the configuration's own list keeps
// its order.
std::vector<ConfigurationObjects::ZentrailZtRtTimingBehavior> sortedBehaviors(
    std::vector<ConfigurationObjects::ZentrailZtRtTimingBehavior> behaviors) {
  std::stable_sort(behaviors.begin(), behaviors.end(), ConfigurationObjects::peerRtBehaviorGreater);
  return behaviors;
}

}  // namespace

PeerRoundTrips::PeerRoundTrips(const ConfigurationObjects::ZentrailServer& configuration,
                               const ConnectionMap& connections, PeerTrackerMap& trackers, IRoutingHost& routing,
                               const IRouterClock& clock, CommandRunner runCommand)
    : intervalMs_(configuration.peerRtTestIntervalMs),
      behaviors_(sortedBehaviors(configuration.peerRtBehaviors)),
      connections_(connections),
      trackers_(trackers),
      routing_(routing),
      clock_(clock),
      runCommand_(std::move(runCommand)) {}

// Examples: "node-1.a@x:2" passes, "-rf" fails on the leading dash, "a b" fails on the space, and
// "é" fails as non-ASCII.
bool PeerRoundTrips::isCommandSafePeerId(const std::string& peerId) {
  // A leading '-' would make the id an option of the operator's command.
  if (peerId.empty() || peerId.front() == '-') return false;
  return std::all_of(peerId.begin(), peerId.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // strchr finds the terminator too: a NUL would pass and cut the command line short.
    return c != 0 && c < 0x80 && (std::isalnum(c) != 0 || std::strchr("._:@-", ch) != nullptr);
  });
}

void PeerRoundTrips::sendRequests() {
  // A zero or negative interval turns round trips off entirely.
  if (intervalMs_ <= 0 || trackers_.empty()) return;
  const uint64_t now = static_cast<uint64_t>(clock_.steadyNowMs());
  const uint64_t interval = static_cast<uint64_t>(intervalMs_);
  RouterTrafficCounters& counters = routing_.trafficCounters();
  for (auto& [id, tracker] : trackers_) {
    RefPtr<IConnection> link = tracker->getLiveLink();
    if (!link || !tracker->isLinked() || !link->supportsPeerRt()) continue;
    // The stamp is set before sending, so a send that fails is not retried until the interval
    // passes again.
    if (now - tracker->lastRoundtripRequestMs < interval) continue;
    tracker->lastRoundtripRequestMs = now;
    // The link measures the answer against the steady clock itself, so the request
    // carries that clock whatever clock paces the requests.
    const uint64_t ts = static_cast<uint64_t>(Utils::steadyNowMs());
    ZT_LOG_D(kTag, "sending roundtrip request ts=%llu to peer %s", static_cast<unsigned long long>(ts),
             Utils::clipForLog(link->getPeerId()).c_str());
    ProtocolUtils::OutboundMessage request(routing_.primaryBufferPool(), ProtocolUtils::Op::roundtrip, *link);
    request.setJson("clientTs", ts);
    // A length of 0 means nothing was sent, so the traffic counters stay unchanged.
    const size_t length = request.send(0);
    if (length > 0) {
      counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
      counters.bytesOut.fetch_add(length, std::memory_order_relaxed);
    }
  }
}

// rtRating is only logged.
void PeerRoundTrips::onResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) {
  IConnection* link = connections_.find(connectionId);
  if (link == nullptr) return;
  const std::string peerId = link->getPeerId();
  ZT_LOG_D(kTag, "onRoundtripResponse(%llu, peer=%s, rtMs=%u, rtRating=%u)",
           static_cast<unsigned long long>(connectionId), Utils::clipForLog(peerId).c_str(), rtMs, rtRating);
  if (behaviors_.empty()) return;

  int32_t code = ConfigurationObjects::prbNone;
  std::string command;
  // With thresholds sorted to 500 and 200, an rtMs of 300 skips 500 and takes 200. An rtMs of 100
  // matches none and keeps prbNone: a debug "no action" line and no command.
  for (const auto& behavior : behaviors_) {
    if (rtMs >= behavior.atOrAboveMs) {
      code = behavior.behavior;
      command = behavior.runCmd;
      break;
    }
  }
  logReaction(reactionOf(code), peerId, rtMs);
  // Shutdown only: the link goes down through its own close event, on its own thread.
  if (code == ConfigurationObjects::prbReportAndDrop) link->closeSocket();

  if (command.empty()) return;
  command = Utils::replaceAll(command, "${ms}", std::to_string(rtMs));
  // The id check runs only when the command uses ${peer}, so an unsafe id does not block a command
  // without it.
  if (command.find("${peer}") != std::string::npos) {
    if (!isCommandSafePeerId(peerId)) {
      ZT_LOG_E(kTag, "not launching the round-trip command for peer '%s': its id is not safe in a command line",
               Utils::clipForLog(Utils::sanitizeName(peerId.c_str())).c_str());
      return;
    }
    command = Utils::replaceAll(command, "${peer}", peerId);
  }
  // Expansion runs after substitution. Because a safe id cannot contain '$', the peer id cannot
  // bring in a variable reference.
  command = Utils::expandEnvironmentVariables(command.c_str());
  ZT_LOG_D(kTag, "launching '%s'", Utils::clipForLog(command).c_str());
  runCommand_(command);
}
