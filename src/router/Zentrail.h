#pragma once

#include <event2/dns.h>
#include <event2/listener.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/ConfigurationObjects.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/MdnsManager.h"
#include "net/IConnection.h"
#include "net/IConnectionHost.h"
#include "net/IPacketReceiver.h"
#include "router/Admission.h"
#include "router/ConnectionMap.h"
#include "router/DomainIds.h"
#include "router/FanOut.h"
#include "router/Housekeeping.h"
#include "router/IRoutingHost.h"
#include "router/IoPool.h"
#include "router/LinkClosure.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/ServerTlsContexts.h"
#include "router/StreamRegistration.h"
#include "router/UdpStreaming.h"
#include "shared/BufferPool.h"
#include "shared/PeriodicTimer.h"
#include "shared/PooledPacket.h"
#include "shared/ProcessMonitor.h"
#include "shared/SignalListener.h"
#include "shared/TaskExecutor.h"
#include "shared/ThreadsafeObjectPool.h"

// The router: one per process, built by the application shell from the loaded server
// configuration, started once with start(), stopped with stop() and then deleted. It
// owns the routing state, the two executors on which that state changes ("ztMainQ" and
// "cmdAndReporting"), the i/o pools on which every network callback runs, the listener,
// the one-second "mainTimer" and the services it creates at start.
//
// Its state lives in pieces by feature: IoPools (i/o threads), ServerTlsContexts (server
// identities and far-end verification), DomainIds, UdpStreaming (the encrypted UDP
// streaming media path), the task road (RouterTasks.cpp: every
// on... entry point and its task), housekeeping (Housekeeping.cpp), the discovery manager
// and mDNS responder of src/discovery (LocalNetworkServices.cpp) and the lifecycle here
// (Zentrail.cpp).
//
// Threads:
//  - start and stop run on the owner's thread (main or console), never on "ztMainQ".
//  - The IConnectionHost entry points run on any thread: they copy their arguments and
//    post a named task to "ztMainQ"; they touch no routing state.
//  - Task bodies (the handle... members) run one at a time on "ztMainQ" and are the only
//    code that changes routing state, so that state needs no lock.
// The constructor records the router as the process-wide router (processRouter()); the
// destructor clears that record when it still names this router.
class Zentrail : public IConnectionHost,
                 public IRoutingHost,
                 public IAdmissionHost,
                 public IPacketReceiver,
                 public IDiscoveryListener,
                 public IUdpStreamingHost,
                 public IPooledPacket::IAllocator {
 public:
  // Task kinds, each counted by its task bodies.
  enum TaskKind : int {
    tkLinkAndStreamEvents = 1,
    tkStreamData = 2,
    tkRoundtrip = 3,
    tkPeeringConfiguration = 4,
    tkTimer = 5,
    tkReports = 6,
    tkHousekeeping = 7,
    tkLoopDetection = 9,
    tkTaskKindLimit,
  };
  // Statistics categories of "ztMainQ".
  enum TaskCategory : int {
    catNone = -1,
    catStreamPackets = 0,
    catHouseKeeping = 1,
    catConnections = 2,
    catStreams = 3,
    catRt = 4,
  };

  // Copies the configuration and upper-cases the copy's id. `clock` null: the steady
  // clock. Starts nothing.
  explicit Zentrail(const ConfigurationObjects::ZentrailServer& configuration,
                    std::shared_ptr<IRouterClock> clock = nullptr);
  Zentrail(const Zentrail&) = delete;
  Zentrail& operator=(const Zentrail&) = delete;
  ~Zentrail() override;

  // True when the router runs afterwards (also when it already ran); false after a
  // failure, with everything it started stopped again.
  bool start();
  // Nothing unless running; otherwise stops everything start started and returns when
  // the executors have stopped.
  void stop();
  bool isRunning() const { return running_.load(); }

  // The router the OpenSSL and libevent callbacks of this process report to.
  static Zentrail* processRouter();

  // ---- IConnectionHost: entry points (RouterTasks.cpp) ------------------------------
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
  bool onForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message, bool fromPeer,
                              bool fromMeshLeaf, uint64_t domainId) override;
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

  // ---- IConnectionHost: router facts ------------------------------------------------
  std::string getRouterId() const override { return configuration_.id; }
  bool isDomainAllowed(const std::string& domainName) override { return domains_.isDomainAllowed(domainName); }
  uint64_t getDomainId(const std::string& domainName) override { return domains_.getDomainId(domainName); }
  uint64_t getOwnDomainId() const override { return domains_.ownDomainId(); }
  int getStreamIdPrivacyType() const override { return configuration_.streamIdPrivacyType; }
  int32_t getUdpStreamingCryptoType() const override { return configuration_.udpStreaming.cryptoType; }
  BufferPool& primaryBufferPool() override { return *primaryBufferPool_; }
  ConfigurationObjects::TcpNetworkTxOptions tcpTxOptions() const override { return configuration_.tcpTxOptions; }
  evdns_base* dnsBase() const override { return dnsBase_.get(); }
  bool regexContentSearch(const std::string& text, const std::string& pattern) override;
  RouterTrafficCounters& trafficCounters() override { return counters_; }

  // ---- IRoutingHost (the routing pieces) -----------------------------------------------
  SSL_CTX* defaultServerContext() const override { return tls_.lookupSslCtx("*"); }
  void markRoutingChanged() override {
    reports_.linkGraphDirty = true;
    reports_.routeMapDirty = true;
  }

  // ---- UDP streaming (UdpStreamingTasks.cpp) ---------------------------------------------
  // Datagrams reach this client now ("ztMainQ").
  bool isUdpStreamingLive(IConnection& link) { return udp_.isLive(link); }
  // Re-decides every client's fan-out mode: at once on "ztMainQ", else by a task.
  void updateStreamFanOutForAllClients();
  // Opens the streaming socket (start, on the start thread).
  void openUdpStreamingSocket();
  // The bound streaming port, 0 when no socket is open; whether it accepts datagrams.
  int udpStreamingPort() const { return udp_.boundPort(); }
  bool isUdpStreamingAccepting() const { return udp_.isAccepting(); }
  // The streaming path itself (tests and console hooks).
  UdpStreaming& udpStreaming() { return udp_; }

  // ---- IUdpStreamingHost ------------------------------------------------------------------
  TaskExecutor& streamingQueue() override { return mainQ_; }
  bool isStreamingHostRunning() const override { return running_.load(); }
  event_base* pickStreamingIoPool() override { return ioPools_.pick(); }
  int64_t streamingNowMs() const override { return clock_->steadyNowMs(); }
  BufferPool& datagramBufferPool() override { return datagramBufferPool_; }
  void forwardStreamedMessage(IConnection& link, RefPtr<ReferencedBuffer> message) override;
  void countStreamingTaskKind(int kind) override { countTaskKind(kind); }

  // ---- IAdmissionHost ------------------------------------------------------------------
  CpuLoad cpuLoad() const override;
  QueueDepths mainQueueDepths() const override;
  RefPtr<IConnection> makeInboundLink(uint64_t connectionId, int socket) override;

  // ---- IPooledPacket::IAllocator ------------------------------------------------------
  PooledPacketPtr allocatePacket(int kind) override;

  // ---- IDiscoveryListener (RouterTasks.cpp) ---------------------------------------------
  // Called on discovery threads; they only log what they hear.
  void onAssetDiscovered(const std::string& id, const std::string& json) override;
  void onAssetRediscovered(const std::string& id, const std::string& json) override;
  void onAssetUndiscovered(const std::string& id, const std::string& json) override;
  void onGroupDiscovered(const std::string& id, const std::string& json) override;
  void onGroupRediscovered(const std::string& id, const std::string& json) override;
  void onGroupUndiscovered(const std::string& id, const std::string& json) override;
  void onForwardKavrelQueryToActiveDiscoveryManager(const std::string& body) override;
  void onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string& twwConfiguration,
                                                         const std::string& voiceGatewayConfiguration) override;

  // ---- Discovery and mDNS (LocalNetworkServices.cpp) -------------------------------------
  // The HTTP(S) client that interrogates discovered services (borrowed; set before
  // start). Without one, discovered services are kept but not interrogated.
  void setServiceInterrogator(IServiceInterrogator* interrogator) { interrogator_ = interrogator; }
  // The running managers, null when not running (tests).
  RefPtr<DiscoveryManager> discoveryManager();
  RefPtr<MdnsManager> mdnsManager();

  // ---- IPacketReceiver: the multicast reflectors' datagrams (ReflectorTasks.cpp) -------
  bool onPacketReceiverConnected(uint64_t context) override;
  bool onPacketReceiverConnectFailed(uint64_t context) override;
  // The reflector of token `context` stopped receiving: posts its restart.
  bool onPacketReceiverDisconnected(uint64_t context) override;
  // Injects the datagram into the stream of token `context` as an op-9 message.
  void onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> datagram) override;
  // A copy of the bytes from the datagram pool; the caller owns the reference.
  RefPtr<ReferencedBuffer> allocateInboundBuffer(uint64_t context, const uint8_t* data, size_t size) override;
  // Health-check acceptor thread.
  void onHealthCheck() { counters_.healthChecks.fetch_add(1, std::memory_order_relaxed); }

  // ---- Timer and console (Housekeeping.cpp) --------------------------------------------
  // The "mainTimer" callback (timer thread): posts "timerCallback" while running.
  static bool timerCallback(void* router);
  // The configuration check signal (listener thread).
  static void onCheckConfigurationSignalled(void* router);
  void devTest(int code);

  // ---- Task bodies ("ztMainQ" only) ------------------------------------------------------
  void handleTimerCallback();
  void performHousekeeping();
  void handleDevTest(int code);
  void processIncomingConnection(int socket);
  void handleConnectionClosed(uint64_t connectionId);
  void handleRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                            const std::string& deviceId, const std::string& nodeId, const std::string& streamId,
                            uint16_t clientToken, const std::string& rxAddress, uint16_t rxPort,
                            const std::string& txAddress, uint16_t txPort, bool forwardToUnicastMesh,
                            uint32_t securityLevel);
  void handleUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken);
  void handleForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                                  bool fromPeer, bool fromMeshLeaf, uint64_t domainId);
  void handleRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs, uint64_t serverIoRxTsNs);
  void handleRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating);
  void handleSendServerMediaStreamingInfo(uint64_t connectionId);
  void handlePeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                       const std::string& name, const std::string& domainName, uint64_t domainId, bool isResponse);
  void handlePeerLinkEvent(const char* taskName, uint64_t connectionId);
  void handlePeerMessage(const char* taskName, uint64_t connectionId,
                         std::unique_ptr<ProtocolUtils::InboundMessage> message);
  void cleanupStreams();
  void cleanupConnections();
  void handleReflectorReceiveFailed(uint16_t token);

  // ---- Introspection (tests, status report, console) -----------------------------------
  const ConfigurationObjects::ZentrailServer& configuration() const { return configuration_; }
  IoPools& ioPools() { return ioPools_; }
  ServerTlsContexts& serverTls() { return tls_; }
  TaskExecutor& mainQueue() { return mainQ_; }
  TaskExecutor& reportingQueue() { return reportingQ_; }
  uint64_t taskKindCount(int kind) const;
  const ReportSchedule& reportSchedule() const { return reports_; }
  // Replaces the process monitor's smoothed load (tests). Before start only.
  void setCpuLoadSource(CpuLoadSource source) { cpuLoad_ = std::move(source); }
  bool isSignalListenerRunning() const { return signalListener_.isRunning(); }
  // The bound TCP listen port, 0 when not listening.
  int listenPort() const;
  uint16_t tokenCounter() const { return routing_.tokenCounter(); }
  // Routing state; read only on "ztMainQ" (or while the router does not run).
  const RoutingMap& routingMap() const { return routing_; }
  const ConnectionMap& connectionMap() const { return connections_; }

 private:
  struct ListenerDeleter {
    void operator()(evconnlistener* listener) const noexcept { evconnlistener_free(listener); }
  };
  struct DnsBaseDeleter {
    void operator()(evdns_base* base) const noexcept { evdns_base_free(base, 0); }
  };

  // Start steps (Zentrail.cpp); each false has been logged.
  void applyPoolLimits();
  bool selectServerMethod();
  bool createServerContexts();
  void prepareVerificationMaterial();
  void settleReportSettings();
  void settleLimits();
  bool checkRestrictions();
  void setUpMainQueue();
  void startWatchdog();
  bool resolveListenAddress(sockaddr_storage& address, socklen_t& length);
  bool openTcpListener(const sockaddr_storage& address, socklen_t length);
  bool checkPeeringFileSettings();
  bool checkStaticReflectors();
  // "ztMainQ": sets up the configured static reflectors, in list order.
  void wireStaticReflectors();
  // The routing pieces' factory of reflector sockets ("ztMainQ").
  std::unique_ptr<IReflectorSocket> makeReflector(const ReflectorRequest& request);
  void startConfigurationCheckSignal();
  // Discovery and mDNS (LocalNetworkServices.cpp): created by start, ticked by
  // housekeeping, stopped by stop.
  void startDiscovery();
  void startMdns();
  void tickLocalNetworkServices();
  void stopLocalNetworkServices();
  // Frees what start made after a failure (after stop, which needs `running`).
  void failStart(bool freeTls);

  void countTaskKind(int kind);
  static void cb_acceptConnection(evconnlistener* listener, evutil_socket_t socket, sockaddr* address,
                                  int length, void* context);

  // Constant after construction.
  std::shared_ptr<IRouterClock> clock_;

  // Written only by the constructor and start (while the executors do not run).
  ConfigurationObjects::ZentrailServer configuration_;
  bool showStatsInHousekeeping_ = false;
  std::set<std::string> restrictedGroupIds_;
  const SSL_METHOD* serverMethod_ = nullptr;
  const SSL_METHOD* clientMethod_ = nullptr;

  std::atomic<bool> running_{false};

  std::unique_ptr<BufferPool> primaryBufferPool_;
  BufferPool datagramBufferPool_;
  ThreadsafeObjectPool<BlobPacket> blobPacketPool_;

  TaskExecutor mainQ_;
  TaskExecutor reportingQ_;
  PeriodicTimer mainTimer_;
  Sys::ProcessMonitor processMonitor_;
  Sys::SignalListener signalListener_;

  // Written by task bodies on "ztMainQ" (one per stream packet), read by any thread:
  // atomics, so counting takes no lock that the i/o threads' submissions contend for.
  std::array<std::atomic<uint64_t>, tkTaskKindLimit> taskKindCounts_{};

  IoPools ioPools_;
  ServerTlsContexts tls_;
  DomainIds domains_;

  // Made by start on the start thread, freed by stop before the i/o pools own bases go.
  std::unique_ptr<evconnlistener, ListenerDeleter> listener_;
  std::unique_ptr<evdns_base, DnsBaseDeleter> dnsBase_;

  // Routing state: "ztMainQ" only (and start/stop while the executors do not run).
  ConnectionMap connections_;
  RoutingMap routing_;
  // Empty until the router links into a mesh.
  PeerTrackerMap peerTrackers_;
  ReportSchedule reports_;
  CpuLoadSource cpuLoad_;

  // The discovery and mDNS managers (one reference each while running). Guarded by
  // localServicesMutex_: set on the start thread, taken by housekeeping, cleared by stop.
  std::mutex localServicesMutex_;
  RefPtr<DiscoveryManager> discovery_;
  RefPtr<MdnsManager> mdns_;
  IServiceInterrogator* interrogator_ = nullptr;

  RouterTrafficCounters counters_;
  std::atomic<uint64_t> nextConnectionId_{0};

  // The routing pieces over the state above ("ztMainQ" only; admission's test also on
  // any thread).
  StreamRegistration registration_{routing_, connections_, configuration_, restrictedGroupIds_, peerTrackers_, *this};
  FanOut fanOut_{routing_, *this};
  // The fan-out's UDP streaming sender (wired in the constructor).
  UdpStreaming udp_{routing_, connections_, *this};
  LinkClosure closure_{connections_, routing_, registration_, *this};
  Admission admission_{configuration_, connections_, nextConnectionId_, *this, *this};
};
