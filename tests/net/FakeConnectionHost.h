#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/IConnectionHost.h"
#include "shared/BufferPool.h"

// A router for link tests: it records every entry point a link calls, with its
// arguments, and answers the router facts from plain settings. It does no routing.
// Any entry point can be told to refuse (answer false), as a router does when its
// queue is full.
//
// Links call it on their i/o threads; tests read it on theirs: every member locks.
class FakeConnectionHost : public IConnectionHost {
 public:
  // One call of an entry point: its name ("onRegisterStream", ...), the connection id
  // and the other arguments by name. Stream data keeps its bytes (header in host
  // byte order); parsed messages keep their payload in args["payload"].
  struct Call {
    Call() = default;
    Call(std::string name, uint64_t id) : entry(std::move(name)), connectionId(id) {}

    std::string entry;
    uint64_t connectionId = 0;
    nlohmann::json args = nlohmann::json::object();
    std::vector<uint8_t> bytes;
  };

  FakeConnectionHost();
  ~FakeConnectionHost() override;

  // ---- Settings (before links use them) ----
  std::string routerId = "ROUTER-A";
  int streamIdPrivacyType = 0;
  int32_t udpStreamingCryptoType = 1;
  uint64_t ownDomainId = 0;
  // Domains refused by isDomainAllowed; every other is allowed.
  std::set<std::string> blockedDomains;
  ConfigurationObjects::TcpNetworkTxOptions txOptions;
  // Entry points that answer false.
  void refuse(const std::string& entry);

  // ---- What happened ----
  std::vector<Call> calls() const;
  std::vector<Call> callsOf(const std::string& entry) const;
  size_t count(const std::string& entry) const;
  // Waits (bounded) until `entry` was called at least `n` times. The limits are
  // generous: a wait ends as soon as what it waits for has happened, and a loaded
  // machine running a sanitizer build can take seconds for what is quick alone.
  bool waitFor(const std::string& entry, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // Waits (bounded) until the predicate over the calls holds. The predicate runs
  // with the host locked: it must look only at the calls it is given.
  bool waitUntil(const std::function<bool(const std::vector<Call>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // The calls that end a link (closed, or either kind of lost) for a connection id.
  size_t lossReports(uint64_t connectionId) const;
  // Waits (bounded) until the link reported its end.
  bool waitForLoss(uint64_t connectionId,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  void clear();

  // ---- IConnectionHost ----
  void onConnectionClosed(uint64_t connectionId) override;
  void onInboundPeerConnectionEstablished(uint64_t connectionId) override;
  void onInboundPeerConnectionLost(uint64_t connectionId) override;
  bool onOutboundPeerConnectionEstablished(uint64_t connectionId) override;
  void onOutboundPeerConnectionLost(uint64_t connectionId) override;
  bool onRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                        const std::string& deviceId, const std::string& nodeId, const std::string& streamId,
                        uint16_t clientToken, const std::string& rxAddress, uint16_t rxPort,
                        const std::string& txAddress, uint16_t txPort, bool forwardToUnicastMesh,
                        uint32_t securityLevel) override;
  bool onUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) override;
  bool onForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                              bool fromPeer, bool fromMeshLeaf, uint64_t domainId) override;
  bool onPeerBlockStreamsRequest(uint64_t connectionId,
                                 std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onPeerUnblockStreamsRequest(uint64_t connectionId,
                                   std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onPeerSubscriptionRequest(uint64_t connectionId,
                                 std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onPeerUnsubscriptionRequest(uint64_t connectionId,
                                   std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onPeerLoopDetectionCheck(uint64_t connectionId,
                                std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onApiMessage(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> message) override;
  bool onRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs, uint64_t serverIoRxTsNs) override;
  bool onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) override;
  bool onPeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId, const std::string& name,
                   const std::string& domainName, uint64_t domainId) override;
  bool onPeerHelloResponse(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                           const std::string& name, const std::string& domainName, uint64_t domainId) override;
  void sendServerMediaStreamingInfo(uint64_t connectionId) override;
  void updateStreamFanOut(IConnection* link) override;
  std::string getRouterId() const override;
  bool isDomainAllowed(const std::string& domainName) override;
  uint64_t getDomainId(const std::string& domainName) override;
  uint64_t getOwnDomainId() const override;
  int getStreamIdPrivacyType() const override;
  int32_t getUdpStreamingCryptoType() const override;
  BufferPool& primaryBufferPool() override { return pool_; }
  ConfigurationObjects::TcpNetworkTxOptions tcpTxOptions() const override;
  evdns_base* dnsBase() const override { return nullptr; }
  bool regexContentSearch(const std::string& text, const std::string& pattern) override;
  RouterTrafficCounters& trafficCounters() override { return counters_; }

 private:
  // Records the call and answers whether the entry point accepts it.
  bool record(Call call);
  bool recordParsed(const char* entry, uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> message);

  BufferPool pool_;
  RouterTrafficCounters counters_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;             // guarded by mutex_
  std::set<std::string> refused_;       // guarded by mutex_
  std::map<std::string, uint64_t> domains_;  // guarded by mutex_
};
