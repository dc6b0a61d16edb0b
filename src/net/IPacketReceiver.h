#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

// What a datagram endpoint (IDatagramSocketConnection) hands its datagrams to. The
// owners implement it: the router for its multicast reflectors, the discovery manager
// and the mDNS responder.
//
// Threads: every call comes from the i/o thread of the endpoint's event base. An
// implementation must not block there and must not stop its endpoint from inside a
// call; it posts its own work. `context` is the value the owner gave the endpoint at
// construction (the reflector's stream token, for example), passed back unchanged.
class IPacketReceiver {
 public:
  virtual ~IPacketReceiver() = default;

  // Link-style notifications. Endpoints never report a connect (datagram sockets do
  // not connect); onPacketReceiverDisconnected is called once when the endpoint's
  // receive socket failed and receiving has stopped: the socket is still open, and the
  // owner stops and restarts the endpoint on its own thread to receive again.
  virtual bool onPacketReceiverConnected(uint64_t context) = 0;
  virtual bool onPacketReceiverConnectFailed(uint64_t context) = 0;
  virtual bool onPacketReceiverDisconnected(uint64_t context) = 0;

  // One datagram, in a buffer made by allocateInboundBuffer. Its auxiliary data holds
  // the sender's address: the 128 bytes of a sockaddr_storage (AF_INET or AF_INET6).
  // The receiver takes over the reference.
  virtual void onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> buffer) = 0;

  // A buffer holding a copy of the `length` datagram bytes at `data` (valid only for
  // the call), or null to drop the datagram.
  virtual RefPtr<ReferencedBuffer> allocateInboundBuffer(uint64_t context, const uint8_t* data,
                                                         size_t length) = 0;
};
