#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "router/RoutingMap.h"

struct event_base;

// A stream's multicast reflector: one datagram endpoint named "REFL:<stream key>",
// joined to the stream's receive group, that sends the stream's packets (without the
// 12 bytes of header and token) to its transmit group and to any additional targets,
// and hands every datagram of the receive group to the receiver with the stream's
// token as context.
//
// Threads: made, started, restarted and stopped on "ztMainQ" (or by start before any
// task runs); send() from any thread. The receiver is borrowed and must outlive the
// reflector.
class MulticastReflector final : public IReflectorSocket {
 public:
  // The router's settings every reflector shares.
  struct Settings {
    std::string multicastInterfaceName;  // used when the request names no interface
    int32_t txPriority = 3;
    int32_t ttl = 1;
  };

  // Sends from byte 12 on: the group receives the bare packet.
  static constexpr size_t kTxSkipBytes = 12;

  // Makes the reflector and starts its endpoint. A start failure is the endpoint's to
  // log; the reflector is still answered (its stream keeps it, and a restart may
  // succeed). Null, with an error line, when the transmit address is not an address
  // literal: a host name would make the start wait on name resolution, which the
  // router's main queue must never do.
  static std::unique_ptr<MulticastReflector> create(const ReflectorRequest& request, const Settings& settings,
                                                    IPacketReceiver& receiver, event_base* base);

  ~MulticastReflector() override;
  MulticastReflector(const MulticastReflector&) = delete;
  MulticastReflector& operator=(const MulticastReflector&) = delete;

  // ---- IReflectorSocket ----
  void send(ReferencedBuffer* message) override { socket_->send(message); }
  void stop() override;
  bool restart() override;

  IDatagramSocketConnection& endpoint() { return *socket_; }
  const IDatagramSocketConnection& endpoint() const { return *socket_; }
  bool isRunning() const { return socket_->getRxSocket() >= 0 || socket_->getTxSocket() >= 0; }

 private:
  explicit MulticastReflector(std::unique_ptr<UdpSocketConnection> socket) : socket_(std::move(socket)) {}

  std::unique_ptr<UdpSocketConnection> socket_;
};
