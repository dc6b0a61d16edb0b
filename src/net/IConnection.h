#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "net/ConnectionType.h"
#include "net/IReferencedBufferQueue.h"
#include "net/WireMessage.h"
#include "shared/ReferenceCountedObject.h"

class IConnectionHost;
class ReferencedBuffer;
struct event_base;
struct ssl_ctx_st;

using KeyingMaterial = std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize>;

// One link between the router and a far end (a client, or a peer router dialled
// outbound or accepted inbound), as the router sees it. The router holds links by
// RefPtr<IConnection> in its connection map, keyed by the 64-bit connection id. A link
// starts with a count of 0 and its creator takes the first reference (makeRef); the
// last release deletes it. stop() keeps one more reference until the link's transport
// has been freed on its i/o thread.
//
// Threads: the link's callbacks, reads, message handlers and the transport's writes
// run on the i/o thread of its event base. Router tasks call the members below from
// "ztMainQ". Texts and sets come back as copies; numbers and flags are atomics. The
// stream-token, peer-subscription and subscribed-peer-key sets and the far-end
// identity texts are guarded by the link mutex; the blocked-token set and the UDP
// streaming address belong to router tasks on "ztMainQ" alone.
class IConnection : public virtual IReferencedBufferQueue, public virtual ReferenceCountedObject {
 public:
  ~IConnection() override = default;

  // ---- Life -------------------------------------------------------------------
  // Starts the transport (accepting, or dialling an outbound peer). False on failure,
  // logged; the router then drops the link.
  virtual bool start() = 0;
  // Stops the link: sends and reads are ignored from now on, and the transport is
  // freed on the link's i/o thread, after which no callback of the link runs. Does
  // nothing on a link that is not started.
  virtual void stop() = 0;
  // stop(), then releases one reference (the caller's).
  virtual void stopAndRelease() = 0;
  // Shuts the socket down both ways and marks the link closed by this end (which
  // silences the loss log lines). The descriptor itself is closed once, when the
  // transport is freed.
  virtual void closeSocket() = 0;
  // Reports the loss of a QUIC link to the router once; later calls do nothing.
  virtual void closeNow() = 0;

  // ---- Identity ---------------------------------------------------------------
  virtual uint64_t getId() const = 0;
  virtual ConnectionType getType() const = 0;
  virtual void setType(ConnectionType type) = 0;
  virtual bool isClient() const = 0;
  virtual bool isPeer() const = 0;
  // "Client", "Peer" for a peer link without a peer id, else the peer id.
  virtual std::string getDisplayName() const = 0;
  // AF_INET, AF_INET6 or 0, from the socket at construction.
  virtual int getAddressFamily() const = 0;
  // The far end's address text ("a.b.c.d:port"); empty until connected.
  virtual std::string getAddress() const = 0;
  // The TLS context of the session (the one the server name selected, once connected).
  virtual ssl_ctx_st* getSslCtx() const = 0;
  virtual event_base* getEventBase() const = 0;
  // Only before start().
  virtual void setEventBase(event_base* base) = 0;
  virtual IConnectionHost* getRouter() const = 0;
  virtual size_t getKeyingMaterialLength() const = 0;
  // The 32 bytes exported at handshake completion (zeros before).
  virtual KeyingMaterial getKeyingMaterial() const = 0;

  // ---- Far end ----------------------------------------------------------------
  virtual void setPeerId(const std::string& id) = 0;
  virtual std::string getPeerId() const = 0;
  virtual void setName(const std::string& name) = 0;
  virtual std::string getName() const = 0;
  virtual uint64_t getDomainId() const = 0;
  virtual std::string getDomainName() const = 0;
  virtual bool isMeshLeaf() const = 0;
  virtual void setForceIsMeshLeaf(bool force) = 0;
  // A peer link of that domain whose far end is not a mesh leaf.
  virtual bool isNonLeafPeerOfDomain(uint64_t domainId) const = 0;
  virtual bool isLinked() const = 0;
  virtual void setLinked(bool linked) = 0;
  // Always true: every link carries traffic, whatever was set.
  virtual void setAllowsTraffic(bool allows) = 0;
  virtual bool allowsTraffic() const = 0;
  // Whether the far end's group restrictions let the group through.
  virtual bool isGroupAllowed(const std::string& groupId) const = 0;

  // ---- Outbound dial ------------------------------------------------------------
  virtual void setHost(const std::string& host) = 0;
  virtual std::string getHost() const = 0;
  virtual void setPort(int32_t port) = 0;
  virtual int32_t getPort() const = 0;
  virtual void setPath(const std::string& path) = 0;
  virtual std::string getPath() const = 0;
  // Server name indication; a null text stores an empty one.
  virtual void setSni(const char* serverName) = 0;
  virtual std::string getSni() const = 0;
  // The transport of the current address (LinkProtocol); the setter writes both the
  // configured and the current address.
  virtual int32_t getProtocol() const = 0;
  virtual void setProtocol(int32_t protocol) = 0;
  virtual void setVerifyPeer(bool verify) = 0;
  virtual void setConnectionTimeoutSecs(int32_t seconds) = 0;
  virtual void setOutboundLeafPolicy(int32_t policy) = 0;
  virtual int32_t getOutboundLeafPolicy() const = 0;
  virtual void setConnectInProgress(bool inProgress) = 0;
  virtual bool isConnectInProgress() const = 0;
  // The last session's transport (its socket) is still to be freed on the i/o thread.
  virtual bool isTransportBeingFreed() const = 0;
  virtual void setReconnectDelayMs(int64_t delayMs) = 0;
  virtual int64_t getReconnectDelayMs() const = 0;
  virtual void setNextConnectTime(int64_t timeMs) = 0;
  virtual int64_t getNextConnectTime() const = 0;
  virtual void setUseWebSocket(bool use) = 0;
  virtual bool useWebSocket() const = 0;
  virtual void setUseTlsForWebSocket(bool use) = 0;
  virtual bool useTlsForWebSocket() const = 0;
  virtual void setUserFlag(bool flag) = 0;
  virtual bool getUserFlag() const = 0;

  // ---- Stream bookkeeping (link mutex) ------------------------------------------
  virtual void addStreamToken(uint16_t token) = 0;
  virtual void removeStreamToken(uint16_t token) = 0;
  // The smallest client token, 0 when there is none.
  virtual uint16_t getFirstStreamToken() const = 0;
  virtual std::set<uint16_t> getStreamTokens() const = 0;
  virtual void addPeerSubscription(const std::string& key) = 0;
  virtual void removePeerSubscription(const std::string& key) = 0;
  // The first stream key the far-end peer subscribed; false when there is none.
  virtual bool getFirstPeerSubscription(std::string& key) const = 0;
  virtual std::set<std::string> getPeerSubscriptions() const = 0;
  virtual void addSubscribedPeerKey(const std::string& key) = 0;
  virtual void removeSubscribedPeerKey(const std::string& key) = 0;
  virtual bool hasSubscribedPeerKey(const std::string& key) const = 0;
  virtual void clearSubscribedPeerKeys() = 0;
  virtual std::set<std::string> getSubscribedPeerKeys() const = 0;
  // Blocked tokens ("ztMainQ" only).
  virtual void addBlockedToken(uint16_t token) = 0;
  virtual void removeBlockedToken(uint16_t token) = 0;
  virtual bool isTokenBlocked(uint16_t token) const = 0;
  virtual std::set<uint16_t> getBlockedTokens() const = 0;
  virtual void clearBlockedTokens() = 0;

  // ---- Capabilities -------------------------------------------------------------
  virtual bool supportsUdpStreaming() const = 0;
  virtual bool supportsApi() const = 0;
  virtual bool supportsPeerRt() const = 0;
  virtual bool supportsInterDomainRouting() const = 0;
  virtual bool supportsTokenBlocking() const = 0;
  virtual bool wantsNoMessageSigning() const = 0;
  // The names of the last "capabilities" array, exactly as received.
  virtual std::set<std::string> getCapabilities() const = 0;

  // ---- UDP streaming ("ztMainQ", except the flags the handlers set) ---------------
  virtual bool isFarEndUdpRxOk() const = 0;
  // Clears the UDP streaming capability and every UDP streaming value, then asks the
  // router to re-decide the fan-out.
  virtual void resetUdpStreaming() = 0;
  // Clears every UDP streaming value as resetUdpStreaming does but keeps the agreed
  // capability, so the link can be offered the router's reopened socket; then asks the
  // router to re-decide the fan-out. A link without such a split resets everything.
  virtual void resetUdpStreamingSession() { resetUdpStreaming(); }
  virtual uint32_t getLastUdpRxCtr() const = 0;
  virtual void setLastUdpRxCtr(uint32_t counter) = 0;
  virtual uint32_t getUdpTxCtr() const = 0;
  virtual void setUdpTxCtr(uint32_t counter) = 0;
  virtual int64_t getLastUdpRxTime() const = 0;
  virtual void setLastUdpRxTime(int64_t timeMs) = 0;
  virtual int64_t getLastUdpRxOkTime() const = 0;
  // Copies the whole storage; the length follows from the family (16 for AF_INET,
  // 28 for AF_INET6, else 0).
  virtual void setUdpRemoteAddress(const sockaddr_storage& address) = 0;
  virtual bool hasUdpRemoteAddress() const = 0;
  virtual socklen_t getUdpRemoteAddressLength() const = 0;
  virtual sockaddr_storage getUdpRemoteAddress() const = 0;
  // Records (and logs a change of) how stream data reaches this client.
  virtual void setStreamFanOutMode(bool useUdp) = 0;
  // False: the fan-out never sends a packet back to the link it came from.
  virtual bool wantsEcho() const = 0;

  // ---- Round trip -----------------------------------------------------------------
  virtual uint32_t getRtMs() const = 0;
  virtual uint32_t getRtRating() const = 0;
  virtual float getProcMs() const = 0;

  // ---- Authentication (set before start()) ------------------------------------------
  virtual bool hasAuthChallenge() const = 0;
  virtual size_t getAuthChallengeLength() const = 0;
  virtual std::vector<uint8_t> getAuthChallenge() const = 0;
  // Null or length 0 empties the challenge.
  virtual void setAuthChallenge(const uint8_t* challenge, size_t length) = 0;

  // ---- Sending and receiving ---------------------------------------------------------
  // Sends a copy of an op-9 message carrying `token` in place of the one it has
  // (header already in network byte order). Messages too short to carry a token are
  // not sent. True when the copy was taken for sending (false past the output bound).
  virtual bool sendStreamMessage(ReferencedBuffer* message, uint16_t token) = 0;
  // Op-9 messages this link dropped because its far end does not take its data fast
  // enough (the output bound).
  virtual uint64_t getDroppedStreamMessages() const = 0;
  // Deframes and dispatches received bytes (the link's i/o thread). False when the
  // link must be closed.
  virtual bool processReceivedData(const uint8_t* bytes, size_t count) = 0;
  // A QUIC link: drives its handshake, writes its backlog and reads its stream (the
  // driver's i/o thread); `progressed` tells whether bytes moved either way. False: the
  // link is finished and must be closed with closeNow(). Links without QUIC answer
  // false.
  virtual bool pumpQuic(bool& progressed) {
    progressed = false;
    return false;
  }
  // A QUIC link: bytes its stream did not take yet wait for room in it (the driver
  // pumps the link again once there is). Any thread.
  virtual bool hasQuicBacklog() const { return false; }
};
