#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// Link state of a peer router.
enum PeerConnectionState : int32_t {
  pcsNotLinked = 0,
  pcsInprogress = 1,
  pcsLinkedOutbound = 2,
  pcsLinkedInbound = 3,
};

// The router's record of one peer router (configured, or known only from its inbound
// hello), keyed by the peer's upper-case router id. Only the part the stream
// subscriptions read is here; the dialing state joins it with the mesh.
//
// Threads: "ztMainQ" only.
struct PeerConnectionTracker {
  std::string id;
  std::string name;
  std::string domainName;
  uint64_t domainId = 0;
  PeerConnectionState state = pcsNotLinked;
  // The link over which the peer is linked now; one reference; null when not linked.
  RefPtr<IConnection> liveLink;

  bool isLinked() const { return state == pcsLinkedOutbound || state == pcsLinkedInbound; }
};

using PeerTrackerMap = std::unordered_map<std::string, std::unique_ptr<PeerConnectionTracker>>;
