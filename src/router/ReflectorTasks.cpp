// The router's side of its multicast reflectors: making their sockets, injecting their
// datagrams into the streams, restarting a reflector whose receive socket failed, and
// the static reflectors of the configuration.

#include <cctype>
#include <cstring>

#include "net/WireMessage.h"
#include "router/MulticastReflector.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "Zentrail";
// The op-9 header and stream token put in front of a reflected datagram.
constexpr size_t kMessagePrefix = ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamTokenSize;
}  // namespace

std::unique_ptr<IReflectorSocket> Zentrail::makeReflector(const ReflectorRequest& request) {
  MulticastReflector::Settings settings;
  settings.multicastInterfaceName = configuration_.multicastInterfaceName;
  settings.txPriority = configuration_.multicastTxOptions.priority;
  settings.ttl = configuration_.multicastTxOptions.ttl;
  return MulticastReflector::create(request, settings, *this, ioPools_.pick());
}

// ---- IPacketReceiver (reflector i/o threads) ------------------------------------------------

bool Zentrail::onPacketReceiverConnected(uint64_t /*context*/) {
  ZT_LOG_D(kTag, "onPacketReceiverConnected");
  return true;
}

bool Zentrail::onPacketReceiverConnectFailed(uint64_t /*context*/) {
  ZT_LOG_E(kTag, "onPacketReceiverConnectFailed");
  return true;
}

bool Zentrail::onPacketReceiverDisconnected(uint64_t context) {
  ZT_LOG_D(kTag, "onPacketReceiverDisconnected");
  // The endpoint stopped receiving; it is restarted from "ztMainQ", which owns it.
  const auto token = static_cast<uint16_t>(context);
  mainQ_.submit("onReflectorReceiveFailed", [this, token] { handleReflectorReceiveFailed(token); }, 0, 0,
                catStreams);
  return true;
}

RefPtr<ReferencedBuffer> Zentrail::allocateInboundBuffer(uint64_t /*context*/, const uint8_t* data, size_t size) {
  return datagramBufferPool_.acquire(data, size);
}

void Zentrail::onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> datagram) {
  if (!datagram) return;
  const size_t length = datagram->length();
  RefPtr<ReferencedBuffer> message = primaryBufferPool_->acquire(nullptr, length + kMessagePrefix);
  if (!message) {
    ZT_LOG_F(kTag, "cannot allocate a buffer in onPacketReceived");
    return;
  }
  uint8_t* bytes = message->data();
  if (!ProtocolUtils::writeHostHeader(bytes, ProtocolUtils::opNumber(ProtocolUtils::Op::forwardStreamMessage), 0,
                                      length + ProtocolUtils::kStreamTokenSize)) {
    return;  // larger than a message can carry (the endpoint's datagrams never are)
  }
  ProtocolUtils::writeStreamToken(message.get(), static_cast<uint16_t>(context));
  if (length > 0) std::memcpy(bytes + kMessagePrefix, datagram->data(), length);
  datagram.reset();
  onForwardStreamMessage(kSourceReflector, 0, std::move(message), false, false, 0);
}

// ---- "ztMainQ" ----------------------------------------------------------------------------

void Zentrail::handleReflectorReceiveFailed(uint16_t token) {
  countTaskKind(tkLinkAndStreamEvents);
  RoutingMapEntry* entry = routing_.findEntry(token);
  if (entry == nullptr || entry->reflector == nullptr) return;  // the stream or its reflector is gone
  // Not at once: a socket that fails again right away would keep this queue restarting.
  const int64_t delayMs = reflectorRestarts_.onFailure(token, clock_->steadyNowMs());
  ZT_LOG_W(kTag, "the reflector of %s stopped receiving - restarting it in %lld ms",
           Utils::clipForLog(entry->streamKey).c_str(), static_cast<long long>(delayMs));
}

void Zentrail::restartDueReflectors() {
  for (uint16_t token : reflectorRestarts_.takeDue(clock_->steadyNowMs())) {
    RoutingMapEntry* entry = routing_.findEntry(token);
    if (entry == nullptr || entry->reflector == nullptr) {
      reflectorRestarts_.forget(token);  // the stream or its reflector went meanwhile
      continue;
    }
    ZT_LOG_I(kTag, "restarting the reflector of %s", Utils::clipForLog(entry->streamKey).c_str());
    entry->reflector->restart();
  }
}

void Zentrail::wireStaticReflectors() {
  countTaskKind(tkLinkAndStreamEvents);
  for (ConfigurationObjects::ZentrailReflector& reflector : configuration_.staticReflectors) {
    for (char& c : reflector.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* rx = reflector.rx.address.c_str();
    const char* tx = reflector.tx.address.c_str();
    const int rxPort = reflector.rx.port;
    const int txPort = reflector.tx.port;
    if (!registration_.isGroupIdAllowed(reflector.id)) {
      ZT_LOG_E(kTag, "cannot setup static reflector %s @ %s:%i/%s:%d - locally restricted", reflector.id.c_str(), rx,
               rxPort, tx, txPort);
      continue;
    }
    if (!registration_.isMulticastAllowed(reflector.rx.address, rxPort, reflector.tx.address, txPort)) {
      ZT_LOG_E(kTag, "cannot setup static reflector %s @ %s:%i/%s:%d - multicast not allowed", reflector.id.c_str(),
               rx, rxPort, tx, txPort);
      continue;
    }
    ZT_LOG_D(kTag, "wiring-up static reflector %s @ %s:%i/%s:%d", reflector.id.c_str(), rx, rxPort, tx, txPort);
    ReflectorOptions options;
    options.interfaceName = reflector.multicastInterfaceName;
    for (const ConfigurationObjects::NetworkAddress& additional : reflector.additionalTx) {
      options.additionalTx.emplace_back(additional.address, additional.port);
    }
    options.directionRestriction = static_cast<int32_t>(reflector.directionRestriction);
    int scope = 0;
    registration_.registerStreamToken(reflector.id, 1, nullptr, scope, reflector.rx.address, rxPort,
                                      reflector.tx.address, txPort, 0, options);
  }
}
