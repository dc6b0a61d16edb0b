#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "router/ConnectionMap.h"
#include "router/Housekeeping.h"
#include "router/IRoutingHost.h"
#include "router/PeerConnectionTracker.h"

// Round trips to linked peers: at the configured interval a request (op 10) goes to each
// linked peer that announced "peerRt"; the link measures the answer (op 11) itself, and
// the time is then looked up in the configured behaviours: nothing, a log line at one of
// four levels, or closing the link, each optionally followed by a command.
//
// The command never runs here: it is handed to `runCommand`, which the router points at
// "cmdAndReporting", because a command on the routing thread would stall every stream
// until it ends and a hung one would trip the watchdog. "${peer}" is the far end's own
// choice of id and goes into a shell command line, so it is substituted only when it is
// made of letters, digits and ._:@- ; a command that asks for any other id is skipped.
//
// Threads: "ztMainQ" only. Everything passed in is borrowed and must outlive this object.
class PeerRoundTrips {
 public:
  // Runs a finished command line (substituted and expanded) somewhere that may block.
  using CommandRunner = std::function<void(const std::string& commandLine)>;

  // Takes the interval and a copy of the behaviours, ordered by descending threshold
  // (a stable sort, so a list already ordered at load keeps its order among equals).
  PeerRoundTrips(const ConfigurationObjects::ZentrailServer& configuration, const ConnectionMap& connections,
                 PeerTrackerMap& trackers, IRoutingHost& routing, const IRouterClock& clock,
                 CommandRunner runCommand);
  PeerRoundTrips(const PeerRoundTrips&) = delete;
  PeerRoundTrips& operator=(const PeerRoundTrips&) = delete;

  // Housekeeping, once a second: a request to each linked "peerRt" peer whose last one
  // is at least the interval old.
  void sendRequests();
  // The measured answer on link `connectionId` (ignored when the link is gone).
  void onResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating);

  // Whether an id may stand in a command line.
  static bool isCommandSafePeerId(const std::string& peerId);

 private:
  const int32_t intervalMs_;
  const std::vector<ConfigurationObjects::ZentrailZtRtTimingBehavior> behaviors_;
  const ConnectionMap& connections_;
  PeerTrackerMap& trackers_;
  IRoutingHost& routing_;
  const IRouterClock& clock_;
  CommandRunner runCommand_;
};
