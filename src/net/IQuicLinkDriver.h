#pragma once

#include "shared/ReferenceCountedObject.h"

class IConnection;

// What a QUIC link needs from the object that drives its QUIC engine: the router's
// QUIC listener for accepted links (one engine and one UDP socket for all of them);
// an outbound link will drive its own.
//
// Ownership: a link holds one reference to its driver until the link's QUIC
// connection is freed, so the engine and the socket under a connection outlive it
// whatever order the router and the links go in.
//
// Threads: serviceEvents runs on the driver's i/o thread (the link's write job);
// removeLink may run on any thread (the link's stop).
class IQuicLinkDriver : public virtual ReferenceCountedObject {
 public:
  ~IQuicLinkDriver() override = default;
  // Lets the engine send what the link just wrote and re-arms the driver's timer.
  virtual void serviceEvents() = 0;
  // The link no longer wants its pump run; a link that is not on the driver's list is
  // ignored.
  virtual void removeLink(IConnection* link) = 0;
};
