#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/RoutingMap.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

// The UDP streaming path as the fan-out sees it: whether a client is reached by
// datagram, and the sending of one message to such clients. A fan-out without one
// reaches every client over its link.
class IUdpStreamingSender {
 public:
  virtual ~IUdpStreamingSender() = default;
  // The streaming socket exists and accepts datagrams.
  virtual bool isAccepting() const = 0;
  // Datagrams reach this client now.
  virtual bool isLive(IConnection& client) = 0;
  // Prepares the datagram of one message (header in network order) once for all clients.
  virtual void prepare(const ReferencedBuffer& message) = 0;
  // Sends the prepared datagram to one client; false when the send failed (logged).
  virtual bool send(IConnection& client) = 0;
};

// The hot path: copies one stream data message (op 9) to every other user of its
// stream: local clients (over their link, or by datagram), subscribed peer links (with
// their own token) and the stream's reflector. A client link that is not one of the
// stream's clients is not heard, nor a peer link that neither subscribed the stream here
// nor was asked for it by this router: its message is dropped and counted.
//
// No allocation per message: the header is put into network order once, in place, and
// every client link copies the same buffer; a peer link makes its own pooled copy for
// its token. The peer-id scratch list keeps its capacity between messages.
//
// Threads: "ztMainQ" only. The routing map, the host and the sender are borrowed and
// must outlive this object.
class FanOut {
 public:
  // `connections` (null: none) finds the peer link a message came from, to hear it on
  // the streams this router subscribed there.
  FanOut(RoutingMap& routing, IRoutingHost& host, const ConnectionMap* connections = nullptr)
      : routing_(routing), host_(host), connections_(connections) {
    peerIdScratch_.reserve(16);
  }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Null: no UDP streaming path.
  void setUdpStreaming(IUdpStreamingSender* sender) { udp_ = sender; }

  // The body of "onForwardStreamMessage". `message` holds an op-9 message whose header
  // is in host byte order; the reference is released when the copies are made.
  // sourceKind is IConnectionHost::kSourceLink or kSourceReflector. Returns the number
  // of copies counted.
  size_t forwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message, bool fromPeer,
                              bool fromMeshLeaf, uint64_t domainId);

 private:
  // Whether stream data from that peer link is heard on the entry's stream.
  bool hearsPeer(const RoutingMapEntry& entry, uint64_t connectionId) const;

  RoutingMap& routing_;
  IRoutingHost& host_;
  const ConnectionMap* connections_;
  IUdpStreamingSender* udp_ = nullptr;
  std::vector<const std::string*> peerIdScratch_;
};
