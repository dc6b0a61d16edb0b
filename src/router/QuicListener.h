#pragma once

#include <event2/event.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "net/IQuicLinkDriver.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/ReferenceCountedObject.h"

class QuicListener;
class ServerTlsContexts;

// What the QUIC listener needs from the router.
class IQuicListenerHost {
 public:
  virtual ~IQuicListenerHost() = default;
  // Admits an accepted connection and builds and starts its link (listener's i/o
  // thread). Null when refused; the connection is then freed and the refusal counted.
  virtual RefPtr<IConnection> admitQuicConnection(Crypto::SslPtr connection, QuicListener& listener) = 0;
  // Posts "processIncomingQuicConnection", which enters the link in the connection map.
  // False when the task cannot be queued.
  virtual bool postQuicConnectionEntry(RefPtr<IConnection> link) = 0;
  // A started link whose entry could not be posted: stop it and count the refusal.
  virtual void abandonQuicConnection(IConnection& link) = 0;
};

// The router's QUIC listener: one UDP socket, one OpenSSL QUIC listener (so one QUIC
// engine for every accepted connection) and one persistent read event on one i/o
// pool. The event fires when a datagram arrives or when the engine has timer work
// (keep-alive pings, retransmissions, idle time-outs); each firing lets the engine
// handle its events, accepts the waiting connections, pumps every live QUIC link and
// re-arms the timer from the engine's next deadline. So a quiet link stays open: the
// engine pings the far end before the idle time-out.
//
// Every call into a QUIC object may run the engine and so take datagrams meant for any
// link. Nothing may then wait for the socket's next readiness: a pass in which some
// link moved bytes, and every write job (serviceEvents), activate the event again, so
// the passes go on until one finds nothing to do.
//
// Ownership: reference-counted. The router holds one reference while the listener
// is open; every QUIC link holds one until its connection is freed (IQuicLinkDriver),
// so the listener object, its socket and its engine outlive every connection on them.
// The live list holds one reference per started link; close() drops them.
//
// Threads: open and close run on the router's start/stop thread; the event callback,
// serviceEvents and the links' pumps run on the listener's i/o thread; removeLink may
// run on any thread. The live list is guarded by mutex_; the event pointer by
// eventMutex_. The host must outlive the open listener (close() before the host goes).
class QuicListener final : public IQuicLinkDriver {
 public:
  // Opens the listener as the configuration says ("quic", "certificate",
  // "tls"."verifyPeers", "ipFamily", "interfaceName", "tcpTxOptions") on `base`. Null
  // when it is not enabled (nothing logged) or cannot be opened (logged at error level).
  static RefPtr<QuicListener> open(const ConfigurationObjects::ZentrailServer& configuration,
                                   ServerTlsContexts& tls, event_base* base, IQuicListenerHost& host);
  // Use open(); public for makeRef only.
  QuicListener(event_base* base, IQuicListenerHost& host) : base_(base), host_(&host) {}
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // Stops accepting and pumping and drops the live list; connections already handed
  // to links stay usable until their links free them. Idempotent.
  void close();

  SSL_CTX* context() const { return context_.get(); }
  event_base* eventBase() const { return base_; }
  int addressFamily() const { return family_; }
  // The bound UDP port.
  int boundPort() const;
  size_t liveLinkCount() const;

  // ---- IQuicLinkDriver --------------------------------------------------------------
  void serviceEvents() override;
  void removeLink(IConnection* link) override;

 private:
  struct EventFree {
    void operator()(event* e) const noexcept { event_free(e); }
  };

  ~QuicListener() override;

  bool openSocket(const ConfigurationObjects::ZentrailServer& configuration);
  static void cb_quicListenerEvent(evutil_socket_t socket, short events, void* arg);
  void onEvent();
  void accept();
  // True when some link moved bytes (the engine may hold more for them).
  bool pumpLiveLinks();
  // Runs the event callback again soon, on the i/o thread.
  void activate();
  void rearmTimer();

  // Constant after open.
  event_base* const base_;
  Crypto::SslCtxPtr context_;
  int socket_ = -1;
  int family_ = 0;
  Crypto::SslPtr listener_;

  // Cleared by close (the host may go after it).
  std::atomic<IQuicListenerHost*> host_;

  mutable std::mutex eventMutex_;
  std::unique_ptr<event, EventFree> event_;  // guarded by eventMutex_

  mutable std::mutex mutex_;
  std::vector<RefPtr<IConnection>> liveLinks_;  // guarded by mutex_
};
