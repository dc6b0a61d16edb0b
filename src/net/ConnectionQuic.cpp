// Connection: the QUIC transport of a link, accepted by the router's QUIC listener or
// dialled to a peer router.
//
// The driver's i/o thread runs everything here: the driver's event callback pumps the
// link (pumpQuic), and the link's write job is its flush event, made on the same event
// base. The transport's mutex still serialises every call on the QUIC connection, so a
// pump, a write job and the teardown never use it at once; the pump lets go of it while
// the deframer and the handlers run, so a handler may send.
//
// A dialled link resolves its peer's name on a thread of its own, polled from the i/o
// thread, so "ztMainQ", which starts the dial, never waits for it; the socket, the
// connection and the link's own driver are made there once the address is known.

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/Connection.h"
#include "net/QuicDialDriver.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Connection";
}

void Connection::setQuicStream(Crypto::SslPtr connection, RefPtr<IQuicLinkDriver> driver, int addressFamily) {
  quicTransport_ = std::make_unique<QuicLinkTransport>(std::move(connection));
  quicDriver_ = std::move(driver);
  addressFamily_.store(addressFamily);
  quic_.store(true);
  setProtocol(lpQuic);
}

// Both roles: the write job's event, an open transport and a fresh deframer. `role` ends
// the log text of a missing context (" outbound" for the dialling end).
bool Connection::openQuicOutput(const char* role) {
  event_base* base = base_.load();
  if (base == nullptr || getSslCtx() == nullptr) {
    ZT_LOG_E(kTag, "{%p} missing SSL_CTX or event_base for QUIC%s", static_cast<void*>(this), role);
    return false;
  }
  flushEvent_.reset(event_new(base, -1, 0, &Connection::cb_OnFlush, this));
  if (!flushEvent_) {
    ZT_LOG_E(kTag, "{%p} event_new() failed for the link's output", static_cast<void*>(this));
    return false;
  }
  {
    std::lock_guard lock(sendMutex_);
    transportOpen_ = true;
    pending_.clear();
  }
  started_.store(true);
  deframer_.reset();
  return true;
}

bool Connection::startQuic() {
  if (getType() == ctPeerOutbound) return startQuicOutbound();
  if (!quicTransport_) {
    ZT_LOG_E(kTag, "{%p} QUIC link started without a QUIC stream", static_cast<void*>(this));
    return false;
  }
  if (!openQuicOutput("")) return false;
  // The listener hands over connections whose handshake is normally finished; one
  // that is not yet is finished by the pump.
  onQuicHandshakeComplete();
  return true;
}

bool Connection::startQuicOutbound() {
  if (!QuicZt::isAvailable()) {
    ZT_LOG_E(kTag, "{%p} QUIC not available for outbound to %s:%d", static_cast<void*>(this), getHost().c_str(),
             getPort());
    return false;
  }
  if (!openQuicOutput(" outbound")) return false;
  // The dialling end writes first (its peer hello), on the stream its write opens.
  quicStreamOpened_.store(true);
  std::string host;
  {
    std::lock_guard lock(mutex_);
    host = currentHost_;
  }
  if (!resolveOnIoThread(host, true)) {
    ZT_LOG_E(kTag, "{%p} QUIC resolve of '%s' could not be scheduled", static_cast<void*>(this), host.c_str());
    stop();
    return false;
  }
  return true;
}

void Connection::dialQuic(const sockaddr_storage* resolved, const std::string& host) {
  checkIoThread();
  // A link stopped meanwhile dials nothing; its loss, if any, was reported already.
  if (!started_.load() || closeDone_.load()) return;
  const int port = currentPort_.load();
  if (resolved == nullptr || resolved->ss_family != AF_INET) {
    ZT_LOG_E(kTag, "{%p} QUIC resolve failed for '%s'", static_cast<void*>(this), host.c_str());
    closeNow();
    return;
  }
  sockaddr_storage address = *resolved;
  reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  const auto* target = reinterpret_cast<const sockaddr*>(&address);

  const int socket = QuicZt::createUdpSocket(address.ss_family);
  if (socket < 0) {
    ZT_LOG_E(kTag, "{%p} QUIC UDP socket failed", static_cast<void*>(this));
    closeNow();
    return;
  }
  // From here the driver owns the socket and closes it however the dial ends.
  RefPtr<QuicDialDriver> driver = makeRef<QuicDialDriver>(base_.load(), socket);
  const ConfigurationObjects::TcpNetworkTxOptions txOptions = host_->tcpTxOptions();
  QuicZt::setSocketTtl(socket, txOptions.ttl);
  Utils::setSocketTransmitPriority(socket, txOptions.priority);
  if (!QuicZt::connectUdpSocket(socket, target)) {
    ZT_LOG_E(kTag, "{%p} QUIC UDP connect failed to %s:%d", static_cast<void*>(this), host.c_str(), port);
    closeNow();
    return;
  }
  // The engine reads and writes the socket itself and must never wait on it.
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    ZT_LOG_E(kTag, "{%p} QUIC UDP socket cannot be made non-blocking errno=%d", static_cast<void*>(this), errno);
    closeNow();
    return;
  }
  Crypto::SslPtr connection(SSL_new(getSslCtx()));
  if (!connection) {
    ZT_LOG_E(kTag, "{%p} SSL_new() failed for QUIC outbound: %s", static_cast<void*>(this),
             Crypto::takeOpenSslErrors().c_str());
    closeNow();
    return;
  }
  const std::string sni = getSni();
  if (!sni.empty()) (void)SSL_set_tlsext_host_name(connection.get(), sni.c_str());
  if (!QuicZt::setClientAlpn(connection.get()) || !QuicZt::setInitialPeerAddress(connection.get(), target) ||
      SSL_set_fd(connection.get(), socket) != 1) {
    ZT_LOG_E(kTag, "{%p} QUIC connection set-up failed for %s:%d: %s", static_cast<void*>(this), host.c_str(), port,
             Crypto::takeOpenSslErrors().c_str());
    closeNow();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    address_ = Utils::socketAddressToText(target);
  }
  addressFamily_.store(address.ss_family);
  quicTransport_ = std::make_unique<QuicLinkTransport>(std::move(connection), true);
  {
    std::lock_guard lock(sendMutex_);
    quicDriver_ = driver;
  }
  {
    std::lock_guard lock(quicTransport_->mutex());
    int error = 0;
    (void)quicTransport_->continueHandshake(error);
  }
  // The peer's connection time-out bounds the handshake, else the accepting side's bound.
  const int32_t timeoutSecs = connectionTimeoutSecs_.load();
  const std::chrono::milliseconds bound =
      timeoutSecs > 0 ? std::chrono::milliseconds(int64_t{timeoutSecs} * 1000) : handshakeBound();
  if (!driver->attach(this, quicTransport_.get(), bound)) {
    ZT_LOG_E(kTag, "{%p} event_new failed for QUIC", static_cast<void*>(this));
    closeNow();
    return;
  }
  // Its stop may have run meanwhile on another thread and found no driver to remove.
  if (!started_.load()) driver->removeLink(this);
}

bool Connection::onQuicHandshakeComplete() {
  QuicLinkTransport* quic = quicTransport_.get();
  if (quic == nullptr) return false;
  if (quicHandshakeComplete_.load()) return true;
  KeyingMaterial material{};
  Crypto::X509Ptr peer;
  {
    std::lock_guard lock(quic->mutex());
    if (!quic->isHandshakeFinished()) return false;
    std::string error;
    if (!quic->exportKeyingMaterial(material, error)) {
      ZT_LOG_E(kTag, "{%p} QUIC SSL_export_keying_material() failed%s%s", static_cast<void*>(this),
               error.empty() ? "" : ": ", error.c_str());
      return false;
    }
    peer = quic->peerCertificate();
  }
  ConfigurationObjects::CertificateDescriptor descriptor;
  if (peer && !Crypto::fillCertificateDescriptor(peer.get(), descriptor)) descriptor.clear();
  std::string address;
  {
    std::lock_guard lock(mutex_);
    keyingMaterial_ = material;
    certificate_ = std::move(descriptor);
    address = address_;
  }
  quicHandshakeComplete_.store(true);
  setLinked(true);
  ZT_LOG_D(kTag, "{%p} QUIC handshake complete id=%llu peer=%s", static_cast<void*>(this),
           static_cast<unsigned long long>(id_), address.c_str());
  if (getType() == ctPeerOutbound) host_->onOutboundPeerConnectionEstablished(id_);
  return true;
}

bool Connection::writeQuicBacklog(QuicLinkTransport& quic, bool& progressed) {
  if (!quicStreamOpened_.load() || !quicHandshakeComplete_.load() || quic.backlogBytes() == 0) {
    queuedBytes_.store(static_cast<int64_t>(quic.backlogBytes()));
    return quic.backlogBytes() <= quicBacklogLimit();
  }
  int error = 0;
  const size_t before = quic.backlogBytes();
  const QuicLinkTransport::WriteStatus status = quic.writeBacklog(quicBacklogLimit(), error);
  if (quic.backlogBytes() < before) progressed = true;
  queuedBytes_.store(static_cast<int64_t>(quic.backlogBytes()));
  if (status == QuicLinkTransport::WriteStatus::failed) {
    // The pump sees why the stream refuses bytes and ends the link.
    ZT_LOG_E(kTag, "{%p} QUIC SSL_write failed err=%d remaining=%zu", static_cast<void*>(this), error,
             quic.backlogBytes());
    return true;
  }
  if (status == QuicLinkTransport::WriteStatus::overflow) {
    ZT_LOG_E(kTag, "{%p} QUIC output backlog of %zu bytes is past its bound of %zu bytes - closing the link",
             static_cast<void*>(this), quic.backlogBytes(), quicBacklogLimit());
    return false;
  }
  return true;
}

void Connection::flushQuic(const std::vector<uint8_t>& bytes) {
  checkIoThread();
  QuicLinkTransport* quic = quicTransport_.get();
  if (quic == nullptr || closeDone_.load()) return;
  bool keep = true;
  bool concluded = false;
  {
    std::lock_guard lock(quic->mutex());
    quic->append(bytes.data(), bytes.size());
    bool progressed = false;
    keep = writeQuicBacklog(*quic, progressed);
    concluded = !keep || quicConcludeRequested_.load();
    if (concluded) quic->conclude();
  }
  // The write ran the engine, which may have taken datagrams for any link: the driver
  // runs a pass over all of them.
  if (quicDriver_) quicDriver_->serviceEvents();
  // A concluded link ends here, as its next read would end it: a driver pumps a link
  // only when its connection has something for it, which a closing one may never have.
  if (concluded) closeNow();
}

bool Connection::pumpQuic(bool& progressed) {
  progressed = false;
  QuicLinkTransport* quic = quicTransport_.get();
  if (quic == nullptr || !started_.load() || closeDone_.load()) return false;
  checkIoThread();
  std::unique_lock lock(quic->mutex());
  // A finished link still closes its connection in an orderly way: the driver keeps
  // running the engine until the router stops the link and frees it.
  auto finish = [&] {
    if (!lock.owns_lock()) lock.lock();
    quic->conclude();
    return false;
  };
  if (!quicHandshakeComplete_.load()) {
    int error = 0;
    const QuicLinkTransport::Step step = quic->continueHandshake(error);
    if (step == QuicLinkTransport::Step::failed) {
      ZT_LOG_D(kTag, "{%p} QUIC handshake err=%d", static_cast<void*>(this), error);
      return finish();
    }
    if (step == QuicLinkTransport::Step::again) return true;
    lock.unlock();
    if (!onQuicHandshakeComplete()) return finish();
    lock.lock();
    progressed = true;
  }
  // What the stream did not take last time goes first.
  if (!writeQuicBacklog(*quic, progressed)) return finish();

  ReadChunk chunk;
  uint8_t* buffer = chunk.data();
  static_assert(kReadChunk >= QuicLinkTransport::kReadChunk);
  for (;;) {
    size_t count = 0;
    int error = 0;
    switch (quic->read(buffer, count, error)) {
      case QuicLinkTransport::ReadStatus::data: {
        progressed = true;
        const bool opened = quicStreamOpened_.exchange(true);
        lock.unlock();
        if (!processReceivedBytes(buffer, count)) return finish();
        if (!started_.load() || closeDone_.load()) return finish();
        lock.lock();
        // Answers queued before the far end opened the stream can go now.
        if (!opened && !writeQuicBacklog(*quic, progressed)) return finish();
        break;
      }
      case QuicLinkTransport::ReadStatus::wouldBlock:
        return true;
      case QuicLinkTransport::ReadStatus::finished:
        ZT_LOG_D(kTag, "{%p} QUIC stream finished", static_cast<void*>(this));
        return finish();
      case QuicLinkTransport::ReadStatus::failed:
        ZT_LOG_D(kTag, "{%p} QUIC SSL_read err=%d", static_cast<void*>(this), error);
        return finish();
    }
  }
}
