#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/PeeringConfiguration.h"
#include "config/TlsAndAddresses.h"
#include "net/IConnection.h"
#include "shared/ReferenceCountedObject.h"

struct event_base;

// The router's settings the mesh reads; constant while the router runs.
struct MeshSettings {
  std::string ownId;  // upper-case
  std::string name;
  std::string domainName;
  bool isMeshLeaf = false;
  std::vector<std::string> extraDomains;
  int32_t groupRestrictionType = 0;
  std::set<std::string> groupRestrictionIds;  // upper-case
  uint32_t maxOutboundDeltaSecs = 15;         // 0 already replaced by the default
  ConfigurationObjects::SecurityCertificate ownCertificate;
  bool verifyPeers = true;
  bool webSocketRequireTls = true;
};

// What the mesh needs from the router around it, beyond IRoutingHost: the clock, the
// random source and the outbound link factory (all three injectable, so the mesh is
// tested on fake links without sockets), admission, the stream subscriptions of peer
// links, and the posting of the two loss events.
//
// Threads: called from mesh code on "ztMainQ".
class IMeshHost {
 public:
  virtual ~IMeshHost() = default;

  virtual int64_t meshNowMs() const = 0;
  virtual uint64_t meshRandom64() = 0;
  // A new outbound link object for the entry, with its own TLS client context (the
  // entry's certificate and key, far-end verification as configured) and the next
  // connection id; the mesh sets everything else. Throws a text after logging when
  // the context cannot be made; null when no object could be made.
  virtual RefPtr<IConnection> makeOutboundLink(const ConfigurationObjects::ZentrailPeer& peer) = 0;
  // The i/o pool an outbound link without one dials on.
  virtual event_base* pickIoPool() = 0;
  // The admission test (load, queue depths, connection count).
  virtual bool canAcceptConnection() = 0;
  // Drops every stream the far end subscribed through the link.
  virtual void unsubscribeAllPeerKeys(IConnection& link) = 0;
  // Subscribes every stream of this router at the peer over the link.
  virtual void registerStreamsWithPeer(IConnection& link) = 0;
  virtual bool hasStreams() const = 0;
  // Removes the peer routes of the peer id held by links other than `keep`.
  virtual void removeDuplicatePeerRoutingEntries(const std::string& peerId, const IConnection* keep) = 0;
  // Posts the loss events (the hello tasks drop links through them).
  virtual void postOutboundPeerConnectionLost(uint64_t connectionId) = 0;
  virtual void postInboundPeerConnectionLost(uint64_t connectionId) = 0;
};
