#include "router/LinkClosure.h"

#include <set>

bool LinkClosure::connectionClosed(uint64_t connectionId) {
  host_.markRoutingChanged();
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) return false;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);

  // Linear in the link's streams: its set is read once (nothing below adds to it), smallest
  // token first, and the leaving link's fan-out mode is not decided again per stream.
  const std::set<uint16_t> tokens = link->getStreamTokens();
  for (uint16_t token : tokens) {
    link->removeStreamToken(token);
    registration_.removeConnectionStreamToken(link.get(), token, false);
  }

  RefPtr<IConnection> mapReference = connections_.take(connectionId);
  link->stop();
  return true;
}

void LinkClosure::cleanupStreams() { routing_.clearRoutes(); }

void LinkClosure::cleanupConnections() {
  host_.markRoutingChanged();
  ConnectionMap::Links links = connections_.takeAll();
  for (auto& [id, link] : links) link->stop();
  links.clear();
}
