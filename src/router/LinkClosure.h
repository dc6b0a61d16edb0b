#pragma once

#include <cstdint>

#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"

// The end of links: a client link that closed leaves every stream it registered and is
// stopped and dropped; at stop the routing state and the connection map are emptied.
//
// Threads: "ztMainQ" only (the bodies of "onConnectionClosed", "cleanupStreams" and
// "cleanupConnections"; the task bodies count their task kind before calling in).
// Everything passed in is borrowed and must outlive this object.
class LinkClosure {
 public:
  LinkClosure(ConnectionMap& connections, RoutingMap& routing, StreamRegistration& registration, IRoutingHost& host)
      : connections_(connections), routing_(routing), registration_(registration), host_(host) {}
  LinkClosure(const LinkClosure&) = delete;
  LinkClosure& operator=(const LinkClosure&) = delete;

  // Removes the link's stream tokens one by one (smallest first) without deciding its
  // fan-out mode again, so the cost is linear in its streams; stops it, releases
  // the map's reference and erases it. A lost inbound peer link ends here too. An id
  // that is not in the map changes nothing
  // but the change marks. Returns whether the link was found.
  bool connectionClosed(uint64_t connectionId);
  // Empties the routing map, releasing every link reference it holds, and stops every
  // reflector. Tokens stay allocated.
  void cleanupStreams();
  // Stops every link and releases the map's references.
  void cleanupConnections();

 private:
  ConnectionMap& connections_;
  RoutingMap& routing_;
  StreamRegistration& registration_;
  IRoutingHost& host_;
};
