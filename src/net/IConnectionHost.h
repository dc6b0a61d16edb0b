#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/TransportSettings.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

class BufferPool;
class IConnection;
struct evdns_base;

namespace ProtocolUtils {
class InboundMessage;
}

// The router's traffic counters. Links add to messagesIn and bytesIn from every i/o
// thread at once, so every counter is an atomic; readers take relaxed snapshots.
struct RouterTrafficCounters {
  std::atomic<uint64_t> connectionsTotal{0};
  std::atomic<uint64_t> connectionsDenied{0};
  std::atomic<uint64_t> messagesIn{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> messagesOut{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> streamRxPackets{0};
  std::atomic<uint64_t> streamRxBytes{0};
  std::atomic<uint64_t> streamTxPackets{0};
  std::atomic<uint64_t> streamTxBytes{0};
  // Stream data messages dropped unrelayed: an unknown token, or a client link that is
  // not one of the stream's clients.
  std::atomic<uint64_t> streamRxDropped{0};
  std::atomic<uint64_t> healthChecks{0};
};

// What a link needs from the router that owns it: the entry points it reports to and
// the few router facts it reads. The router implements it; tests use a fake. Links
// hold a borrowed pointer: the host must outlive every link made with it.
//
// Threads: every member is called on a link's i/o thread (from its event and read
// callbacks and its message handlers), some also from router tasks. Entry points that
// start with "on" copy their arguments and post work to the router's main queue; they
// never block and never call back into the link synchronously. A false result from an
// entry point means the work could not be queued; the calling handler then fails and
// the link is closed.
//
// Link mutex rule: a link never calls its host while holding its own mutex.
class IConnectionHost {
 public:
  // sourceKind of onForwardStreamMessage.
  static constexpr int kSourceLink = 1;
  static constexpr int kSourceReflector = 2;

  virtual ~IConnectionHost() = default;

  // ---- Link events (each given the link's connection id) -------------------------
  // A client link ended (far-end close, transport error, failed read).
  virtual void onConnectionClosed(uint64_t connectionId) = 0;
  virtual void onInboundPeerConnectionEstablished(uint64_t connectionId) = 0;
  virtual void onInboundPeerConnectionLost(uint64_t connectionId) = 0;
  virtual bool onOutboundPeerConnectionEstablished(uint64_t connectionId) = 0;
  virtual void onOutboundPeerConnectionLost(uint64_t connectionId) = 0;

  // ---- Messages ------------------------------------------------------------------
  // registerStream (op 1); the stream id has had stream-ID privacy applied.
  virtual bool onRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                                const std::string& deviceId, const std::string& nodeId,
                                const std::string& streamId, uint16_t clientToken,
                                const std::string& rxAddress, uint16_t rxPort, const std::string& txAddress,
                                uint16_t txPort, bool forwardToUnicastMesh, uint32_t securityLevel) = 0;
  // unregisterStream (op 3).
  virtual bool onUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) = 0;
  // Stream data (op 9): the host takes over the reference to `message` (header in host
  // byte order, at least the 2 token bytes of payload) whatever it answers.
  virtual bool onForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                                      bool fromPeer, bool fromMeshLeaf, uint64_t domainId) = 0;
  // Ops 5, 7, 14, 15, 23 and 26: the host takes over the parsed message (its buffer
  // already dropped) whatever it answers.
  virtual bool onPeerBlockStreamsRequest(uint64_t connectionId,
                                         std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  virtual bool onPeerUnblockStreamsRequest(uint64_t connectionId,
                                           std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  virtual bool onPeerSubscriptionRequest(uint64_t connectionId,
                                         std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  virtual bool onPeerUnsubscriptionRequest(uint64_t connectionId,
                                           std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  virtual bool onPeerLoopDetectionCheck(uint64_t connectionId,
                                        std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  virtual bool onApiMessage(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> message) = 0;
  // roundtrip (op 10): the client's time and when the request was taken off the link
  // (steady nanoseconds).
  virtual bool onRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs,
                           uint64_t serverIoRxTsNs) = 0;
  // roundtrip_Response (op 11), after the link stored the values.
  virtual bool onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) = 0;
  // peerHello (op 12) and its answer (op 13); peerId is upper-case.
  virtual bool onPeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                           const std::string& name, const std::string& domainName, uint64_t domainId) = 0;
  virtual bool onPeerHelloResponse(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                                   const std::string& name, const std::string& domainName,
                                   uint64_t domainId) = 0;
  // The far end agreed to UDP streaming: tell it where and how.
  virtual void sendServerMediaStreamingInfo(uint64_t connectionId) = 0;
  // Re-decide how stream data reaches this link (its UDP streaming state changed).
  // Called directly, on the link's i/o thread or a router task.
  virtual void updateStreamFanOut(IConnection* link) = 0;

  // ---- Router facts --------------------------------------------------------------
  // This router's id (upper-case).
  virtual std::string getRouterId() const = 0;
  // Whether a far end of that domain may link to this router.
  virtual bool isDomainAllowed(const std::string& domainName) = 0;
  // The number of a domain name (0 for none); a new name is given the next number.
  virtual uint64_t getDomainId(const std::string& domainName) = 0;
  // The number of this router's own domain (0 when it has none).
  virtual uint64_t getOwnDomainId() const = 0;
  // "streamIdPrivacyType" of the configuration.
  virtual int getStreamIdPrivacyType() const = 0;
  // "udpStreaming" "cryptoType" of the configuration (a StreamCryptoType value).
  virtual int32_t getUdpStreamingCryptoType() const = 0;
  // Every received message is copied into a buffer of this pool.
  virtual BufferPool& primaryBufferPool() = 0;
  // TTL and transmit priority of TCP links.
  virtual ConfigurationObjects::TcpNetworkTxOptions tcpTxOptions() const = 0;
  // The resolver base outbound links connect through (null: the system resolver).
  virtual evdns_base* dnsBase() const = 0;
  // Regular-expression search behind the far-end identity matchers.
  virtual bool regexContentSearch(const std::string& text, const std::string& pattern) = 0;
  virtual RouterTrafficCounters& trafficCounters() = 0;
};
