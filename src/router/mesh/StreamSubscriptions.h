#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"

// Streams across the mesh, the peer's side and the lists: the subscription of every
// stream at a newly linked peer and their withdrawal (op 14 / op 15 in batches, see
// PeerGroupBatch), the four requests a peer sends us (subscribe, unsubscribe, block,
// unblock: the task bodies), and the removal of a peer link's routes when it
// unsubscribes or goes. One stream at one peer, the settling of a stream that lost a
// user and the duplicate-route rule are StreamRegistration's; this piece calls them.
//
// A request list is applied element by element: the first bad element (a missing or
// mistyped "key" or "token", a registration that fails) ends it with one error line,
// and the elements before it stay applied. Nothing is ever answered. Requests from a
// link that is not a peer link are ignored: a client's subscription would enter it as
// a client under a token its own set does not hold, beyond the reach of its closure.
//
// Threads: "ztMainQ" only; the task bodies count their task kind before calling in.
// Everything passed to the constructor is borrowed and must outlive this object.
class StreamSubscriptions {
 public:
  StreamSubscriptions(RoutingMap& routing, const ConnectionMap& connections,
                      const ConfigurationObjects::ZentrailServer& configuration, StreamRegistration& registration,
                      IRoutingHost& host)
      : routing_(routing),
        connections_(connections),
        configuration_(configuration),
        registration_(registration),
        host_(host) {}
  StreamSubscriptions(const StreamSubscriptions&) = delete;
  StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

  // ---- Senders ----
  // Op 14 for every stream that passes the checks (restricted here or there, already
  // subscribed, no demand), in batches.
  void registerStreamsWithPeer(IConnection& link);
  // Op 15 for every stream subscribed at the link, in batches.
  void unregisterStreamsWithPeer(IConnection& link);
  // Takes the link's route off the stream of `key` (as received: no case change) and
  // settles the stream.
  void unsubscribePeerKey(IConnection& link, const std::string& key);
  // Every stream the far end subscribed through the link, then every token the link
  // registered as a client (a client that said peerHello keeps them).
  void unsubscribeAllPeerKeys(IConnection& link);

  // ---- Task bodies: the parsed payloads of ops 14, 15, 5 and 7 ----
  void peerSubscriptionRequest(uint64_t connectionId, const nlohmann::json& payload);
  void peerUnsubscriptionRequest(uint64_t connectionId, const nlohmann::json& payload);
  void peerBlockStreamsRequest(uint64_t connectionId, const nlohmann::json& payload);
  void peerUnblockStreamsRequest(uint64_t connectionId, const nlohmann::json& payload);

 private:
  // The peer link of a request, null (logged when it is not a peer) when there is none.
  RefPtr<IConnection> requestLink(uint64_t connectionId, const char* taskName) const;
  // A block or unblock list: `apply` for each token, element by element.
  void applyTokenRequest(uint64_t connectionId, const nlohmann::json& payload, const char* taskName,
                         void (IConnection::*apply)(uint16_t));
  void subscribeOne(IConnection& link, const nlohmann::json& group);

  RoutingMap& routing_;
  const ConnectionMap& connections_;
  const ConfigurationObjects::ZentrailServer& configuration_;
  StreamRegistration& registration_;
  IRoutingHost& host_;
};
