#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/PeeringConfiguration.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/PeerConnectionTracker.h"
#include "router/mesh/IMeshHost.h"

// The router's mesh: one tracker per known peer router, the dialling of configured
// peers (tie-break and back-off), the application of peering lists, the hello exchange
// that links a tracker to a link, and the four peer link events.
//
// Files: PeerMesh.cpp (trackers, outbound objects, dial pass, peering lists),
// PeerHello.cpp (hello, answer and their tasks, domain traffic flow),
// PeerLinkEvents.cpp (established and lost events).
//
// Holders of a link reference: the connection map (one per entry), a tracker's
// outbound link object and its live link (one each). Every path that drops a peer link
// (loss, refusal, duplicate, removal) stops it and releases the connection map's
// reference by erasing its entry, so no link outlives its use.
//
// Threads: "ztMainQ" only (and start/stop while the executors do not run). Everything
// passed in is borrowed and must outlive this object.
class PeerMesh {
 public:
  PeerMesh(ConnectionMap& connections, PeerTrackerMap& trackers, const MeshSettings& settings, IMeshHost& host,
           IRoutingHost& routing)
      : connections_(connections), trackers_(trackers), settings_(settings), host_(host), routing_(routing) {}
  PeerMesh(const PeerMesh&) = delete;
  PeerMesh& operator=(const PeerMesh&) = delete;

  // ---- Trackers and outbound link objects (PeerMesh.cpp) ----
  // Replaces an empty certificate or key of the entry by the router's own pair.
  void applyDefaultCertificate(ConfigurationObjects::ZentrailPeer& peer) const;
  // Builds and configures the outbound link object of the entry (the entry may change:
  // default certificate, WebSocket path). Throws a text on a bad entry.
  RefPtr<IConnection> createOutboundPeerConnection(ConfigurationObjects::ZentrailPeer& peer);
  // A new tracker in pcsNotLinked with its outbound object; null when none was made.
  std::unique_ptr<PeerConnectionTracker> createPeerTracker(const ConfigurationObjects::ZentrailPeer& peer);
  bool attachOutboundToPeerTracker(PeerConnectionTracker* tracker, const ConfigurationObjects::ZentrailPeer& peer);
  void updateOutboundDialTarget(PeerConnectionTracker& tracker, ConfigurationObjects::ZentrailPeer peer);
  void rebuildOutboundConnection(PeerConnectionTracker& tracker, const ConfigurationObjects::ZentrailPeer& peer);
  static bool samePeerDialTarget(const ConfigurationObjects::ZentrailPeer& a, const ConfigurationObjects::ZentrailPeer& b);
  // Applies a peering list to the trackers; always true.
  bool applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& configuration);
  // Each dial opens a socket and starts a handshake on an i/o thread, and its outcome
  // comes back as a task on "ztMainQ". A peering file of thousands of peers that fall due
  // together would otherwise be dialled in one pass: the pass holds "ztMainQ", and the
  // descriptors, handshakes and memory of every attempt pile up at once. A few dozen per
  // second still bring a configured mesh up at once.
  static constexpr size_t kMaxDialsPerPass = 64;
  // A dial holds its place from its start until it connects (TLS done), fails or is
  // cut by its time-out, and then until its socket is closed on its i/o thread (a
  // loaded i/o thread closes it a moment after the failure reached this queue). A far end that never answers a SYN holds a dial until its
  // time-out (30 s unless the entry sets one): without this bound a large peering file
  // of such peers would hold 64 more sockets every second, about two thousand at once.
  // Four passes' worth: a dial that ends within four seconds (a TLS handshake over a
  // slow path takes one or two) never holds a pass back, so a mesh that answers is
  // still dialled at the full per-pass rate; only dials that hang fill it.
  static constexpr size_t kMaxDialsInProgress = 4 * kMaxDialsPerPass;
  // The once-a-second dial pass (housekeeping): starts due peers, oldest due first, at
  // most kMaxDialsPerPass and no more than kMaxDialsInProgress leaves room for; the rest
  // keep their due time and go first in later passes.
  void dialPass();
  // Stop: stops every outbound link object (before the i/o pools end).
  void stopOutboundLinks();
  // Stop, after the i/o pools ended: destroys every tracker, releasing its references.
  void deletePeerTrackers();
  PeerConnectionTracker* findTracker(const std::string& id);

  // ---- Hello (PeerHello.cpp) ----
  // The op-12 payload for the link; `peering` is the document to embed (null: none).
  nlohmann::json buildPeerHello(const IConnection& link, const nlohmann::json& peering) const;
  // The op-13 payload without "result".
  nlohmann::json buildPeerHelloAnswer() const;
  void sendPeerHello(IConnection& link, const nlohmann::json& peering);
  void peerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId, const std::string& name,
                 const std::string& domainName, uint64_t domainId);
  void peerHelloResponse(uint64_t connectionId, const std::string& peerId, const std::string& name,
                         const std::string& domainName, uint64_t domainId);
  void selectDomainTrafficFlow();
  // Supplies the peering document for hellos (the loader's, keys removed).
  void setPeeringSource(std::function<nlohmann::json()> source) { peeringSource_ = std::move(source); }

  // ---- Link events (PeerLinkEvents.cpp) ----
  void outboundEstablished(uint64_t connectionId);
  void outboundLost(uint64_t connectionId);
  void inboundEstablished(uint64_t connectionId);
  void inboundLost(uint64_t connectionId);

 private:
  PeerConnectionTracker* trackerByOutboundId(uint64_t connectionId);
  // A dial that could not even start: an outbound loss counted as a failure.
  void outboundStartFailed(PeerConnectionTracker& tracker);
  void applyBackOff(IConnection& link);
  // A configured tracker lets its live inbound link go: not linked any more, and
  // dialled again by the tie-break's schedule.
  void releaseInboundLiveLink(PeerConnectionTracker& tracker);
  // Every tracker but `except` whose live link is `link` lets it go: a configured one is
  // not linked any more, one known only from a hello is removed. True when there was one.
  bool releaseStaleLiveLink(const IConnection& link, const PeerConnectionTracker* except);
  // Stops the link, drops its subscriptions and erases its connection-map entry.
  void retireLink(IConnection& link);
  void removeTracker(PeerTrackerMap::iterator it);

  ConnectionMap& connections_;
  PeerTrackerMap& trackers_;
  const MeshSettings& settings_;
  IMeshHost& host_;
  IRoutingHost& routing_;
  std::function<nlohmann::json()> peeringSource_;
};
