#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/PeeringConfiguration.h"
#include "net/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// Link state of a peer router.
enum PeerConnectionState : int32_t {
  pcsNotLinked = 0,
  pcsInprogress = 1,
  pcsLinkedOutbound = 2,
  pcsLinkedInbound = 3,
};

// The state names, as the log and the reports print them.
const char* peerConnectionStateName(int32_t state);

// The router's record of one peer router: a configured peer (an enabled entry of the
// peering file), which the router dials and keeps redialling, or a peer known only from
// its inbound hello. Keyed in the peer tracker map by the peer's upper-case router id.
//
// Ownership: the tracker holds one reference on its outbound link object (configured
// peers only) and one on its live link; destroying the tracker releases both.
// Threads: "ztMainQ" only.
struct PeerConnectionTracker {
  std::string id;
  std::string name;
  std::string domainName;
  uint64_t domainId = 0;
  PeerConnectionState state = pcsNotLinked;
  // The object this router dials the peer with; null for a peer known only inbound.
  RefPtr<IConnection> outboundLink;
  bool markedForRemoval = false;
  uint64_t failedConnections = 0;
  uint64_t lastRoundtripRequestMs = 0;
  // `peer` holds a certificate or protocol change the outbound object does not have yet.
  bool changePending = false;
  ConfigurationObjects::ZentrailPeer peer;
  // The link over which the peer is linked now; one reference; null when not linked.
  RefPtr<IConnection> liveLink;

  bool isLinked() const { return state == pcsLinkedOutbound || state == pcsLinkedInbound; }
  void setLiveLink(IConnection* link) { liveLink = link != nullptr ? RefPtr<IConnection>::ref(link) : nullptr; }
  // The live link with a reference of the caller's own.
  RefPtr<IConnection> getLiveLink() const { return liveLink; }
};

using PeerTrackerMap = std::unordered_map<std::string, std::unique_ptr<PeerConnectionTracker>>;
