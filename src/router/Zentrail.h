#pragma once

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/MdnsManager.h"
#include "discovery/UrlServiceInterrogator.h"
#include "net/ExternalHealthCheckResponder.h"
#include "net/IConnection.h"
#include "net/IConnectionHost.h"
#include "net/IPacketReceiver.h"
#include "router/AcceptPause.h"
#include "router/Admission.h"
#include "router/ConnectionMap.h"
#include "router/DomainIds.h"
#include "router/FanOut.h"
#include "router/Housekeeping.h"
#include "router/IRoutingHost.h"
#include "router/IoPool.h"
#include "router/LinkClosure.h"
#include "router/PeerConnectionTracker.h"
#include "router/ReflectorRestarts.h"
#include "router/QuicListener.h"
#include "router/RoutingMap.h"
#include "router/ServerTlsContexts.h"
#include "router/StreamRegistration.h"
#include "router/UdpStreaming.h"
#include "router/reports/StatusReport.h"
#include "router/reports/StreamStatsExport.h"
#include "router/mesh/IMeshHost.h"
#include "router/mesh/LoopDetection.h"
#include "router/mesh/OutboundTlsContexts.h"
#include "router/mesh/PeerMesh.h"
#include "router/mesh/PeerRoundTrips.h"
#include "router/mesh/PeeringLoader.h"
#include "router/mesh/StreamSubscriptions.h"
#include "shared/ContentWatcher.h"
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
// identities and far-end verification), QuicListener (QUIC links), DomainIds, UdpStreaming (the encrypted UDP
// streaming media path), the mesh (mesh/: PeerMesh with its trackers, dialling, hellos
// and peer link events; PeeringLoader; StreamSubscriptions; LoopDetection and
// PeerRoundTrips; the facade's mesh entry points in mesh/Zentrail*.cpp), the task road (RouterTasks.cpp: every on... entry point and
// its task), housekeeping (Housekeeping.cpp), the console dumps (ConsoleDumps, posted by
// ConsoleDumpTasks.cpp), the external health-check responder
// (net/ExternalHealthCheckResponder), the reports and exports (reports/: documents built
// on "ztMainQ", written, uploaded and handed to their commands on "cmdAndReporting"),
// the discovery manager, its HTTP(S) interrogator and the mDNS responder of src/discovery
// (LocalNetworkServices.cpp) and the lifecycle here (Zentrail.cpp).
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
                 public IQuicListenerHost,
                 public IPacketReceiver,
                 public IDiscoveryListener,
                 public IUdpStreamingHost,
                 public IMeshHost,
                 public IPooledPacket::IAllocator,
                 public IExternalHealthCheckNotifications {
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

  // The run's instance id and wall-clock start that the status report shows (the
  // process entry's values; by default none and the router's construction). Before start.
  void setProcessFacts(const std::string& instanceId, int64_t startTimeMs);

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
  void markRouteMapChanged() override { reports_.routeMapDirty = true; }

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
  RefPtr<IConnection> makeInboundQuicLink(uint64_t connectionId, Crypto::SslPtr connection,
                                          QuicListener& listener) override;

  // ---- IQuicListenerHost (QuicListener's i/o thread) --------------------------------------
  RefPtr<IConnection> admitQuicConnection(Crypto::SslPtr connection, QuicListener& listener) override {
    return admission_.admitQuicConnection(std::move(connection), listener);
  }
  bool postQuicConnectionEntry(RefPtr<IConnection> link) override;
  void abandonQuicConnection(IConnection& link) override { admission_.abandonQuicConnection(link); }

  // ---- Peering and the mesh (mesh/ZentrailMesh.cpp) ---------------------------------
  // The file watcher's callback and the signal's re-read (calling thread, never
  // "ztMainQ": the file is read here).
  void processPeeringFileChange(const char* path);
  // The command watcher's callback with the command's output (watcher thread).
  void processPeeringContentChange(ContentWatcher* watcher, ContentWatcher::NotificationType_t type, void* userData,
                                   const uint8_t* data, size_t length);
  // True when the text is new and valid; `out` then holds it.
  bool loadPeeringConfiguration(const std::string& text, ConfigurationObjects::PeeringConfiguration& out);
  // Hands a loaded configuration to "ztMainQ" (runs it at once when called there).
  void applyLoadedPeeringConfiguration(std::unique_ptr<ConfigurationObjects::PeeringConfiguration> configuration);
  // Applies a list to the trackers ("ztMainQ", and start); always true.
  bool applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& configuration);
  // Sends op 12 on a freshly connected outbound peer link ("ztMainQ").
  void sendPeerHello(IConnection* link);
  // Whether the peering source is watched.
  bool hasPeeringWatcher() const { return peeringWatcher_ != nullptr; }
  // The last accepted peering text (any thread).
  std::string lastPeeringText() const { return peeringLoader_.lastText(); }
  // The mesh and its trackers; "ztMainQ" only (or while the router does not run).
  PeerMesh& mesh() { return mesh_; }
  const PeerTrackerMap& peerTrackers() const { return peerTrackers_; }
  // Round-trip requests to the linked peers that are due (housekeeping, "ztMainQ").
  void sendPeerRoundtripRequests() { roundTrips_.sendRequests(); }

  // ---- IMeshHost ---------------------------------------------------------------------------
  int64_t meshNowMs() const override { return clock_->steadyNowMs(); }
  uint64_t meshRandom64() override;
  RefPtr<IConnection> makeOutboundLink(const ConfigurationObjects::ZentrailPeer& peer) override;
  event_base* pickIoPool() override { return ioPools_.pick(); }
  bool canAcceptConnection() override { return admission_.canAcceptConnection(); }
  void unsubscribeAllPeerKeys(IConnection& link) override;
  void registerStreamsWithPeer(IConnection& link) override;
  bool hasStreams() const override { return !routing_.streamTokens().empty(); }
  void removeDuplicatePeerRoutingEntries(const std::string& peerId, const IConnection* keep) override {
    registration_.removeDuplicatePeerRoutingEntries(peerId, keep);
  }
  void postOutboundPeerConnectionLost(uint64_t connectionId) override { onOutboundPeerConnectionLost(connectionId); }
  void postInboundPeerConnectionLost(uint64_t connectionId) override { onInboundPeerConnectionLost(connectionId); }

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
  // Replaces the router's own HTTP(S) interrogator of discovered services (borrowed;
  // set before start; tests).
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
  // ---- IExternalHealthCheckNotifications: the health-check acceptor thread ------------
  void onHealthCheck() override { counters_.healthChecks.fetch_add(1, std::memory_order_relaxed); }

  // ---- Console dumps (ConsoleDumpTasks.cpp) ---------------------------------------------
  // Any thread: each posts a task to "ztMainQ" that prints on standard output; a refused
  // task logs "TaskExecutor enqueue failure for <name>()" and prints nothing.
  void showStats();
  void showConnections();
  void showRouting();
  void showConfiguration();
  void showQueueFunctionCounts();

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
  // The mesh's part of the loss first, then the link is retired like a lost client link.
  void handleInboundPeerConnectionLost(uint64_t connectionId);
  // Ops 14, 15, 5 and 7 of a peer (mesh/ZentrailStreamSubscriptions.cpp).
  void handlePeerStreamRequest(const char* taskName, uint64_t connectionId,
                               std::unique_ptr<ProtocolUtils::InboundMessage> message);
  void handlePeerLoopDetectionCheck(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> message);
  void cleanupStreams();
  void cleanupConnections();
  // Schedules the restart of a reflector that stopped receiving (with back-off).
  void handleReflectorReceiveFailed(uint16_t token);
  // Reports (reports/ReportTasks.cpp): each builds its document when due and posts its
  // writer to "cmdAndReporting".
  void produceStatusReportIfNeeded(int64_t nowMs);
  void markPeriodicReportRefresh(int64_t nowMs);
  void produceLinkGraphIfNeeded(int64_t nowMs);
  void produceRouteMapIfNeeded(int64_t nowMs);
  // Takes the stream statistics snapshot and posts its writer.
  void exportStreamStats();
  // Restarts the reflectors whose wait has passed (housekeeping).
  void restartDueReflectors();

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
  // The bound QUIC UDP port, 0 when the QUIC listener is not open.
  int quicListenPort() const { return quicListener_ ? quicListener_->boundPort() : 0; }
  uint16_t tokenCounter() const { return routing_.tokenCounter(); }
  // Routing state; read only on "ztMainQ" (or while the router does not run).
  const RoutingMap& routingMap() const { return routing_; }
  const ConnectionMap& connectionMap() const { return connections_; }
  // Stream statistics files written since construction ("cmdAndReporting").
  uint32_t streamStatsFileCounter() const { return streamStatsFileCounter_.load(); }
  bool hasStreamStatsExportTimer() const { return streamStatsTimer_ != nullptr; }

 private:
  struct ListenerDeleter {
    void operator()(evconnlistener* listener) const noexcept { evconnlistener_free(listener); }
  };
  struct DnsBaseDeleter {
    void operator()(evdns_base* base) const noexcept { evdns_base_free(base, 0); }
  };
  struct EventDeleter {
    void operator()(event* timer) const noexcept { event_free(timer); }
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
  // Mesh settings from the configuration (start, before the executors run).
  void settleMeshSettings();
  void startPeeringWatcher();
  // Checks the text and posts its apply step under the loader's hand-over lock, so
  // lists reach "ztMainQ" in the order their texts were accepted.
  void loadAndHandOverPeering(const std::string& text);
  // Builds and configures the client TLS context of outbound peer links with the entry's
  // transport and certificate pair (outboundTls_'s builder; any thread). Throws the
  // failed step's text.
  OutboundTlsContexts::Built buildOutboundTlsContext(const ConfigurationObjects::ZentrailPeer& peer);
  bool checkStaticReflectors();
  // "ztMainQ": sets up the configured static reflectors, in list order.
  void wireStaticReflectors();
  // The routing pieces' factory of reflector sockets ("ztMainQ").
  std::unique_ptr<IReflectorSocket> makeReflector(const ReflectorRequest& request);
  void startConfigurationCheckSignal();
  void startHealthCheckResponder();
  // The stream statistics export timer (reports/ReportTasks.cpp; start and stop thread).
  void startStreamStatsExportTimer();
  void stopStreamStatsExportTimer();
  static void cb_streamStatsExportTimer(evutil_socket_t socket, short events, void* context);
  // Writers ("cmdAndReporting"): file, upload, command.
  void writeStatusReport(const std::string& text);
  void writeLinkGraph(const std::string& text);
  void writeRouteMap(const std::string& text);
  void writeStreamStatsExport(const std::vector<RouterReports::StreamStatsEntry>& entries, bool write, bool upload);
  // Discovery and mDNS (LocalNetworkServices.cpp): created by start, ticked by
  // housekeeping, stopped by stop.
  void startDiscovery();
  void startMdns();
  void tickLocalNetworkServices();
  void stopLocalNetworkServices();
  // Frees what start made after a failure (after stop, which needs `running`).
  void failStart(bool freeTls);

  void countTaskKind(int kind);
  // Hands a round-trip behaviour's command to "cmdAndReporting" (mesh/ZentrailProbes.cpp).
  void runRoundTripCommand(const std::string& commandLine);
  static void cb_acceptConnection(evconnlistener* listener, evutil_socket_t socket, sockaddr* address,
                                  int length, void* context);
  static void cb_acceptError(evconnlistener* listener, void* context);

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
  // The shared client contexts of outbound peer links (locks itself; see its header).
  // Declared after tls_, whose verifier the contexts name.
  OutboundTlsContexts outboundTls_{[this](const ConfigurationObjects::ZentrailPeer& peer) {
    return buildOutboundTlsContext(peer);
  }};
  DomainIds domains_;

  // Made by start on the start thread, freed by stop before the i/o pools own bases go.
  std::unique_ptr<evconnlistener, ListenerDeleter> listener_;
  // Made and started by start when a port is configured, stopped and freed by stop.
  std::unique_ptr<ExternalHealthCheckResponder> healthCheck_;
  // Pauses the listener while descriptors or memory run out; detached before it goes.
  AcceptPause acceptPause_;
  std::unique_ptr<evdns_base, DnsBaseDeleter> dnsBase_;
  // Freed by stop before the i/o pools free the base it runs on.
  std::unique_ptr<event, EventDeleter> streamStatsTimer_;
  // Opened by start after the TCP listener, closed by stop before the links go. Its
  // QUIC links hold their own references, so the object may outlive the router's.
  RefPtr<QuicListener> quicListener_;

  // Routing state: "ztMainQ" only (and start/stop while the executors do not run).
  ConnectionMap connections_;
  RoutingMap routing_;
  // The mesh's trackers by upper-case peer id (PeerMesh changes them).
  PeerTrackerMap peerTrackers_;
  ReflectorRestarts reflectorRestarts_;
  ReportSchedule reports_;
  RouterReports::StatusReporter statusReporter_;
  CpuLoadSource cpuLoad_;
  // Written before start only.
  std::string processInstanceId_;
  int64_t processStartMs_ = 0;
  // Counts every stream statistics file of this router's life (restarts included);
  // advanced only by the writer on "cmdAndReporting".
  std::atomic<uint32_t> streamStatsFileCounter_{0};
  // Written by start only.
  MeshSettings meshSettings_;
  // Made by start when a peering source is configured, stopped and freed by stop.
  std::unique_ptr<ContentWatcher> peeringWatcher_;
  // Guards itself (see its header).
  PeeringLoader peeringLoader_;

  // The discovery and mDNS managers (one reference each while running). Guarded by
  // localServicesMutex_: set on the start thread, taken by housekeeping, cleared by stop.
  std::mutex localServicesMutex_;
  // The interrogator of discovered services, unless a test gave interrogator_. Locks
  // itself; declared before the managers so it outlives one that was not stopped.
  UrlServiceInterrogator ownInterrogator_;
  RefPtr<DiscoveryManager> discovery_;
  RefPtr<MdnsManager> mdns_;
  IServiceInterrogator* interrogator_ = nullptr;

  RouterTrafficCounters counters_;
  std::atomic<uint64_t> nextConnectionId_{0};

  // The routing pieces over the state above ("ztMainQ" only; admission's test also on
  // any thread).
  StreamRegistration registration_{routing_, connections_, configuration_, restrictedGroupIds_, peerTrackers_, *this};
  FanOut fanOut_{routing_, *this, &connections_};
  // The fan-out's UDP streaming sender (wired in the constructor).
  UdpStreaming udp_{routing_, connections_, *this};
  LinkClosure closure_{connections_, routing_, registration_, *this};
  Admission admission_{configuration_, connections_, nextConnectionId_, *this, *this};
  PeerMesh mesh_{connections_, peerTrackers_, meshSettings_, *this, *this};
  StreamSubscriptions subscriptions_{routing_, connections_, configuration_, registration_, *this};
  // Loop probes and peer round trips (mesh/ZentrailProbes.cpp wires them). Set by stop,
  // cleared by start: a round-trip command still running is cancelled.
  std::atomic<bool> roundTripCommandsCancelled_{false};
  LoopDetection loopDetection_{meshSettings_, peerTrackers_, *this, *clock_};
  PeerRoundTrips roundTrips_{configuration_, connections_, peerTrackers_, *this, *clock_,
                             [this](const std::string& commandLine) { runRoundTripCommand(commandLine); }};
};
