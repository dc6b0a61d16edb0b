/*
 * Builds a reflector around one UDP socket set up from a stream's reflector request and the
 * router's settings, then starts it. create refuses a transmit address that is not an IP address.
 * When the request names no interface, the settings' multicast interface is used.
 * directionRestriction may turn off one direction. stop, restart and the destructor all act on
 * that same socket.
 */
#include "router/MulticastReflector.h"

#include <sys/socket.h>

#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";
// With receive-only, transmitting is disabled and the extra transmit addresses are skipped as
// well.
constexpr int32_t kReceiveOnly = 1;
// With transmit-only, receiving is disabled.
constexpr int32_t kTransmitOnly = 2;
}  // namespace

std::unique_ptr<MulticastReflector> MulticastReflector::create(const ReflectorRequest& request,
                                                               const Settings& settings, IPacketReceiver& receiver,
                                                               event_base* base) {
  if (Utils::addressFamilyOf(request.txAddress.c_str()) < 0) {
    ZT_LOG_E(kTag, "cannot create a reflector for %s - transmit address '%s' is not an ip address",
             Utils::clipForLog(request.streamKey).c_str(), Utils::clipForLog(request.txAddress).c_str());
    return nullptr;
  }
  const std::string name = "REFL:" + request.streamKey;
  auto socket = std::make_unique<UdpSocketConnection>(name.c_str(), true, &receiver, request.token);
  socket->setEventBase(base);
  socket->setTxSkipBytes(kTxSkipBytes);
  socket->setInterfaceName(request.interfaceName.empty() ? settings.multicastInterfaceName : request.interfaceName);
  socket->setRxAddress(request.rxAddress);
  socket->setRxPort(request.rxPort);
  socket->setTxAddress(request.txAddress);
  socket->setTxPort(request.txPort);
  socket->setTxPriority(settings.txPriority);
  socket->setTtl(settings.ttl);
  if (request.directionRestriction == kReceiveOnly) socket->setTxEnabled(false);
  if (request.directionRestriction == kTransmitOnly) socket->setRxEnabled(false);
  // Extra transmit addresses are added for every restriction except receive-only, including an
  // unrestricted request.
  if (request.directionRestriction != kReceiveOnly) {
    for (const auto& [address, port] : request.additionalTx) socket->addAdditionalTxAddress(address, port);
  }
  // The reflector takes ownership of the socket before starting it, so the destructor stops it.
  std::unique_ptr<MulticastReflector> reflector(new MulticastReflector(std::move(socket)));
  reflector->socket_->start();
  return reflector;
}

MulticastReflector::~MulticastReflector() { socket_->stop(); }

void MulticastReflector::stop() { socket_->stop(); }

bool MulticastReflector::restart() {
  socket_->stop();
  // Returns whether the socket started again after being stopped.
  return socket_->start();
}
