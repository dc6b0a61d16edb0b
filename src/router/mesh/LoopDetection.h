#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ProtocolMessages.h"
#include "router/Housekeeping.h"
#include "router/IRoutingHost.h"
#include "router/PeerConnectionTracker.h"
#include "router/mesh/IMeshHost.h"

// Checks and relays the loop probes (op 23) that reach this router. A probe carries the
// path of routers it passed; finding this router on it means the mesh has a loop through
// here, which is reported at fatal level and ends the probe. Otherwise the probe goes on
// to every other linked peer with this router appended. The router never starts one.
//
// Copies multiply along every simple path of the mesh, so a probe is bounded twice:
// no copy with more than kMaxHops hops and none whose payload would not fit in one
// message is sent; such a probe is dropped with a debug line.
//
// Threads: "ztMainQ" only. Everything passed in is borrowed and must outlive this object.
class LoopDetection {
 public:
  static constexpr size_t kMaxHops = 64;

  LoopDetection(const MeshSettings& settings, const PeerTrackerMap& trackers, IRoutingHost& routing,
                const IRouterClock& clock)
      : settings_(settings), trackers_(trackers), routing_(routing), clock_(clock) {}
  LoopDetection(const LoopDetection&) = delete;
  LoopDetection& operator=(const LoopDetection&) = delete;

  // The probe `message` received on link `connectionId`. Logs every outcome; never throws.
  void check(uint64_t connectionId, const ProtocolUtils::InboundMessage& message);

 private:
  // Sends the path with this router appended to every live peer link but the sender's.
  void relay(uint64_t connectionId, const nlohmann::json& path);

  const MeshSettings& settings_;
  const PeerTrackerMap& trackers_;
  IRoutingHost& routing_;
  const IRouterClock& clock_;
};
