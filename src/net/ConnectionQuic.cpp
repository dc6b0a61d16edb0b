// Connection: the QUIC transport of a link accepted by the router's QUIC listener.
//
// The listener's i/o thread runs everything here: the listener's event callback pumps
// every live link (pumpQuic), and the link's write job is its flush event, made on the
// same event base. The transport's mutex still serialises every call on the QUIC
// connection, so a pump, a write job and the teardown never use it at once; the pump
// lets go of it while the deframer and the handlers run, so a handler may send.

#include <event2/event.h>
#include <sys/socket.h>

#include <cstring>

#include "net/Connection.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/ILogger.h"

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

bool Connection::startQuic() {
  if (getType() == ctPeerOutbound || !quicTransport_) {
    // Outbound QUIC needs a dial of its own (socket, engine and timer): the mesh
    // dialler brings it.
    ZT_LOG_E(kTag, "{%p} QUIC not available for outbound to %s:%d", static_cast<void*>(this), getHost().c_str(),
             getPort());
    return false;
  }
  event_base* base = base_.load();
  if (base == nullptr || getSslCtx() == nullptr) {
    ZT_LOG_E(kTag, "{%p} missing SSL_CTX or event_base for QUIC", static_cast<void*>(this));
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
  // The listener hands over connections whose handshake is normally finished; one
  // that is not yet is finished by the pump.
  onQuicHandshakeComplete();
  return true;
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
  {
    std::lock_guard lock(quic->mutex());
    quic->append(bytes.data(), bytes.size());
    bool progressed = false;
    keep = writeQuicBacklog(*quic, progressed);
    if (!keep || quicConcludeRequested_.load()) quic->conclude();
  }
  // The write ran the engine, which may have taken datagrams for any link: the driver
  // runs a pass over all of them.
  if (quicDriver_) quicDriver_->serviceEvents();
  if (!keep) closeNow();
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

  uint8_t* buffer = readBuffer_.data();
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
