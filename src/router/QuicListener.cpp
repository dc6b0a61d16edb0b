#include "router/QuicListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "router/ServerTlsContexts.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

RefPtr<QuicListener> QuicListener::open(const ConfigurationObjects::ZentrailServer& configuration,
                                        ServerTlsContexts& tls, event_base* base, IQuicListenerHost& host) {
  if (!configuration.quic.enabled || configuration.quic.listenPort <= 0) return nullptr;
  if (!QuicZt::isAvailable()) {
    ZT_LOG_E(kTag, "QUIC listener requested but OSSL_QUIC_server_method() is not available");
    return nullptr;
  }
  RefPtr<QuicListener> self = makeRef<QuicListener>(base, host);
  self->context_ = QuicZt::createServerCtx();
  if (!self->context_) {
    ZT_LOG_E(kTag, "QuicZt::createServerCtx() failed");
    return nullptr;
  }
  std::string error;
  if (!Crypto::loadTlsCtxCertificateFromBuffers(self->context_.get(), configuration.certificate.certificate,
                                                configuration.certificate.key, error)) {
    ZT_LOG_E(kTag, "QUIC certificate load failed: %s", error.c_str());
    self->close();
    return nullptr;
  }
  if (configuration.tls.verifyPeers) tls.installVerification(self->context_.get());
  if (!self->openSocket(configuration)) {
    self->close();
    return nullptr;
  }
  ZT_LOG_I(kTag, "QUIC listener started on UDP port %d", configuration.quic.listenPort);
  return self;
}

bool QuicListener::openSocket(const ConfigurationObjects::ZentrailServer& configuration) {
  const bool ipv6 = configuration.ipFamily == ConfigurationObjects::ipfIpv6;
  family_ = ipv6 ? AF_INET6 : AF_INET;
  socket_ = QuicZt::createUdpSocket(family_);
  if (socket_ < 0) {
    ZT_LOG_E(kTag, "QUIC UDP socket() failed");
    return false;
  }
  QuicZt::setSocketTtl(socket_, configuration.tcpTxOptions.ttl);
  Utils::setSocketTransmitPriority(socket_, configuration.tcpTxOptions.priority);

  const int port = configuration.quic.listenPort;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    std::string ip;
    if (!configuration.interfaceName.empty() &&
        Utils::getFirstIpForNicByName(configuration.interfaceName.c_str(), AF_INET, ip)) {
      if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) != 1) in4->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    length = sizeof(sockaddr_in);
  }
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ZT_LOG_E(kTag, "QUIC bind() failed on UDP port %d errno=%d", port, errno);
    return false;
  }
  const int flags = fcntl(socket_, F_GETFL);
  if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) {
    ZT_LOG_E(kTag, "QUIC socket cannot be made non-blocking errno=%d", errno);
    return false;
  }
  listener_.reset(SSL_new_listener(context_.get(), 0));
  if (!listener_) {
    ZT_LOG_E(kTag, "SSL_new_listener() failed: %s", Crypto::takeOpenSslErrors().c_str());
    return false;
  }
  if (SSL_set_fd(listener_.get(), socket_) != 1) {
    ZT_LOG_E(kTag, "SSL_set_fd() on QUIC listener failed: %s", Crypto::takeOpenSslErrors().c_str());
    return false;
  }
  if (SSL_set_blocking_mode(listener_.get(), 0) != 1 || SSL_listen(listener_.get()) != 1) {
    ZT_LOG_E(kTag, "SSL_listen() on QUIC listener failed: %s", Crypto::takeOpenSslErrors().c_str());
    return false;
  }
  {
    std::lock_guard lock(eventMutex_);
    event_.reset(event_new(base_, socket_, EV_READ | EV_PERSIST, &QuicListener::cb_quicListenerEvent, this));
    if (!event_) {
      ZT_LOG_E(kTag, "event_new() for QUIC listener failed");
      return false;
    }
  }
  rearmTimer();
  return true;
}

QuicListener::~QuicListener() {
  // Every link has freed its connection by now (each held a reference to this).
  listener_.reset();
  if (socket_ >= 0) ::close(socket_);
  context_.reset();
  ERR_clear_error();
}

void QuicListener::close() {
  host_.store(nullptr);
  std::unique_ptr<event, EventFree> gone;
  {
    std::lock_guard lock(eventMutex_);
    gone = std::move(event_);
  }
  // Waits for a callback running on the i/o thread to end.
  gone.reset();
  std::vector<RefPtr<IConnection>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(liveLinks_);
  }
}

int QuicListener::boundPort() const {
  if (socket_ < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

size_t QuicListener::liveLinkCount() const {
  std::lock_guard lock(mutex_);
  return liveLinks_.size();
}

void QuicListener::cb_quicListenerEvent(evutil_socket_t, short, void* arg) {
  static_cast<QuicListener*>(arg)->onEvent();
}

void QuicListener::onEvent() {
  ERR_clear_error();
  SSL_handle_events(listener_.get());
  accept();
  if (pumpLiveLinks()) {
    activate();
  } else {
    rearmTimer();
  }
}

void QuicListener::activate() {
  std::lock_guard lock(eventMutex_);
  if (event_) event_active(event_.get(), EV_TIMEOUT, 0);
}

void QuicListener::accept() {
  for (;;) {
    Crypto::SslPtr connection(SSL_accept_connection(listener_.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK));
    if (!connection) break;
    IQuicListenerHost* host = host_.load();
    if (host == nullptr) continue;  // closing: the connection is dropped
    RefPtr<IConnection> link = host->admitQuicConnection(std::move(connection), *this);
    if (!link) continue;
    {
      std::lock_guard lock(mutex_);
      liveLinks_.push_back(link);
    }
    if (!host->postQuicConnectionEntry(link)) {
      ZT_LOG_F(kTag, "TaskExecutor enqueue failure for processIncomingQuicConnection()");
      removeLink(link.get());
      host->abandonQuicConnection(*link);
    }
  }
  ERR_clear_error();
}

bool QuicListener::pumpLiveLinks() {
  std::vector<RefPtr<IConnection>> links;
  {
    std::lock_guard lock(mutex_);
    links = liveLinks_;
  }
  bool anyProgress = false;
  for (const RefPtr<IConnection>& link : links) {
    bool progressed = false;
    const bool alive = link->pumpQuic(progressed);
    anyProgress = anyProgress || progressed;
    if (alive) continue;
    removeLink(link.get());
    link->closeNow();
  }
  return anyProgress;
}

void QuicListener::serviceEvents() { activate(); }

void QuicListener::rearmTimer() {
  timeval timeout{};
  int infinite = 1;
  if (!listener_ || SSL_get_event_timeout(listener_.get(), &timeout, &infinite) != 1) infinite = 1;
  std::lock_guard lock(eventMutex_);
  if (!event_) return;
  event_add(event_.get(), infinite ? nullptr : &timeout);
}

void QuicListener::removeLink(IConnection* link) {
  std::vector<RefPtr<IConnection>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = liveLinks_.begin(); it != liveLinks_.end();) {
      if (it->get() == link) {
        removed.push_back(std::move(*it));
        it = liveLinks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The references go outside the lock: the last one may free the link.
}
