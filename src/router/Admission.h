#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/QuicListener.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/ReferenceCountedObject.h"

// What admission reads of the router and how it builds a link. The router implements it
// over its process monitor, "ztMainQ" and its i/o pools; tests use a fake.
class IAdmissionHost {
 public:
  struct CpuLoad {
    double smoothed = 0;
    double instant = 0;
  };
  struct QueueDepths {
    uint64_t low = 0;
    uint64_t normal = 0;
  };

  virtual ~IAdmissionHost() = default;
  virtual CpuLoad cpuLoad() const = 0;
  // The queue depths of "ztMainQ", read under its mutex.
  virtual QueueDepths mainQueueDepths() const = 0;
  // A new, not yet started inbound link with the "*" server context and the least-used
  // i/o pool; the link owns `socket` from then on. Null when it cannot be built (the
  // socket then stays the caller's).
  virtual RefPtr<IConnection> makeInboundLink(uint64_t connectionId, int socket) = 0;
  // A new, not yet started inbound link over an accepted QUIC connection, with the QUIC
  // server context on the QUIC listener's i/o pool. Null when it cannot be built (the
  // connection is then freed).
  virtual RefPtr<IConnection> makeInboundQuicLink(uint64_t connectionId, Crypto::SslPtr connection,
                                                 QuicListener& listener) = 0;
};

// Admission of inbound connections: the admission test (CPU load, queue depths,
// connection count), the body of "processIncomingConnection" for TCP, and the
// admission of QUIC connections, which passes the same test.
//
// Threads: canAcceptConnection may run on any thread (it reads only atomics and the
// queue depths); processIncomingConnection and enterQuicConnection run on "ztMainQ";
// admitQuicConnection runs on the QUIC listener's i/o thread. The configuration, the
// connection map, the id counter and the hosts are borrowed and must outlive this
// object.
class Admission {
 public:
  Admission(const ConfigurationObjects::ZentrailServer& configuration, ConnectionMap& connections,
            std::atomic<uint64_t>& nextConnectionId, IAdmissionHost& admissionHost, IRoutingHost& host)
      : configuration_(configuration),
        connections_(connections),
        nextConnectionId_(nextConnectionId),
        admissionHost_(admissionHost),
        host_(host) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  bool canAcceptConnection() const;

  // Admits, builds, starts and enters a link for an accepted socket (closed here when it
  // is refused); `challenge` (may be null) makes the link authenticate its far end.
  // Returns the started link (a borrow: the map holds it), or null when refused.
  IConnection* processIncomingConnection(int socket, const uint8_t* challenge = nullptr,
                                         size_t challengeLength = 0);

  // Admits an accepted QUIC connection and builds and starts its link (the listener
  // then pumps it and posts its entry). The link counts against the limits from here.
  // Null when refused: the refusal is counted and the connection released (the
  // listener closes it towards its far end).
  RefPtr<IConnection> admitQuicConnection(Crypto::SslPtr connection, QuicListener& listener);
  // The entry of a link admitQuicConnection returned in the connection map (task
  // "processIncomingQuicConnection"); called once per such link.
  void enterQuicConnection(RefPtr<IConnection> link);
  // A link admitQuicConnection returned whose entry could not be posted: stopped and
  // counted.
  void abandonQuicConnection(IConnection& link);

 private:
  void deny(int socket);

  const ConfigurationObjects::ZentrailServer& configuration_;
  ConnectionMap& connections_;
  std::atomic<uint64_t>& nextConnectionId_;
  IAdmissionHost& admissionHost_;
  IRoutingHost& host_;
  // QUIC links admitted and not yet entered in the map (nor abandoned). Their entry
  // tasks run before the router's stop empties the map: the listener is closed first.
  std::atomic<size_t> quicEntriesPending_{0};
};
