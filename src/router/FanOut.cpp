#include "router/FanOut.h"

#include <algorithm>
#include <atomic>

#include "net/WireMessage.h"

bool FanOut::hearsPeer(const RoutingMapEntry& entry, uint64_t connectionId) const {
  // The peer subscribed the stream here: it has a route (a short list, no allocation).
  for (const PeerRoute& route : entry.peerRoutes) {
    if (route.link->getId() == connectionId) return true;
  }
  // This router subscribed the stream there: the link records the key.
  const IConnection* link = connections_ != nullptr ? connections_->find(connectionId) : nullptr;
  return link != nullptr && link->hasSubscribedPeerKey(entry.streamKey);
}

size_t FanOut::forwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                                    bool fromPeer, bool fromMeshLeaf, uint64_t domainId) {
  if (!message) return 0;
  RouterTrafficCounters& counters = host_.trafficCounters();
  const uint64_t length = message->length();
  counters.streamRxPackets.fetch_add(1, std::memory_order_relaxed);
  counters.streamRxBytes.fetch_add(length, std::memory_order_relaxed);

  // Once, for every destination: links see the flag and leave the header alone.
  if (!ProtocolUtils::ensureNetworkOrder(message.get())) return 0;
  const std::optional<uint16_t> token = ProtocolUtils::streamTokenOf(*message);
  if (!token) return 0;
  RoutingMapEntry* entry = routing_.findEntry(*token);
  if (entry == nullptr) {
    counters.streamRxDropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Tokens are sequential and easily guessed: a client is heard only on the streams it
  // registered (a refused registration leaves it out). Peer links follow the mesh's
  // rules, and a reflector's datagrams always enter. One hash lookup, no log line: this
  // runs for every packet.
  if (sourceKind == IConnectionHost::kSourceLink &&
      (fromPeer ? !hearsPeer(*entry, connectionId) : !entry->clients.contains(connectionId))) {
    counters.streamRxDropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  entry->rxBlobs += 1;
  entry->rxBytes += length;
  host_.markRouteMapChanged();

  size_t copies = 0;

  // Local clients.
  const bool udpReady = udp_ != nullptr && udp_->isAccepting();
  bool udpPrepared = false;
  for (const RefPtr<IConnection>& client : entry->clients) {
    if (sourceKind == IConnectionHost::kSourceLink && client->getId() == connectionId && !client->wantsEcho()) {
      continue;
    }
    const bool live = udpReady && udp_->isLive(*client);
    client->setStreamFanOutMode(live);
    if (live) {
      if (!udpPrepared) {
        udp_->prepare(*message);
        udpPrepared = true;
      }
      if (!udp_->send(*client)) continue;
    } else if (!client->enqueue(message.get())) {
      continue;  // past the link's output bound: not sent, not counted
    }
    ++copies;
  }

  // Peer routes: each peer router once, in route order.
  const size_t routeCount = entry->peerRoutes.size();
  if (routeCount >= 2) peerIdScratch_.clear();
  for (const PeerRoute& route : entry->peerRoutes) {
    IConnection& link = *route.link;
    if (sourceKind == IConnectionHost::kSourceLink && link.getId() == connectionId) continue;
    if (!link.allowsTraffic()) continue;
    if (routeCount >= 2 && !route.peerId.empty()) {
      const bool seen = std::any_of(peerIdScratch_.begin(), peerIdScratch_.end(),
                                    [&](const std::string* id) { return *id == route.peerId; });
      if (seen) continue;
      peerIdScratch_.push_back(&route.peerId);
    }
    // A core router's packet is not relayed to the other core routers of its domain.
    if (fromPeer && domainId == link.getDomainId() && !link.isMeshLeaf() && !fromMeshLeaf) continue;
    if (link.isTokenBlocked(route.peerToken)) continue;
    if (link.sendStreamMessage(message.get(), route.peerToken)) ++copies;
  }

  // Reflector.
  if (sourceKind != IConnectionHost::kSourceReflector && entry->reflector != nullptr) {
    entry->reflector->send(message.get());
    ++copies;
  }

  if (copies > 0) {
    counters.messagesOut.fetch_add(copies, std::memory_order_relaxed);
    counters.bytesOut.fetch_add(copies * length, std::memory_order_relaxed);
    counters.streamTxPackets.fetch_add(copies, std::memory_order_relaxed);
    counters.streamTxBytes.fetch_add(copies * length, std::memory_order_relaxed);
    entry->txBlobs += copies;
    entry->txBytes += copies * length;
  }
  return copies;
}
