#include "router/QuicListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "router/ServerTlsContexts.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";

// The application error a refused connection is closed with.
constexpr uint64_t kRefusedErrorCode = 1;
// Refused connections kept closing at once; past this the oldest is freed outright (its
// far end may then retry, and be refused and counted again).
constexpr size_t kMaxRefusedKept = 1024;
// What makes a link worth a pump: data or the end of its stream, a reset either way, a
// stream the far end opened (the first read takes it) and the connection closing.
constexpr uint64_t kLinkWork = SSL_POLL_EVENT_R | SSL_POLL_EVENT_ER | SSL_POLL_EVENT_EW | SSL_POLL_EVENT_EC |
                               SSL_POLL_EVENT_ISB;

// How much later timer work of the engine may run, per connection and at most
// (microseconds): about the time one run of the engine spends on a connection, so timer
// work takes a small share of the thread.
constexpr size_t kTimerWaitPerConnectionUs = 50;
constexpr size_t kMaxTimerWaitUs = 50000;

Crypto::SslPtr anotherReference(SSL* connection) {
  if (connection == nullptr || SSL_up_ref(connection) != 1) return nullptr;
  return Crypto::SslPtr(connection);
}
}  // namespace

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
  std::vector<LiveLink> links;
  std::vector<Crypto::SslPtr> refused;
  {
    std::lock_guard lock(mutex_);
    links.swap(liveLinks_);
    refused.swap(refused_);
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
  reapRefused();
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
  // Asked first: an accept on an empty queue would run the engine once more.
  while (SSL_get_accept_connection_queue_len(listener_.get()) > 0) {
    Crypto::SslPtr connection(SSL_accept_connection(listener_.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK));
    if (!connection) break;
    // Only the listener's passes run the engine, never a call of the link's.
    (void)SSL_set_event_handling_mode(connection.get(), SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT);
    IQuicListenerHost* host = host_.load();
    if (host == nullptr) continue;  // closing: the connection is dropped
    // Kept here too: a refused connection is closed from here, an admitted one polled.
    Crypto::SslPtr watched = anotherReference(connection.get());
    RefPtr<IConnection> link = host->admitQuicConnection(std::move(connection), *this);
    if (!link) {
      refuse(std::move(watched));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      liveLinks_.push_back(LiveLink{link, std::move(watched)});
    }
    if (!host->postQuicConnectionEntry(link)) {
      ZT_LOG_F(kTag, "TaskExecutor enqueue failure for processIncomingQuicConnection()");
      Crypto::SslPtr taken = takeLink(link.get());
      host->abandonQuicConnection(*link);
      refuse(std::move(taken));
    }
  }
  ERR_clear_error();
}

void QuicListener::refuse(Crypto::SslPtr connection) {
  if (!connection) return;
  ERR_clear_error();
  SSL_SHUTDOWN_EX_ARGS args{};
  args.quic_error_code = kRefusedErrorCode;
  args.quic_reason = "refused";
  (void)SSL_shutdown_ex(connection.get(),
                        SSL_SHUTDOWN_FLAG_RAPID | SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH | SSL_SHUTDOWN_FLAG_NO_BLOCK, &args,
                        sizeof(args));
  ERR_clear_error();
  Crypto::SslPtr dropped;
  {
    std::lock_guard lock(mutex_);
    if (refused_.size() >= kMaxRefusedKept) {
      dropped = std::move(refused_.front());
      refused_.erase(refused_.begin());
    }
    refused_.push_back(std::move(connection));
  }
  // The close leaves with the engine's next run.
  activate();
}

void QuicListener::reapRefused() {
  std::vector<Crypto::SslPtr> finished;
  std::lock_guard lock(mutex_);
  if (refused_.empty()) return;
  std::vector<SSL_POLL_ITEM> items(refused_.size());
  for (size_t i = 0; i < refused_.size(); ++i) {
    items[i].desc = SSL_as_poll_descriptor(refused_[i].get());
    items[i].events = SSL_POLL_EVENT_ECD;
  }
  const timeval now{0, 0};
  size_t ready = 0;
  (void)SSL_poll(items.data(), items.size(), sizeof(SSL_POLL_ITEM), &now, SSL_POLL_FLAG_NO_HANDLE_EVENTS, &ready);
  ERR_clear_error();
  size_t kept = 0;
  for (size_t i = 0; i < refused_.size(); ++i) {
    // A connection that cannot be polled is freed too: nothing else would ever free it.
    if ((items[i].revents & (SSL_POLL_EVENT_ECD | SSL_POLL_EVENT_F)) != 0) {
      finished.push_back(std::move(refused_[i]));
    } else {
      refused_[kept++] = std::move(refused_[i]);
    }
  }
  refused_.resize(kept);
}

bool QuicListener::pumpLiveLinks() {
  struct Candidate {
    RefPtr<IConnection> link;
    Crypto::SslPtr connection;
  };
  std::vector<Candidate> links;
  {
    std::lock_guard lock(mutex_);
    links.reserve(liveLinks_.size());
    for (const LiveLink& live : liveLinks_) links.push_back({live.link, anotherReference(live.connection.get())});
  }
  if (links.empty()) return false;
  // What each connection has for its link, as the engine's run left it; asking does
  // not run the engine again.
  std::vector<SSL_POLL_ITEM> items(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    items[i].desc = SSL_as_poll_descriptor(links[i].connection.get());
    items[i].events = kLinkWork | (links[i].link->hasQuicBacklog() ? SSL_POLL_EVENT_W : 0);
  }
  const timeval now{0, 0};
  size_t ready = 0;
  const bool polled = SSL_poll(items.data(), items.size(), sizeof(SSL_POLL_ITEM), &now,
                               SSL_POLL_FLAG_NO_HANDLE_EVENTS, &ready) == 1;
  ERR_clear_error();

  bool anyProgress = false;
  for (size_t i = 0; i < links.size(); ++i) {
    const RefPtr<IConnection>& link = links[i].link;
    SSL* connection = links[i].connection.get();
    // Without an answer every link is pumped, as a pump costs little now.
    const bool due = !polled || connection == nullptr || (items[i].revents & (items[i].events | SSL_POLL_EVENT_F)) != 0 ||
                     (!link->isLinked() && SSL_is_init_finished(connection));
    if (!due) continue;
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
  // Each run of the engine visits every connection, and the timers of many connections
  // fall at many different moments: a timer waits a little longer the more connections
  // there are, so that one run does the work of all timers due by then and timer work
  // costs about the same share of the thread however many connections there are.
  // Datagrams still wake the listener at once.
  suseconds_t granularityUs = 0;
  {
    std::lock_guard lock(mutex_);
    granularityUs = static_cast<suseconds_t>(
        std::min<size_t>((liveLinks_.size() + refused_.size()) * kTimerWaitPerConnectionUs, kMaxTimerWaitUs));
  }
  if (!infinite && (timeout.tv_sec != 0 || timeout.tv_usec != 0) && timeout.tv_sec == 0 &&
      timeout.tv_usec < granularityUs) {
    timeout.tv_usec = granularityUs;
  }
  std::lock_guard lock(eventMutex_);
  if (!event_) return;
  event_add(event_.get(), infinite ? nullptr : &timeout);
}

void QuicListener::removeLink(IConnection* link) {
  // takeLink lets go of the references outside the lock: the last one may free the link.
  (void)takeLink(link);
}

Crypto::SslPtr QuicListener::takeLink(IConnection* link) {
  std::vector<LiveLink> removed;
  Crypto::SslPtr connection;
  {
    std::lock_guard lock(mutex_);
    for (auto it = liveLinks_.begin(); it != liveLinks_.end();) {
      if (it->link.get() == link) {
        removed.push_back(std::move(*it));
        it = liveLinks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (LiveLink& live : removed) {
    if (!connection) connection = std::move(live.connection);
  }
  return connection;
}
