/*
 * Decides whether an inbound TCP socket or QUIC connection may become a link, and builds,
 * configures and starts the link when it may. Both paths run canAcceptConnection first, take an id
 * from the shared counter and record totals and refusals on the host's traffic counters. A TCP
 * link enters the connection map at once. A QUIC link is only counted in quicEntriesPending_ until
 * enterQuicConnection inserts it or abandonQuicConnection gives it up, so each link
 * admitQuicConnection returns must later reach exactly one of those two.
 */
#include "router/Admission.h"

#include <unistd.h>

#include <string>

#include "net/ProtocolMessages.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

bool Admission::canAcceptConnection() const {
  const auto& limits = configuration_.limits;
  const IAdmissionHost::CpuLoad cpu = admissionHost_.cpuLoad();
  const double cpuThreshold = static_cast<double>(limits.denyNewConnectionCpuThreshold);
  // Each limit compares with >=, so reaching a threshold already refuses: a smoothed load of 80.0
  // against a threshold of 80 denies. Only the smoothed value decides; the instant value is only
  // logged.
  if (cpu.smoothed >= cpuThreshold) {
    ZT_LOG_W(kTag, "cannot accept incoming connection: smoothed cpu of %.2f%% (instant %.2f%%) exceeds threshold of %.2f%%",
             cpu.smoothed, cpu.instant, cpuThreshold);
    return false;
  }
  const IAdmissionHost::QueueDepths depths = admissionHost_.mainQueueDepths();
  if (depths.low >= limits.lowPriorityQueueThreshold) {
    ZT_LOG_W(kTag, "cannot accept incoming connection: queue low priority depth of %llu exceeds threshold of %llu",
             static_cast<unsigned long long>(depths.low),
             static_cast<unsigned long long>(limits.lowPriorityQueueThreshold));
    return false;
  }
  if (depths.normal >= limits.normalPriorityQueueThreshold) {
    ZT_LOG_W(kTag, "cannot accept incoming connection: queue normal priority depth of %llu exceeds threshold of %llu",
             static_cast<unsigned long long>(depths.normal),
             static_cast<unsigned long long>(limits.normalPriorityQueueThreshold));
    return false;
  }
  // Summed in 64 bits: two large 32-bit limits must not wrap to a small one.
  const uint64_t limit = static_cast<uint64_t>(limits.maxClients) + static_cast<uint64_t>(limits.maxPeers);
  // QUIC links admitted on the listener's thread count from their admission, not only
  // once their entry task has put them in the map.
  const size_t count = connections_.size() + quicEntriesPending_.load(std::memory_order_acquire);
  // A summed limit of 0 turns the count check off. With maxClients 10 and maxPeers 5, a count of
  // 15 refuses the next connection, so at most 15 links are admitted.
  if (limit != 0 && count >= limit) {
    ZT_LOG_W(kTag, "cannot accept incoming connection: maximum connections of %zu meets or exceeds threshold of %zu",
             count, static_cast<size_t>(limit));
    return false;
  }
  return true;
}

void Admission::deny(int socket) {
  host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
  // A negative socket is still counted as denied but is not closed.
  if (socket >= 0) ::close(socket);
}

IConnection* Admission::processIncomingConnection(int socket, const uint8_t* challenge, size_t challengeLength) {
  // No link is ever built on a socket that is not one.
  if (socket < 0) {
    ZT_LOG_W(kTag, "client connection request denied due to an invalid socket %d", socket);
    deny(socket);
    return nullptr;
  }
  if (!canAcceptConnection()) {
    ZT_LOG_W(kTag, "client connection request denied due to limits");
    deny(socket);
    return nullptr;
  }

  // Routing is marked changed and the total counted before the link is built, so a later build or
  // start failure leaves the connection counted both in the total and as denied.
  host_.markRoutingChanged();
  host_.trafficCounters().connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value; the +1 makes the id the counter's new value, so a counter at
  // 0 hands out id 1.
  const uint64_t id = nextConnectionId_.fetch_add(1, std::memory_order_relaxed) + 1;

  Utils::setSocketTransmitPriority(socket, configuration_.tcpTxOptions.priority);
  ZT_LOG_D(kTag, "new connection from %s", Utils::getPeerAddressText(socket).c_str());
  RefPtr<IConnection> link = admissionHost_.makeInboundLink(id, socket);
  if (!link) {
    ZT_LOG_W(kTag, "client connection request denied due to connection start failure");
    deny(socket);
    return nullptr;
  }

  // A null challenge or a length of 0 leaves the link without an auth challenge, and no peerAuth
  // message is sent below.
  if (challenge != nullptr && challengeLength > 0) link->setAuthChallenge(challenge, challengeLength);
  link->setType(ctClient);
  link->setVerifyPeer(configuration_.tls.verifyPeers);
  link->setAllowsTraffic(true);
  if (!link->start()) {
    // The link owns the socket now and closes it when it is freed.
    host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
    ZT_LOG_W(kTag, "client connection request denied due to connection start failure");
    // deny() is not used here, so the socket is not closed a second time; stop() hands the
    // shutdown to the link.
    link->stop();
    return nullptr;
  }

  // A raw pointer taken before the map takes the reference; after the insert it borrows the map's
  // reference.
  IConnection* started = link.get();
  connections_.insert(id, link);

  // Sends the challenge as hex in a peerAuth message. The out counters grow only when send reports
  // more than 0 bytes.
  if (started->hasAuthChallenge()) {
    const std::vector<uint8_t> material = started->getAuthChallenge();
    ProtocolUtils::OutboundMessage auth(host_.primaryBufferPool(), ProtocolUtils::Op::peerAuth, *started);
    auth.setString("material", Utils::toHex(material.data(), material.size()));
    const size_t bytes = auth.send(0);
    if (bytes > 0) {
      host_.trafficCounters().messagesOut.fetch_add(1, std::memory_order_relaxed);
      host_.trafficCounters().bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    }
  }
  return started;
}

RefPtr<IConnection> Admission::admitQuicConnection(Crypto::SslPtr connection, QuicListener& listener) {
  // A null connection is refused without being counted as denied.
  if (!connection) return nullptr;
  if (!canAcceptConnection()) {
    ZT_LOG_W(kTag, "QUIC client connection denied due to limits");
    host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  host_.trafficCounters().connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  // The one atomic increment: TCP admission on "ztMainQ" takes ids at the same time.
  const uint64_t id = nextConnectionId_.fetch_add(1, std::memory_order_relaxed) + 1;
  RefPtr<IConnection> link = admissionHost_.makeInboundQuicLink(id, std::move(connection), listener);
  if (!link) {
    host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
    ZT_LOG_W(kTag, "QUIC client connection start failed");
    return nullptr;
  }
  link->setType(ctClient);
  link->setVerifyPeer(configuration_.tls.verifyPeers);
  link->setAllowsTraffic(true);
  if (!link->start()) {
    host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
    ZT_LOG_W(kTag, "QUIC client connection start failed");
    link->stop();
    return nullptr;
  }
  // The pending count rises only after start succeeds, so a refused or failed link never needs a
  // matching decrement.
  quicEntriesPending_.fetch_add(1, std::memory_order_acq_rel);
  return link;
}

void Admission::enterQuicConnection(RefPtr<IConnection> link) {
  if (!link) return;
  // Marked here rather than on the listener's thread: the marks are routing state.
  host_.markRoutingChanged();
  const uint64_t id = link->getId();
  connections_.insert(id, std::move(link));
  // After the insert: for a moment the link counts twice, never not at all.
  quicEntriesPending_.fetch_sub(1, std::memory_order_acq_rel);
  ZT_LOG_D(kTag, "accepted QUIC connection id=%llu", static_cast<unsigned long long>(id));
}

void Admission::abandonQuicConnection(IConnection& link) {
  // Balances the increment made when admitQuicConnection returned this link; the link is then
  // counted as denied and stopped.
  quicEntriesPending_.fetch_sub(1, std::memory_order_acq_rel);
  host_.trafficCounters().connectionsDenied.fetch_add(1, std::memory_order_relaxed);
  link.stop();
}
