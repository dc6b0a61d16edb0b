#pragma once

#include <event2/event.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "net/IQuicLinkDriver.h"
#include "shared/ReferenceCountedObject.h"

class IConnection;
class QuicLinkTransport;

// The QUIC engine of one outbound link: the link dialled its own connected UDP socket
// and QUIC connection, so nothing else runs that engine. One persistent read event on
// the socket, with the engine's next deadline as its time-out, fires when a datagram
// arrives or when the engine has timer work (retransmissions, keep-alive pings, idle
// time-outs); each firing lets the connection handle its events, then pumps the link.
// A pump that says the link is finished closes it (the loss goes to the router once).
//
// Why a handshake bound: OpenSSL's QUIC client retries its first flight for as long
// as it likes when nothing answers (a port where nothing listens gives no error), so
// an unanswered dial would stay "in progress" for ever; past the bound the link is
// closed, which the router counts as a failed dial and backs off from.
//
// Ownership: the link holds the one reference to its driver and frees its QUIC
// connection (the transport) before it lets go of the driver, so the socket under the
// connection outlives it. The driver owns the socket and closes it when freed. The
// link and its transport are borrowed: removeLink (the link's stop) ends every use of
// them before the link tears its transport down.
//
// Threads: the event, serviceEvents and the destructor run on the link's i/o thread;
// removeLink may run on any thread.
class QuicDialDriver : public IQuicLinkDriver {
 public:
  // Takes `socket` (closed by the destructor even when attach is never called).
  QuicDialDriver(event_base* base, int socket);
  ~QuicDialDriver() override;
  QuicDialDriver(const QuicDialDriver&) = delete;
  QuicDialDriver& operator=(const QuicDialDriver&) = delete;

  // Starts driving `transport` for `link`: makes the event and arms it from the
  // engine's deadline. A handshake not finished within `handshakeBound` closes the
  // link. False when the event cannot be made.
  bool attach(IConnection* link, QuicLinkTransport* transport, std::chrono::milliseconds handshakeBound);

  void serviceEvents() override;
  void removeLink(IConnection* link) override;

 private:
  struct EventFree {
    void operator()(event* p) const noexcept { event_free(p); }
  };

  static void cb_OnQuicEvent(evutil_socket_t, short, void* arg);
  void onEvent();
  // Adds the event with the engine's next deadline (none when it has no timer work).
  void rearm();

  // Constant after construction.
  event_base* const base_;
  const int socket_;

  // State below is guarded by mutex_.
  std::mutex mutex_;
  IConnection* link_ = nullptr;
  QuicLinkTransport* transport_ = nullptr;
  std::unique_ptr<event, EventFree> event_;
  std::chrono::steady_clock::time_point handshakeDeadline_{};
};
