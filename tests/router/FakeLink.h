/*
 * Test doubles for routing code: a FakeLink that plays an IConnection with no socket or thread,
 * and a FakeRoutingHost that plays the router behind it. Tests set FakeLink's public fields
 * directly, the router reads them through the interface getters, and its setters write into the
 * same fields, so a test can both drive a link and inspect what the router left on it. Sends are
 * copied into `sent` and counted, and the two atomic counters show how much routing state a task
 * read. FakeRoutingHost hands out its own pool and counters and records each fan-out request and
 * change mark.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/IConnection.h"
#include "router/IRoutingHost.h"
#include "shared/BufferPool.h"

// A link for routing tests: no socket, no thread. It records every message handed to
// it (the bytes as they would go on the wire) and keeps the bookkeeping the router
// reads and writes. Plain settings stand in for what a hello would set.
//
// enqueue behaves as a real link's queue: a buffer whose network-order flag is clear has
// its header converted in place (counted in headerConversions).
class FakeLink final : public IConnection {
 public:
  // The type defaults to a client link; id and type are the only values fixed at construction, and
  // setType can still change the type later.
  explicit FakeLink(uint64_t id, ConnectionType type = ctClient) : id_(id), type_(type) {}

  // ---- Settings ----
  std::string peerId;
  // Compared with the domain passed to isNonLeafPeerOfDomain; it matches only for a peer link that
  // is not a mesh leaf.
  uint64_t domainId = 0;
  bool meshLeaf = false;
  bool echo = false;
  bool noSigning = false;
  // The far end agreed to UDP streaming (its hello named it).
  bool udpStreaming = false;
  // False: stream data is refused as by a full output bound (answers still go).
  bool acceptStreamData = true;
  // What allowsTraffic() answers (a real link always says true).
  bool trafficAllowed = true;
  // What start() returns; starts is counted whatever this says.
  bool startResult = true;
  SSL_CTX* sslCtx = nullptr;
  KeyingMaterial keyingMaterial{};
  std::set<std::string> refusedGroups;
  // A fixed placeholder that getAddress returns until a test overwrites it.
  std::string address = "127.0.0.1:1";
  std::string name;
  std::string domainName;
  // Link state and dial settings, as the router leaves them.
  bool linked = true;
  std::string host;
  int32_t port = 0;
  std::string path;
  std::string sni;
  // Read back by getProtocol; a router dump can show this value per peer link, as the console
  // tests rely on.
  int32_t protocol = 0;
  int32_t connectionTimeoutSecs = 0;
  int32_t outboundLeafPolicy = 0;
  bool connectInProgress = false;
  bool transportBeingFreed = false;
  int64_t reconnectDelayMs = 0;
  int64_t nextConnectTime = 0;
  bool webSocket = false;
  bool webSocketTls = false;
  // The far end announced round-trip requests.
  bool peerRt = false;

  // ---- What happened ----
  struct Sent {
    std::vector<uint8_t> bytes;
    // Lets a test tell stream sends from enqueued messages even when the token is 0.
    uint16_t token = 0;  // sendStreamMessage's token, 0 for enqueue
    bool viaSendStreamMessage = false;
  };
  // Each entry owns its bytes, so it stays readable after the router releases the buffer it was
  // copied from.
  std::vector<Sent> sent;
  // False: messages are only counted (benchmarks), not kept in `sent`.
  bool recordSent = true;
  uint64_t messagesSeen = 0;
  uint64_t bytesSeen = 0;
  // Counts only buffers enqueue had to convert.
  int headerConversions = 0;
  int starts = 0;
  int stops = 0;
  int socketCloses = 0;     // closeSocket: shutdown, the close event follows
  int immediateCloses = 0;  // closeNow
  bool verifyPeer = false;
  bool allowsTrafficSet = false;
  // One entry per setStreamFanOut call, in call order, so a test sees each switch rather than only
  // the last mode.
  std::vector<bool> fanOutModes;
  // How often the router read the peer id and the token set: how much of the routing
  // state a task walked shows here, with no clock.
  mutable std::atomic<uint64_t> peerIdReads{0};
  mutable std::atomic<uint64_t> tokenSetReads{0};

  // The JSON payloads of the messages sent with op `op`.
  std::vector<std::string> payloadsOf(uint16_t op) const;

  // ---- IReferencedBufferQueue ----
  bool enqueue(ReferencedBuffer* buffer) override;
  bool isAccepting() const override { return true; }

  // ---- IConnection ----
  bool start() override { ++starts; return startResult; }
  void stop() override { ++stops; }
  // Runs this class's stop() first, so stops counts a release too.
  void stopAndRelease() override { stop(); release(); }
  void closeSocket() override { ++socketCloses; }
  void closeNow() override { ++immediateCloses; }
  uint64_t getId() const override { return id_; }
  ConnectionType getType() const override { return type_; }
  void setType(ConnectionType type) override { type_ = type; }
  bool isClient() const override { return type_ == ctClient; }
  bool isPeer() const override { return type_ != ctClient; }
  // Falls back to "Peer" or "Client" by link type while no peer id is set; a set id is shown as
  // is.
  std::string getDisplayName() const override { return peerId.empty() ? (isPeer() ? "Peer" : "Client") : peerId; }
  int getAddressFamily() const override { return 0; }
  std::string getAddress() const override { return address; }
  ssl_ctx_st* getSslCtx() const override { return sslCtx; }
  // No event base, and setEventBase drops its argument, so code under test cannot schedule work on
  // this link.
  event_base* getEventBase() const override { return nullptr; }
  void setEventBase(event_base*) override {}
  // There is no host behind the link: code that calls back through getRouter gets null.
  IConnectionHost* getRouter() const override { return nullptr; }
  size_t getKeyingMaterialLength() const override { return keyingMaterial.size(); }
  KeyingMaterial getKeyingMaterial() const override { return keyingMaterial; }
  void setPeerId(const std::string& id) override { peerId = id; }
  // Every call is counted, including reads made while a dump or a routing task walks the links.
  std::string getPeerId() const override {
    ++peerIdReads;
    return peerId;
  }
  void setName(const std::string&) override {}
  std::string getName() const override { return name; }
  uint64_t getDomainId() const override { return domainId; }
  std::string getDomainName() const override { return domainName; }
  bool isMeshLeaf() const override { return meshLeaf; }
  void setForceIsMeshLeaf(bool force) override { meshLeaf = force; }
  bool isNonLeafPeerOfDomain(uint64_t d) const override { return isPeer() && !meshLeaf && d == domainId; }
  bool isLinked() const override { return linked; }
  void setLinked(bool value) override { linked = value; }
  void setAllowsTraffic(bool allows) override { allowsTrafficSet = allows; }
  bool allowsTraffic() const override { return trafficAllowed; }
  // All groups are allowed unless listed in refusedGroups.
  bool isGroupAllowed(const std::string& groupId) const override { return refusedGroups.count(groupId) == 0; }
  void setHost(const std::string& value) override { host = value; }
  std::string getHost() const override { return host; }
  void setPort(int32_t value) override { port = value; }
  int32_t getPort() const override { return port; }
  void setPath(const std::string& value) override { path = value; }
  std::string getPath() const override { return path; }
  // A null name is stored as an empty string, so getSni never returns null.
  void setSni(const char* value) override { sni = value != nullptr ? value : ""; }
  std::string getSni() const override { return sni; }
  int32_t getProtocol() const override { return protocol; }
  void setProtocol(int32_t value) override { protocol = value; }
  void setVerifyPeer(bool verify) override { verifyPeer = verify; }
  void setConnectionTimeoutSecs(int32_t value) override { connectionTimeoutSecs = value; }
  void setOutboundLeafPolicy(int32_t value) override { outboundLeafPolicy = value; }
  int32_t getOutboundLeafPolicy() const override { return outboundLeafPolicy; }
  void setConnectInProgress(bool value) override { connectInProgress = value; }
  bool isConnectInProgress() const override { return connectInProgress; }
  bool isTransportBeingFreed() const override { return transportBeingFreed; }
  void setReconnectDelayMs(int64_t value) override { reconnectDelayMs = value; }
  int64_t getReconnectDelayMs() const override { return reconnectDelayMs; }
  void setNextConnectTime(int64_t value) override { nextConnectTime = value; }
  int64_t getNextConnectTime() const override { return nextConnectTime; }
  void setUseWebSocket(bool value) override { webSocket = value; }
  bool useWebSocket() const override { return webSocket; }
  void setUseTlsForWebSocket(bool value) override { webSocketTls = value; }
  bool useTlsForWebSocket() const override { return webSocketTls; }
  void setUserFlag(bool) override {}
  bool getUserFlag() const override { return false; }
  void addStreamToken(uint16_t token) override { tokens_.insert(token); }
  void removeStreamToken(uint16_t token) override { tokens_.erase(token); }
  // The set is ordered, so this is the lowest token; 0 stands for an empty set.
  uint16_t getFirstStreamToken() const override { return tokens_.empty() ? 0 : *tokens_.begin(); }
  // Returns a copy, so the caller can walk it while the router adds or removes tokens on the link.
  std::set<uint16_t> getStreamTokens() const override {
    ++tokenSetReads;
    return tokens_;
  }
  void addPeerSubscription(const std::string& key) override { peerSubscriptions_.insert(key); }
  void removePeerSubscription(const std::string& key) override { peerSubscriptions_.erase(key); }
  bool getFirstPeerSubscription(std::string& key) const override;
  std::set<std::string> getPeerSubscriptions() const override { return peerSubscriptions_; }
  void addSubscribedPeerKey(const std::string& key) override { subscribedKeys_.insert(key); }
  void removeSubscribedPeerKey(const std::string& key) override { subscribedKeys_.erase(key); }
  bool hasSubscribedPeerKey(const std::string& key) const override { return subscribedKeys_.count(key) != 0; }
  void clearSubscribedPeerKeys() override { subscribedKeys_.clear(); }
  std::set<std::string> getSubscribedPeerKeys() const override { return subscribedKeys_; }
  void addBlockedToken(uint16_t token) override { blocked_.insert(token); }
  void removeBlockedToken(uint16_t token) override { blocked_.erase(token); }
  bool isTokenBlocked(uint16_t token) const override { return blocked_.count(token) != 0; }
  std::set<uint16_t> getBlockedTokens() const override { return blocked_; }
  void clearBlockedTokens() override { blocked_.clear(); }
  bool supportsUdpStreaming() const override { return udpStreaming; }
  bool supportsApi() const override { return false; }
  bool supportsPeerRt() const override { return peerRt; }
  bool supportsInterDomainRouting() const override { return false; }
  // Fixed answers: the capability queries below, other than UDP streaming, peer round trips and
  // echo, report nothing supported and the UDP counters stay at zero.
  bool supportsTokenBlocking() const override { return false; }
  bool wantsNoMessageSigning() const override { return noSigning; }
  std::set<std::string> getCapabilities() const override { return {}; }
  bool isFarEndUdpRxOk() const override { return false; }
  void resetUdpStreaming() override {}
  uint32_t getLastUdpRxCtr() const override { return 0; }
  void setLastUdpRxCtr(uint32_t) override {}
  uint32_t getUdpTxCtr() const override { return 0; }
  void setUdpTxCtr(uint32_t) override {}
  int64_t getLastUdpRxTime() const override { return 0; }
  void setLastUdpRxTime(int64_t) override {}
  int64_t getLastUdpRxOkTime() const override { return 0; }
  void setUdpRemoteAddress(const sockaddr_storage&) override {}
  bool hasUdpRemoteAddress() const override { return false; }
  socklen_t getUdpRemoteAddressLength() const override { return 0; }
  sockaddr_storage getUdpRemoteAddress() const override { return {}; }
  // Only records the request; the link's own behaviour does not change with the mode.
  void setStreamFanOutMode(bool useUdp) override { fanOutModes.push_back(useUdp); }
  bool wantsEcho() const override { return echo; }
  uint32_t getRtMs() const override { return 0; }
  uint32_t getRtRating() const override { return 0; }
  float getProcMs() const override { return 0; }
  bool hasAuthChallenge() const override { return !challenge_.empty(); }
  size_t getAuthChallengeLength() const override { return challenge_.size(); }
  std::vector<uint8_t> getAuthChallenge() const override { return challenge_; }
  // Keeps its own copy of the bytes; a null pointer or a zero length clears it.
  void setAuthChallenge(const uint8_t* challenge, size_t length) override;
  bool sendStreamMessage(ReferencedBuffer* message, uint16_t token) override;
  uint64_t getDroppedStreamMessages() const override { return 0; }
  bool processReceivedData(const uint8_t*, size_t) override { return true; }

 private:
  // id_ and type_ are private so they change only through the constructor and setType.
  uint64_t id_;
  ConnectionType type_;
  // Ordered sets keep the sets the router reads in a stable order and ignore duplicate inserts.
  std::set<uint16_t> tokens_;
  std::set<std::string> peerSubscriptions_;
  std::set<std::string> subscribedKeys_;
  std::set<uint16_t> blocked_;
  std::vector<uint8_t> challenge_;
};

// A router for routing tests: a buffer pool, counters, a settable own domain and "*"
// context, and a count of change marks and fan-out decisions.
class FakeRoutingHost : public IRoutingHost {
 public:
  // The host owns the pool and counters it hands out by reference, so they must outlive every
  // router object that uses this host.
  BufferPool pool;
  RouterTrafficCounters counters;
  uint64_t ownDomainId = 0;
  SSL_CTX* serverContext = nullptr;
  int routingChanges = 0;
  // Link ids in the order updateStreamFanOut was called; repeated calls for one link appear
  // repeatedly.
  std::vector<uint64_t> fanOutUpdates;

  BufferPool& primaryBufferPool() override { return pool; }
  RouterTrafficCounters& trafficCounters() override { return counters; }
  void updateStreamFanOut(IConnection* link) override { fanOutUpdates.push_back(link->getId()); }
  uint64_t getOwnDomainId() const override { return ownDomainId; }
  SSL_CTX* defaultServerContext() const override { return serverContext; }
  // Counts calls, so a test can check how many routing changes an action reported, not only
  // whether there was one.
  void markRoutingChanged() override { ++routingChanges; }
};
