#include "net/QuicDialDriver.h"

#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "net/IConnection.h"
#include "net/QuicLinkTransport.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Connection";
}

QuicDialDriver::QuicDialDriver(event_base* base, int socket) : base_(base), socket_(socket) {}

QuicDialDriver::~QuicDialDriver() {
  event_.reset();
  if (socket_ >= 0) ::close(socket_);
}

bool QuicDialDriver::attach(IConnection* link, QuicLinkTransport* transport, std::chrono::milliseconds handshakeBound) {
  {
    std::lock_guard lock(mutex_);
    handshakeDeadline_ = std::chrono::steady_clock::now() + handshakeBound;
    event_.reset(event_new(base_, socket_, EV_READ | EV_PERSIST, &QuicDialDriver::cb_OnQuicEvent, this));
    if (!event_) return false;
    link_ = link;
    transport_ = transport;
  }
  rearm();
  return true;
}

void QuicDialDriver::cb_OnQuicEvent(evutil_socket_t, short, void* arg) { static_cast<QuicDialDriver*>(arg)->onEvent(); }

void QuicDialDriver::onEvent() {
  RefPtr<IConnection> link;
  QuicLinkTransport* transport = nullptr;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    if (link_ == nullptr) return;
    link = RefPtr<IConnection>::ref(link_);
    transport = transport_;
    deadline = handshakeDeadline_;
  }
  // The transport lives until the link's teardown, which runs on this thread after
  // removeLink: it cannot go while this callback runs.
  bool handshaking = false;
  {
    std::lock_guard lock(transport->mutex());
    transport->handleEvents();
    handshaking = !transport->isHandshakeFinished();
  }
  if (handshaking && std::chrono::steady_clock::now() >= deadline) {
    ZT_LOG_D(kTag, "{%p} QUIC handshake not completed within the bound - closing", static_cast<void*>(link.get()));
    link->closeNow();
    return;
  }
  bool progressed = false;
  if (!link->pumpQuic(progressed)) {
    link->closeNow();
    // The engine still closes the connection in an orderly way until the link's stop.
    rearm();
    return;
  }
  if (progressed) {
    // The pump may have run the engine past datagrams the socket no longer signals.
    serviceEvents();
  } else {
    rearm();
  }
}

void QuicDialDriver::serviceEvents() {
  std::lock_guard lock(mutex_);
  if (link_ != nullptr && event_) event_active(event_.get(), EV_TIMEOUT, 0);
}

void QuicDialDriver::rearm() {
  std::lock_guard lock(mutex_);
  if (link_ == nullptr || !event_) return;
  timeval timeout{};
  bool infinite = true;
  bool handshaking = false;
  {
    std::lock_guard transportLock(transport_->mutex());
    infinite = !transport_->nextEventTimeout(timeout);
    handshaking = !transport_->isHandshakeFinished();
  }
  if (handshaking) {
    // Wake at the handshake bound at the latest.
    using namespace std::chrono;
    const auto left = duration_cast<microseconds>(handshakeDeadline_ - steady_clock::now());
    const int64_t leftUs = std::max<int64_t>(left.count(), 0);
    const int64_t engineUs = static_cast<int64_t>(timeout.tv_sec) * 1000000 + timeout.tv_usec;
    if (infinite || leftUs < engineUs) {
      timeout.tv_sec = static_cast<time_t>(leftUs / 1000000);
      timeout.tv_usec = static_cast<suseconds_t>(leftUs % 1000000);
      infinite = false;
    }
  }
  event_add(event_.get(), infinite ? nullptr : &timeout);
}

void QuicDialDriver::removeLink(IConnection* link) {
  event* pending = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (link_ != link) return;
    link_ = nullptr;
    transport_ = nullptr;
    pending = event_.get();
  }
  // Outside the lock: from another thread, event_del waits for a running callback,
  // which may want the lock. A callback that runs on finds no link and re-arms nothing.
  if (pending != nullptr) event_del(pending);
}
