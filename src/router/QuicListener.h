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
  // thread). Null when refused: the refusal is counted and the listener closes the
  // connection towards its far end.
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
// handle its events, accepts the waiting connections, pumps the live QUIC links that
// have work and re-arms the timer from the engine's next deadline. So a quiet link
// stays open: the engine pings the far end before the idle time-out.
//
// Only the listener runs the engine (explicit event handling): a call on a link's
// connection never does the engine's network and timer work, which is for every
// connection at once, so one pass costs one run of the engine however many links there
// are. A link is pumped only when its connection reports something for it (data or
// the end of its stream, a new stream, room for a waiting backlog, the connection
// closing) or its handshake has just finished; a connection whose far end vanished
// costs nothing until the engine's idle time-out closes it. Bytes a link writes go out
// on the next pass: a pass in which some link moved bytes, and every write job
// (serviceEvents), activate the event again, so the passes go on until one finds
// nothing to do.
//
// A connection refused by admission is closed towards its far end with an application
// error and kept until the engine has finished closing it, so the far end learns at
// once and its retransmissions reach the closing connection instead of making new ones.
//
// Ownership: reference-counted. The router holds one reference while the listener
// is open; every QUIC link holds one until its connection is freed (IQuicLinkDriver),
// so the listener object, its socket and its engine outlive every connection on them.
// The live list holds one reference per started link and one to its connection;
// close() drops them and the refused connections.
//
// Threads: open and close run on the router's start/stop thread; the event callback,
// serviceEvents and the links' pumps run on the listener's i/o thread; removeLink may
// run on any thread. The live list and the refused connections are guarded by mutex_;
// the event pointer by eventMutex_. The host must outlive the open listener (close()
// before the host goes).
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
  // Closes a connection admission refused with an application error; it is kept until
  // the engine has finished closing it.
  void refuse(Crypto::SslPtr connection);
  // Frees the refused connections the engine has finished closing.
  void reapRefused();
  // Takes the link off the live list; its connection reference, null when it was not there.
  Crypto::SslPtr takeLink(IConnection* link);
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

  struct LiveLink {
    RefPtr<IConnection> link;
    Crypto::SslPtr connection;  // one reference of its own: polled without the link's lock
  };

  mutable std::mutex mutex_;
  std::vector<LiveLink> liveLinks_;          // guarded by mutex_
  std::vector<Crypto::SslPtr> refused_;      // guarded by mutex_; closing towards their far ends
};
