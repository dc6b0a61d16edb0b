#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/PooledPacket.h"

class ReferencedBuffer;
struct event_base;

// A UDP endpoint as its owners hold it (multicast reflectors, discovery, mDNS): one
// receive socket whose datagrams go to an IPacketReceiver and one send socket that
// transmits queued packets to a target and to any additional addresses.
// UdpSocketConnection is the implementation.
//
// Threads: the owner configures, starts and stops the endpoint from one thread of its
// own (never from inside a receiver call). send(), sendIfPopulated(),
// isTxQueueEmpty(), the enable flags, the user values and the address queries may be
// called from any thread. The endpoint's socket work runs on the i/o thread of the
// event base.
class IDatagramSocketConnection {
 public:
  // An additional target: address text and port.
  using AddressAndPort = std::pair<std::string, int32_t>;

  virtual ~IDatagramSocketConnection() = default;

  // ---- Configuration (applied by the next start) --------------------------------
  // The network interface (by name or alias) whose first address of the receive
  // family is bound to and used for multicast. Required: start fails without one.
  virtual void setInterfaceName(const std::string& name) = 0;
  // Where to receive: a multicast group, "255.255.255.255", or a unicast address
  // (then the socket is bound to the interface's address). Its family is the
  // endpoint's family. A port of 0 (or -1, unset) lets the system choose.
  virtual void setRxAddress(const std::string& address) = 0;
  virtual void setRxPort(int32_t port) = 0;
  // The target of sends; none when the address is empty or the port is not above 0.
  virtual void setTxAddress(const std::string& address) = 0;
  virtual void setTxPort(int32_t port) = 0;
  // 0, 1, or anything else for the voice class; see Utils::setSocketTransmitPriority.
  virtual void setTxPriority(int32_t priority) = 0;
  // Above 0: the unicast or multicast TTL (hop limit) of the send socket.
  virtual void setTtl(int32_t ttl) = 0;
  // Stored and not used.
  virtual void setIntOption(int32_t value) = 0;
  // Shared-buffer mode: leading bytes of each buffer that are not sent. Takes effect
  // for the next packet sent.
  virtual void setTxSkipBytes(size_t count) = 0;
  // The event loop that drives the sockets. Must be set before start and must outlive
  // the running endpoint (stop it before freeing the base). The event base must have
  // been made after Platform::initialize (libevent's thread support).
  virtual void setEventBase(event_base* base) = 0;
  // Appends a target; it is resolved (and refused when invalid) by the next start.
  virtual void addAdditionalTxAddress(const std::string& address, int32_t port) = 0;
  // On: datagrams leave from the receive port, because the send socket is the receive
  // socket itself (never connected, so it keeps receiving from everyone). Protocols
  // whose receivers check the source port need this (mDNS answers come from 5353).
  // Such an endpoint cannot tell its own multicast transmissions from those of
  // another program on the same address and port, so it delivers both. Off by default.
  virtual void setSendFromRxPort(bool on) = 0;

  // ---- Owner's values, not used by the endpoint -----------------------------------
  virtual void setUserInt(int64_t value) = 0;
  virtual int64_t getUserInt() const = 0;
  virtual void setUserText(const std::string& text) = 0;
  virtual std::string getUserText() const = 0;

  // ---- Life --------------------------------------------------------------------------
  // Opens the sockets and starts receiving. True when running (also when it already
  // was); false on failure, logged, with nothing left open. A target given as a host
  // name is resolved here, which may block for up to 2.5 seconds: give literals when
  // starting on a thread that must not block.
  virtual bool start() = 0;
  // Stops receiving and sending and closes the sockets; true. Packets still queued
  // stay queued for the next start (or until the endpoint is destroyed). Waits for a
  // socket callback that is running on the i/o thread to finish, so the caller must
  // not hold a lock that the receiver's calls take.
  virtual bool stop() = 0;

  // ---- Sending ---------------------------------------------------------------------
  // Shared-buffer mode: queues the buffer's bytes (after the skip bytes) and takes a
  // reference of its own; the caller keeps its reference. Refused (not taken) when
  // the endpoint is not running, sending is disabled, or the endpoint is in packet
  // mode.
  virtual void send(ReferencedBuffer* buffer) = 0;
  // Packet mode: queues the packet and takes it over; it goes back to its pool once
  // sent or dropped. A packet that is refused (as above) goes back at once.
  virtual void send(PooledPacketPtr packet) = 0;
  // send(packet) when the packet holds at least one byte; otherwise the packet goes
  // back to its pool.
  virtual void sendIfPopulated(PooledPacketPtr packet) = 0;
  // True when the endpoint is not running or nothing is queued.
  virtual bool isTxQueueEmpty() const = 0;
  // Always -1.
  virtual int getErrorCode() const = 0;
  virtual void setTxEnabled(bool enabled) = 0;
  // Disabled: received datagrams are dropped, and a start joins no group.
  virtual void setRxEnabled(bool enabled) = 0;

  // ---- Queries ---------------------------------------------------------------------
  // "<rx address>:<rx port>/<tx address>:<tx port>" as configured ("239.1.1.1:5000/:-1").
  virtual std::string describe() const = 0;
  // The sockets while running, -1 otherwise. For the owner's thread.
  virtual int getRxSocket() const = 0;
  virtual int getTxSocket() const = 0;
  virtual std::vector<AddressAndPort> getAdditionalTxAddresses() const = 0;
  // True when `address` is, as text, the target or one of the additional targets
  // (exact comparison: "10.0.0.01" is not "10.0.0.1"); false for null or "".
  virtual bool isKnownAddress(const char* address) const = 0;
};
