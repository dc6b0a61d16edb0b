// Connection: construction, start and stop, the transport and its events.

#include "net/Connection.h"

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <vector>

#include "shared/AsyncAddressResolver.h"
#include "shared/BufferPool.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/CertificateTypes.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace {

constexpr const char* kTag = "Connection";

// An outbound ".local" host (and every QUIC dial's host) is resolved before the
// connect, polling this often, at most this many times (about 2.5 seconds).
constexpr auto kLocalResolvePoll = std::chrono::milliseconds(10);
constexpr int kLocalResolveMaxPolls = 250;

std::atomic<int64_t> gHandshakeBoundMs{Connection::kDefaultHandshakeBound.count()};

const char* boolText(bool value) { return value ? "true" : "false"; }

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Every queued OpenSSL error of the buffered event and of this thread, joined by
// " | " (both queues are emptied).
std::string drainTlsErrors(bufferevent* bev) {
  std::string text;
  char line[256];
  auto add = [&](unsigned long code) {
    ERR_error_string_n(code, line, sizeof(line));
    if (!text.empty()) text += " | ";
    text += line;
  };
  if (bev != nullptr) {
    for (unsigned long code; (code = bufferevent_get_openssl_error(bev)) != 0;) add(code);
  }
  for (unsigned long code; (code = ERR_get_error()) != 0;) add(code);
  return text;
}

}  // namespace

// ---- Construction and destruction ---------------------------------------------------

Connection::Connection(SSL_CTX* sslCtx, uint64_t connectionId, int socket, IConnectionHost* host,
                       event_base* base)
    : id_(connectionId),
      host_(host),
      addressFamily_(socket >= 0 ? Utils::getSocketFamily(socket) : 0),
      base_(base),
      sslCtx_(sslCtx),
      capabilities_(this),
      acceptedSocket_(socket),
      deframer_(&host->primaryBufferPool()),
      webSocket_(this) {
  socket_.store(socket);
}

Connection::Connection(Crypto::SslCtxPtr ownedSslCtx, uint64_t connectionId, IConnectionHost* host,
                       event_base* base)
    : id_(connectionId),
      host_(host),
      addressFamily_(0),
      ownedSslCtx_(std::move(ownedSslCtx)),
      base_(base),
      sslCtx_(ownedSslCtx_.get()),
      capabilities_(this),
      deframer_(&host->primaryBufferPool()),
      webSocket_(this) {
  type_.store(ctPeerOutbound);
}

Connection::~Connection() {
  // Normally the teardown ran on the i/o thread already; here only for a link whose
  // loop never ran it, or whose start failed before the transport took the socket.
  teardownTransport();
  if (acceptedSocket_ >= 0) ::close(acceptedSocket_);
}

// ---- Start -------------------------------------------------------------------------

void Connection::resetForStart() {
  // Every flag of the last session goes: an outbound peer link object is started again
  // for each dial, and a leftover "loss reported" would swallow the next loss (the
  // tracker would wait for ever), a leftover "closed by this end" would silence it.
  lossReported_.store(false);
  closeDone_.store(false);
  closedByThisEnd_.store(false);
  quic_.store(false);
  quicHandshakeComplete_.store(false);
  quicConcludeRequested_.store(false);
  if (getType() == ctPeerOutbound) {
    quicStreamOpened_.store(false);
    // The last session's descriptor number may belong to another link by now.
    socket_.store(-1);
    std::lock_guard lock(mutex_);
    keyingMaterial_ = KeyingMaterial{};
    certificate_.clear();
    address_.clear();
  }
  resetUdpStreaming();
  capabilities_.clearStreamFanOutChoice();
  {
    std::lock_guard lock(mutex_);
    currentHost_ = configuredHost_;
    currentPath_ = configuredPath_;
  }
  currentPort_.store(configuredPort_.load());
  currentProtocol_.store(configuredProtocol_.load());
  capabilities_.clearClientHelloFlags();
  rtMs_.store(0);
  rtRating_.store(0);
  procMs_.store(-1.0f);
  webSocket_.reset();
  userFlag_.store(false);
  if (!hasAuthChallenge()) authenticated_.store(true);
}

bool Connection::start() {
  ZT_LOG_D(kTag, "{%p} starting", static_cast<void*>(this));
  if (teardownsPending_.load() != 0) {
    // The last session's transport is still to be freed on the i/o thread; a new one
    // made now would be freed by that teardown.
    ZT_LOG_E(kTag, "{%p} cannot start while the previous transport is being freed", static_cast<void*>(this));
    return false;
  }
  resetForStart();
  const bool outbound = getType() == ctPeerOutbound;

  if (outbound && useWebSocket_.load()) {
    ZT_LOG_D(kTag, "{%p} creating libwebsockets client connection to %s:%d%s (useTlsForWebSocket=%s, sni='%s')",
             static_cast<void*>(this), getHost().c_str(), getPort(), getPath().c_str(),
             boolText(useTlsForWebSocket_.load()), getSni().c_str());
    ZT_LOG_E(kTag, "{%p} WebSocket support not compiled in", static_cast<void*>(this));
    return false;
  }

  if (currentProtocol_.load() == lpQuic) {
    quic_.store(true);
    return startQuic();
  }

  if (sslCtx_.load() == nullptr) {
    // A link without a transport: it reads what processReceivedData is given and
    // drops what it is asked to send.
    started_.store(true);
    deframer_.reset();
    return true;
  }
  return startTls();
}

bool Connection::startTls() {
  const bool outbound = getType() == ctPeerOutbound;
  event_base* base = base_.load();

  Crypto::SslPtr session(SSL_new(sslCtx_.load()));
  if (!session) {
    ZT_LOG_E(kTag, "{%p} SSL_new() failed: %s", static_cast<void*>(this), drainTlsErrors(nullptr).c_str());
    stop();
    return false;
  }
  const std::string sni = getSni();
  if (outbound && !sni.empty()) {
    if (SSL_set_tlsext_host_name(session.get(), sni.c_str()) != 1) {
      ZT_LOG_E(kTag, "{%p} SSL_set_tlsext_host_name() failed for %s:%d regarding sni of [%s]",
               static_cast<void*>(this), getHost().c_str(), getPort(), sni.c_str());
      stop();
      return false;
    }
    ZT_LOG_D(kTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s:%d regarding sni of [%s]",
             static_cast<void*>(this), getHost().c_str(), getPort(), sni.c_str());
  }
  if (base == nullptr) {
    ZT_LOG_E(kTag, "{%p} no event base to start the link on", static_cast<void*>(this));
    return false;
  }

  // The flush event first: a failure here leaves the socket with the link.
  flushEvent_.reset(event_new(base, -1, 0, &Connection::cb_OnFlush, this));
  if (!flushEvent_) {
    ZT_LOG_E(kTag, "{%p} event_new() failed for the link's output", static_cast<void*>(this));
    return false;
  }
  // An accepted link, and a dial without a connection time-out of its own (as a QUIC
  // dial), is closed when its handshake is not done within the bound: the kernel gives
  // up on an unanswered SYN only after about 2 minutes, and never on a far end that
  // accepts and stays silent.
  const int32_t timeoutSecs = connectionTimeoutSecs_.load();
  if (!outbound || timeoutSecs <= 0) {
    handshakeBound_.reset(evtimer_new(base, &Connection::cb_OnHandshakeBound, this));
    if (!handshakeBound_) {
      ZT_LOG_E(kTag, "{%p} event_new() failed for the link's handshake bound", static_cast<void*>(this));
      flushEvent_.reset();
      return false;
    }
    // Armed before the socket reaches the buffered event, so a handshake that completes
    // at once still finds the timer to delete.
    const int64_t boundMs = gHandshakeBoundMs.load();
    const timeval bound{static_cast<time_t>(boundMs / 1000), static_cast<suseconds_t>((boundMs % 1000) * 1000)};
    evtimer_add(handshakeBound_.get(), &bound);
  }

  int options = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE;
  if (outbound) options |= BEV_OPT_DEFER_CALLBACKS;
  const int fd = outbound ? -1 : acceptedSocket_;
  // The buffered event is made without its socket, which it gets only once the
  // callbacks are installed below: made with the socket, it would start the handshake
  // on the i/o thread at once, and a handshake completing before bufferevent_setcb
  // would lose its "connected" event (no keying material, no far-end identity).
  bev_.reset(bufferevent_openssl_socket_new(base, -1, session.release(),
                                            outbound ? BUFFEREVENT_SSL_CONNECTING : BUFFEREVENT_SSL_ACCEPTING,
                                            options));
  if (!bev_) {
    ZT_LOG_E(kTag, "{%p} bufferevent_openssl_socket_new() failed: %s", static_cast<void*>(this),
             drainTlsErrors(nullptr).c_str());
    flushEvent_.reset();
    handshakeBound_.reset();
    return false;
  }
  outputCallback_ = evbuffer_add_cb(bufferevent_get_output(bev_.get()), &Connection::cb_OnOutputChanged, this);

  started_.store(true);
  deframer_.reset();

  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  if (outbound && timeoutSecs > 0) {
    const timeval timeout{timeoutSecs, 0};
    bufferevent_set_timeouts(bev_.get(), &timeout, &timeout);
  }
  {
    std::lock_guard lock(sendMutex_);
    transportOpen_ = true;
    pending_.clear();
  }
  bufferevent_setcb(bev_.get(), &Connection::cb_OnRead, nullptr, &Connection::cb_OnEvent, this);
  if (fd >= 0) {
    // From here the buffered event owns the socket (it closes it when freed): the
    // link never closes it itself, so it is closed exactly once.
    acceptedSocket_ = -1;
    if (bufferevent_setfd(bev_.get(), fd) != 0) {
      // The socket is already in the buffered event's TLS object, which closes it.
      ZT_LOG_E(kTag, "{%p} bufferevent_setfd() failed for the accepted socket", static_cast<void*>(this));
      stop();
      return false;
    }
  }
  bufferevent_enable(bev_.get(), EV_READ | EV_WRITE);

  if (outbound && !connectOutbound()) {
    ZT_LOG_E(kTag, "start() could not connect to '%s:%d'", getHost().c_str(), getPort());
    return false;
  }
  return true;
}

// An outbound ".local" host, and the host of every QUIC dial, is resolved on the link's
// i/o thread, never on the caller's ("ztMainQ" dials): the resolver runs on a thread of
// its own and a one-shot timer of the link's event base polls it, then connects to what
// it found (or to the name itself), or, for QUIC, dials its first address.
struct Connection::LocalResolve {
  Connection* link;  // one reference, released when done
  RefPtr<AsyncAddressResolver> resolver;
  std::string host;
  int polls = 0;
  bool quic = false;  // a QUIC dial: the link makes its socket from the first address
};

bool Connection::scheduleLocalResolvePoll(LocalResolve* state) {
  const timeval wait{0, static_cast<suseconds_t>(std::chrono::microseconds(kLocalResolvePoll).count())};
  event_base* base = base_.load();
  return base != nullptr && event_base_once(base, -1, EV_TIMEOUT, &Connection::cb_OnLocalResolvePoll, state, &wait) == 0;
}

void Connection::cb_OnLocalResolvePoll(evutil_socket_t, short, void* arg) {
  std::unique_ptr<LocalResolve> state(static_cast<LocalResolve*>(arg));
  Connection* link = state->link;
  std::vector<sockaddr_storage> found;
  const int32_t outcome = state->resolver->poll(found);
  if (outcome == AsyncAddressResolver::rsPending && ++state->polls < kLocalResolveMaxPolls && link->started_.load() &&
      link->scheduleLocalResolvePoll(state.get())) {
    state.release();
    return;
  }
  if (state->quic) {
    link->dialQuic(outcome == AsyncAddressResolver::rsResolved && !found.empty() ? &found.front() : nullptr,
                   state->host);
    link->release();
    return;
  }
  std::string host = state->host;
  if (outcome == AsyncAddressResolver::rsResolved && !found.empty()) {
    std::string text = Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&found.front()));
    const size_t colon = text.find(':');
    if (colon != std::string::npos) text.resize(colon);
    if (!text.empty()) host = text;
  }
  // A link stopped meanwhile has no transport to connect any more.
  if (link->started_.load() && link->bev_ &&
      bufferevent_socket_connect_hostname(link->bev_.get(), link->host_->dnsBase(), AF_UNSPEC, host.c_str(),
                                          link->currentPort_.load()) != 0) {
    ZT_LOG_E(kTag, "start() could not connect to '%s:%d'", host.c_str(), link->currentPort_.load());
    link->reportPeerLost(false);
  }
  link->release();
}

bool Connection::resolveOnIoThread(const std::string& host, bool quic) {
  auto state = std::make_unique<LocalResolve>();
  state->link = this;
  state->resolver = AsyncAddressResolver::start(host.c_str(), {AF_INET});
  state->host = host;
  state->quic = quic;
  addRef();
  if (!scheduleLocalResolvePoll(state.get())) {
    release();
    return false;
  }
  state.release();
  return true;
}

bool Connection::connectOutbound() {
  std::string host;
  {
    std::lock_guard lock(mutex_);
    host = currentHost_;
  }
  if (endsWith(host, ".local")) return resolveOnIoThread(host, false);
  return bufferevent_socket_connect_hostname(bev_.get(), host_->dnsBase(), AF_UNSPEC, host.c_str(),
                                             currentPort_.load()) == 0;
}

// ---- Stop and teardown -----------------------------------------------------------------

void Connection::stop() {
  if (!started_.exchange(false)) return;
  if (quic_.load()) {
    closeDone_.store(true);
    // The driver no longer pumps a stopped link; the link keeps its reference to the
    // driver until its connection is freed. A dial on the i/o thread may be handing
    // the link its driver right now: it checks started_ afterwards.
    RefPtr<IQuicLinkDriver> driver;
    {
      std::lock_guard lock(sendMutex_);
      driver = quicDriver_;
    }
    if (driver) driver->removeLink(this);
  }
  ZT_LOG_D(kTag, "{%p} stopping...", static_cast<void*>(this));
  {
    std::lock_guard lock(sendMutex_);
    transportOpen_ = false;
    pending_.clear();
  }
  if (bev_ || flushEvent_ || quicTransport_) scheduleTeardown();
  ZT_LOG_D(kTag, "{%p} stopped", static_cast<void*>(this));
}

void Connection::stopAndRelease() {
  stop();
  release();
}

void Connection::scheduleTeardown() {
  // The reference keeps the link alive until the teardown ran on its i/o thread,
  // after every callback already queued for it.
  addRef();
  teardownsPending_.fetch_add(1);
  const timeval now{0, 0};
  event_base* base = base_.load();
  if (base == nullptr || event_base_once(base, -1, EV_TIMEOUT, &Connection::cb_OnTeardown, this, &now) != 0) {
    teardownsPending_.fetch_sub(1);
    ZT_LOG_E(kTag, "{%p} event_base_once failed for the link's teardown - freeing its transport here",
             static_cast<void*>(this));
    teardownTransport();
    release();
  }
}

std::chrono::milliseconds Connection::handshakeBound() {
  return std::chrono::milliseconds(gHandshakeBoundMs.load());
}

void Connection::setHandshakeBoundForTesting(std::chrono::milliseconds bound) {
  gHandshakeBoundMs.store(bound.count());
}

void Connection::cb_OnHandshakeBound(evutil_socket_t, short, void* arg) {
  auto* link = static_cast<Connection*>(arg);
  // Deleted when the handshake completes and freed with the transport, so it fires
  // only for a link that is still shaking hands.
  if (!link->started_.load() || !link->bev_) return;
  ZT_LOG_D(kTag, "{%p} TLS handshake not completed within %lld ms - closing", arg,
           static_cast<long long>(gHandshakeBoundMs.load()));
  link->processEvent(link->bev_.get(), BEV_EVENT_READING | BEV_EVENT_TIMEOUT);
}

void Connection::cb_OnTeardown(evutil_socket_t, short, void* arg) {
  auto* link = static_cast<Connection*>(arg);
  link->teardownTransport();
  link->teardownsPending_.fetch_sub(1);
  link->release();
}

void Connection::teardownTransport() {
  if (bev_) {
    if (outputCallback_ != nullptr) evbuffer_remove_cb_entry(bufferevent_get_output(bev_.get()), outputCallback_);
    outputCallback_ = nullptr;
    // Say goodbye in TLS, so the far end sees an orderly end rather than a truncated
    // session. Best effort: a full socket simply drops it.
    SSL* session = bufferevent_openssl_get_ssl(bev_.get());
    if (session != nullptr && SSL_is_init_finished(session) && SSL_get_shutdown(session) == 0) {
      SSL_shutdown(session);
      ERR_clear_error();
    }
    // Closes the socket (once) and frees the TLS object; no callback of ours runs
    // after this returns on the i/o thread.
    bev_.reset();
  }
  flushEvent_.reset();
  handshakeBound_.reset();
  // Closes the QUIC connection (the far end hears of it at once) and frees it before
  // the driver whose engine and socket it uses.
  quicTransport_.reset();
  RefPtr<IQuicLinkDriver> driver;
  {
    std::lock_guard lock(sendMutex_);
    driver = std::move(quicDriver_);
  }
  driver = nullptr;
  queuedBytes_.store(0);
}

void Connection::closeSocket() {
  // Only a shutdown: the buffered event closes the descriptor when it is freed.
  // Closing it here as well could close another link's socket, since the number is
  // reused at once.
  std::lock_guard lock(sendMutex_);
  if (quic_.load()) {
    // A QUIC link has no socket of its own: its write job concludes the stream and
    // closes the connection on the i/o thread; the pump then sees the end.
    if (!transportOpen_ || quicConcludeRequested_.exchange(true)) return;
    closedByThisEnd_.store(true);
    event_active(flushEvent_.get(), EV_WRITE, 0);
    return;
  }
  const int fd = socket_.load();
  if (!transportOpen_ || fd < 0) return;
  closedByThisEnd_.store(true);
  ::shutdown(fd, SHUT_RDWR);
}

void Connection::closeNow() {
  if (closeDone_.exchange(true)) return;
  // May run on any thread: the transport is not touched. A peer's loss goes the peer
  // way, whichever side dialled.
  switch (getType()) {
    case ctPeerOutbound:
      reportPeerLost(false, false);
      break;
    case ctPeerInbound:
      reportPeerLost(true, false);
      break;
    default:
      processCloseEvent(false);
      break;
  }
}

// ---- Events ------------------------------------------------------------------------

void Connection::cb_OnEvent(bufferevent* bev, short events, void* arg) {
  static_cast<Connection*>(arg)->processEvent(bev, events);
}

void Connection::cb_OnOutputChanged(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  // On the i/o thread, inside the buffered event's calls. What flushPending writes
  // was counted when it took it; anything else written (the WebSocket upgrade
  // answer) is counted here.
  auto* link = static_cast<Connection*>(arg);
  int64_t change = -static_cast<int64_t>(info->n_deleted);
  if (!link->inFlush_) change += static_cast<int64_t>(info->n_added);
  link->queuedBytes_.fetch_add(change);
}

bool Connection::onConnected(bufferevent* bev) {
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  {
    std::lock_guard lock(mutex_);
    certificate_.clear();
  }
  const int fd = bufferevent_getfd(bev);
  if (fd < 0) {
    ZT_LOG_E(kTag, "bufferevent_getfd during connect notification failed");
  } else {
    socket_.store(fd);
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (ssl != nullptr) {
      Crypto::X509Ptr peer(SSL_get1_peer_certificate(ssl));
      if (peer && !Crypto::fillCertificateDescriptor(peer.get(), descriptor)) descriptor.clear();
    }
    std::string address = Utils::getPeerAddressText(fd);
    {
      std::lock_guard lock(mutex_);
      certificate_ = std::move(descriptor);
      address_ = std::move(address);
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
      ZT_LOG_W(kTag, "setsockopt(SO_KEEPALIVE) failed at connect notification");
    } else {
      ZT_LOG_D(kTag, "setsockopt(SO_KEEPALIVE) succeeded at connect notification");
    }
    const ConfigurationObjects::TcpNetworkTxOptions tx = host_->tcpTxOptions();
    Utils::setSocketTtl(fd, tx.ttl);
    Utils::setSocketTransmitPriority(fd, tx.priority);
  }

  KeyingMaterial material{};
  if (ssl == nullptr ||
      SSL_export_keying_material(ssl, material.data(), material.size(), ProtocolUtils::kKeyingMaterialLabel,
                                 std::strlen(ProtocolUtils::kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
    ZT_LOG_E(kTag, "SSL_export_keying_material() failed%s%s", ssl == nullptr ? "" : ": ",
             drainTlsErrors(bev).c_str());
    return false;
  }
  std::lock_guard lock(mutex_);
  keyingMaterial_ = material;
  return true;
}

void Connection::checkIoThread() {
#ifndef NDEBUG
  const uint32_t self = Platform::currentThreadId();
  uint32_t expected = 0;
  if (!ioThread_.compare_exchange_strong(expected, self)) assert(expected == self);
#endif
}

void Connection::processEvent(bufferevent* bev, short events) {
  checkIoThread();
  // A stopped link is on its way out: the router no longer wants its events.
  if (!started_.load()) return;
  if ((events & BEV_EVENT_CONNECTED) != 0) {
    if (handshakeBound_) evtimer_del(handshakeBound_.get());
    if (SSL* ssl = bufferevent_openssl_get_ssl(bev)) sslCtx_.store(SSL_get_SSL_CTX(ssl));
  }
  {
    std::lock_guard lock(mutex_);
    subscribedPeerKeys_.clear();
    address_.clear();
  }
  if ((events & BEV_EVENT_CONNECTED) != 0 && !onConnected(bev)) {
    // Without keying material no registration can be signed: the link ends.
    events = BEV_EVENT_ERROR;
  }

  const ConnectionType type = getType();
  switch (type) {
    case ctClient: {
      ZT_LOG_D(kTag, "cb_OnEvent(ctClient): %p - %u", static_cast<void*>(this), static_cast<unsigned>(events));
      if ((events & BEV_EVENT_ERROR) != 0) {
        const std::string errors = drainTlsErrors(bev);
        ZT_LOG_D(kTag, "cb_OnEvent: bufferevent TLS/connect error on %p%s%s", static_cast<void*>(this),
                 errors.empty() ? "" : ", openssl=", errors.c_str());
      }
      constexpr short kEnding = BEV_EVENT_READING | BEV_EVENT_WRITING | BEV_EVENT_EOF | BEV_EVENT_ERROR |
                                BEV_EVENT_TIMEOUT;
      if ((events & kEnding) != 0) {
        ZT_LOG_D(kTag, "cb_OnEvent: closing %p", static_cast<void*>(this));
        processCloseEvent();
      }
      break;
    }
    case ctPeerInbound:
    case ctPeerOutbound: {
      const bool inbound = type == ctPeerInbound;
      logPeerEvent(inbound, events);
      if ((events & BEV_EVENT_CONNECTED) != 0) {
        if (inbound) {
          host_->onInboundPeerConnectionEstablished(id_);
        } else {
          host_->onOutboundPeerConnectionEstablished(id_);
        }
      } else {
        reportPeerLost(inbound);
      }
      break;
    }
    default:
      ZT_LOG_F(kTag, "cb_OnEvent: dunno what this is %p", static_cast<void*>(this));
      break;
  }
}

void Connection::logPeerEvent(bool inbound, short events) {
  const std::string peerId = getPeerId();
  std::string host;
  {
    std::lock_guard lock(mutex_);
    host = currentHost_;
  }
  const int port = currentPort_.load();
  void* self = static_cast<void*>(this);
  // The peer id is the far end's own text.
  const std::string shownPeerId = Utils::clipForLog(peerId);
  const char* p = shownPeerId.c_str();
  const char* h = host.c_str();
  ZT_LOG_D(kTag, inbound ? "cb_OnEvent(ctPeerInbound): %p - %u [%s @ %s:%d]" : "cb_OnEvent(ctPeerOutbound): %p - %u [%s @ %s:%d]",
           self, static_cast<unsigned>(events), p, h, port);
  if ((events & BEV_EVENT_CONNECTED) != 0) {
    ZT_LOG_D(kTag, inbound ? "%p inbound connection established to [%s @ %s:%d]"
                           : "%p outbound connection established to [%s @ %s:%d]",
             self, p, h, port);
    return;
  }
  const bool quiet = closedByThisEnd_.load();
  if (inbound) {
    if ((events & BEV_EVENT_EOF) != 0) {
      if (!quiet) ZT_LOG_D(kTag, "%p inbound connection lost to [%s @ %s:%d]", self, p, h, port);
    } else if ((events & BEV_EVENT_ERROR) != 0) {
      if (!quiet) ZT_LOG_D(kTag, "%p inbound connection error to [%s @ %s:%d]", self, p, h, port);
    } else if ((events & BEV_EVENT_TIMEOUT) != 0) {
      ZT_LOG_D(kTag, "%p inbound connection timeout to [%s @ %s:%d]", self, p, h, port);
    } else if ((events & BEV_EVENT_WRITING) != 0) {
      if (!quiet) ZT_LOG_D(kTag, "%p inbound connection write error to [%s @ %s:%d]]", self, p, h, port);
    } else if ((events & BEV_EVENT_READING) != 0) {
      if (!quiet) ZT_LOG_D(kTag, "%p inbound connection read error from [%s @ %s:%d]", self, p, h, port);
    } else {
      ZT_LOG_E(kTag, "%p inbound connection unknown error with [%s @ %s:%d]", self, p, h, port);
    }
    return;
  }
  if ((events & BEV_EVENT_EOF) != 0) {
    if (!quiet) ZT_LOG_W(kTag, "%p outbound connection lost to [%s @ %s:%d]", self, p, h, port);
  } else if ((events & BEV_EVENT_ERROR) != 0) {
    // The error itself is reported by the loss that follows.
  } else if ((events & BEV_EVENT_TIMEOUT) != 0) {
    ZT_LOG_W(kTag, "%p outbound connection timeout to [%s @ %s:%d]", self, p, h, port);
  } else if ((events & BEV_EVENT_WRITING) != 0) {
    if (!quiet) ZT_LOG_W(kTag, "%p outbound connection write error to [%s @ %s:%d]]", self, p, h, port);
  } else if ((events & BEV_EVENT_READING) != 0) {
    if (!quiet) ZT_LOG_W(kTag, "%p outbound connection read error from [%s @ %s:%d]", self, p, h, port);
  } else if (!quiet) {
    ZT_LOG_E(kTag, "%p outbound connection unknown error with [%s @ %s:%d]", self, p, h, port);
  }
}

void Connection::stopReading() {
  // On the i/o thread: a link whose loss was reported reads nothing more, so its
  // messages cannot reach the router after the loss.
  if (bev_) bufferevent_disable(bev_.get(), EV_READ);
}

void Connection::processCloseEvent(bool onIoThread) {
  if (lossReported_.exchange(true)) return;
  ZT_LOG_D(kTag, "processCloseEvent: %p", static_cast<void*>(this));
  if (onIoThread) stopReading();
  host_->onConnectionClosed(id_);
}

void Connection::reportPeerLost(bool inbound, bool onIoThread) {
  if (lossReported_.exchange(true)) return;
  if (onIoThread) stopReading();
  if (inbound) {
    host_->onInboundPeerConnectionLost(id_);
  } else {
    host_->onOutboundPeerConnectionLost(id_);
  }
}
