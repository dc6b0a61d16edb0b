#include "router/LinkClosure.h"

#include <set>

bool LinkClosure::connectionClosed(uint64_t connectionId) {
  host_.markRoutingChanged();
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) return false;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);

  // Bounded by the tokens the link holds: each pass removes one from its set.
  for (std::set<uint16_t> tokens = link->getStreamTokens(); !tokens.empty(); tokens = link->getStreamTokens()) {
    const uint16_t token = *tokens.begin();
    link->removeStreamToken(token);
    registration_.removeConnectionStreamToken(link.get(), token);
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
