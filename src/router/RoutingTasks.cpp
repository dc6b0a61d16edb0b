// The task bodies of the road of one stream: admission of TCP connections, stream
// registration, fan-out of stream data and link closure. Each counts its task kind and
// hands the work to its piece (Admission, StreamRegistration, FanOut, LinkClosure).

#include <unistd.h>

#include "net/Connection.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void Zentrail::cb_acceptConnection(evconnlistener* /*listener*/, evutil_socket_t socket, sockaddr* /*address*/,
                                   int /*length*/, void* context) {
  auto* self = static_cast<Zentrail*>(context);
  const int fd = static_cast<int>(socket);
  if (fd >= 0) {
    const ConfigurationObjects::TcpNetworkTxOptions& tx = self->configuration_.tcpTxOptions;
    if (tx.ttl >= 1) Utils::setSocketTtl(fd, tx.ttl);
    Utils::setSocketTransmitPriority(fd, tx.priority);
  }
  if (!self->mainQ_.submit("processIncomingConnection", [self, fd] { self->processIncomingConnection(fd); }, 0, 0,
                           catConnections)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for processIncomingConnection()");
    if (fd >= 0) ::close(fd);
  }
}

void Zentrail::cb_acceptError(evconnlistener* /*listener*/, void* context) {
  static_cast<Zentrail*>(context)->acceptPause_.onAcceptError(EVUTIL_SOCKET_ERROR());
}

void Zentrail::processIncomingConnection(int socket) {
  countTaskKind(tkLinkAndStreamEvents);
  if (!running_.load()) {
    // Accepted before stop freed the listener: stop has emptied (or is about to empty)
    // the connection map, and a link entered now would outlive the i/o pools.
    if (socket >= 0) ::close(socket);
    return;
  }
  admission_.processIncomingConnection(socket);
}

IAdmissionHost::CpuLoad Zentrail::cpuLoad() const {
  CpuLoad load;
  load.smoothed = cpuLoad_ ? cpuLoad_() : processMonitor_.smoothedCpuLoad();
  load.instant = processMonitor_.currentCpuLoad();
  return load;
}

IAdmissionHost::QueueDepths Zentrail::mainQueueDepths() const {
  TaskExecutor::Statistics statistics;
  mainQ_.getStatistics(&statistics);
  return QueueDepths{statistics.lowPriorityQueueDepth, statistics.normalPriorityQueueDepth};
}

RefPtr<IConnection> Zentrail::makeInboundLink(uint64_t connectionId, int socket) {
  SSL_CTX* context = tls_.lookupSslCtx("*");
  event_base* base = ioPools_.pick();
  if (context == nullptr || base == nullptr) return nullptr;
  // Held as the interface from the start: Connection reaches IConnection through a
  // virtual base, and releasing a converted RefPtr<Connection> here trips GCC's
  // free-nonheap-object check in sanitizer builds (makeRef<IConnection> in effect).
  return RefPtr<IConnection>::ref(new Connection(context, connectionId, socket, this, base));
}

RefPtr<IConnection> Zentrail::makeInboundQuicLink(uint64_t connectionId, Crypto::SslPtr connection,
                                                  QuicListener& listener) {
  if (!connection || listener.context() == nullptr || listener.eventBase() == nullptr) return nullptr;
  // The link runs on the listener's i/o thread, where the listener pumps it.
  auto* link = new Connection(listener.context(), connectionId, -1, this, listener.eventBase());
  RefPtr<IConnection> held = RefPtr<IConnection>::ref(link);
  link->setQuicStream(std::move(connection), RefPtr<IQuicLinkDriver>::ref(&listener), listener.addressFamily());
  return held;
}

bool Zentrail::postQuicConnectionEntry(RefPtr<IConnection> link) {
  return mainQ_.submit(
      "processIncomingQuicConnection",
      [this, link = std::move(link)]() mutable {
        countTaskKind(tkLinkAndStreamEvents);
        admission_.enterQuicConnection(std::move(link));
      },
      0, 0, catConnections);
}

void Zentrail::handleConnectionClosed(uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  closure_.connectionClosed(connectionId);
}

void Zentrail::handleInboundPeerConnectionLost(uint64_t connectionId) {
  handlePeerLinkEvent("onInboundPeerConnectionLost", connectionId);
  // Any client can make itself an inbound peer link with a peer hello: whatever the mesh
  // did with the loss (or could not do), the link is stopped, released and leaves the
  // connection map here, so it neither holds its socket nor counts toward the limits.
  // After the mesh has retired it already, this finds nothing.
  closure_.connectionClosed(connectionId);
}

void Zentrail::handleRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                                    const std::string& deviceId, const std::string& nodeId,
                                    const std::string& streamId, uint16_t clientToken, const std::string& rxAddress,
                                    uint16_t rxPort, const std::string& txAddress, uint16_t txPort,
                                    bool forwardToUnicastMesh, uint32_t securityLevel) {
  countTaskKind(tkLinkAndStreamEvents);
  StreamRegistrationRequest request;
  request.connectionId = connectionId;
  request.transaction = transaction;
  request.leafId = leafId;
  request.deviceId = deviceId;
  request.nodeId = nodeId;
  request.streamId = streamId;
  request.clientToken = clientToken;
  request.rxAddress = rxAddress;
  request.rxPort = rxPort;
  request.txAddress = txAddress;
  request.txPort = txPort;
  request.forwardToUnicastMesh = forwardToUnicastMesh;
  request.securityLevel = securityLevel;
  registration_.registerStream(request);
  // The route map lists each stream's clients: without a mark a registration (or its
  // withdrawal) with no stream data after it would stay out of the map.
  markRouteMapChanged();
}

void Zentrail::handleUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) {
  countTaskKind(tkLinkAndStreamEvents);
  registration_.unregisterStream(connectionId, transaction, serverToken);
  markRouteMapChanged();
}

void Zentrail::handleForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                                          bool fromPeer, bool fromMeshLeaf, uint64_t domainId) {
  countTaskKind(tkStreamData);
  fanOut_.forwardStreamMessage(sourceKind, connectionId, std::move(message), fromPeer, fromMeshLeaf, domainId);
}

void Zentrail::cleanupStreams() {
  countTaskKind(tkLinkAndStreamEvents);
  closure_.cleanupStreams();
  reflectorRestarts_.clear();
}

void Zentrail::cleanupConnections() {
  countTaskKind(tkLinkAndStreamEvents);
  closure_.cleanupConnections();
}
