#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/IConnectionHost.h"

class BufferPool;
class IConnection;

// What the routing pieces (registration, fan-out, closure, admission) need from the
// router around them. The router implements it; tests use a small fake. Its members
// that share a name with IConnectionHost mean the same thing.
//
// Threads: called from router tasks on "ztMainQ" (and, for admission of QUIC links,
// from the QUIC listener's i/o thread).
class IRoutingHost {
 public:
  virtual ~IRoutingHost() = default;

  // Answers and notices are built in buffers of this pool.
  virtual BufferPool& primaryBufferPool() = 0;
  virtual RouterTrafficCounters& trafficCounters() = 0;
  // Re-decide how stream data reaches a client (over its link or the UDP streaming path).
  virtual void updateStreamFanOut(IConnection* link) = 0;
  // The number of this router's own domain (0 when it has none).
  virtual uint64_t getOwnDomainId() const = 0;
  // The "*" server context: its certificate signs registration answers on links that
  // have no context of their own. Null when there is none.
  virtual SSL_CTX* defaultServerContext() const = 0;
  // Sets the link graph's and the route map's change marks.
  virtual void markRoutingChanged() = 0;
  // Sets the route map's change mark alone (stream data moved its counters).
  virtual void markRouteMapChanged() { markRoutingChanged(); }
};
