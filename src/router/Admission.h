#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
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
};

// Admission of inbound TCP connections: the admission test (CPU load, queue depths,
// connection count) and the body of "processIncomingConnection".
//
// Threads: canAcceptConnection may run on any thread (it reads only atomics and the
// queue depths); processIncomingConnection runs on "ztMainQ". The configuration, the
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

 private:
  void deny(int socket);

  const ConfigurationObjects::ZentrailServer& configuration_;
  ConnectionMap& connections_;
  std::atomic<uint64_t>& nextConnectionId_;
  IAdmissionHost& admissionHost_;
  IRoutingHost& host_;
};
