/*
 * Turns the routing map into a JSON document with one object per stream in ascending token order,
 * and turns the peer trackers and optional client links into Graphviz DOT text built line by line.
 * Every id or address placed in the DOT text goes through dotQuoted, and the two dump helpers
 * serialize any JSON without throwing on bad UTF-8.
 */
#include "router/reports/RouteMapAndLinkGraph.h"

#include <algorithm>
#include <vector>

namespace RouterReports {

std::string dumpCompact(const nlohmann::json& document) {
  // Indent -1 selects the single-line form with no newlines.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpIndented(const nlohmann::json& document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json buildRouteMap(const std::string& id, const std::string& name, uint64_t tsSecs,
                             const RoutingMap& routing) {
  nlohmann::json document = nlohmann::json::object();
  document["id"] = id;
  document["name"] = name;
  document["ts"] = tsSecs;
  document["version"] = kVersionText;
  if (routing.entryCount() == 0) return document;

  // Tokens are collected and sorted, so the output order comes from the sort and not from the
  // map's iteration order; each token is then looked up again with findEntry.
  std::vector<uint16_t> tokens;
  tokens.reserve(routing.entryCount());
  for (const auto& [token, entry] : routing.entries()) tokens.push_back(token);
  std::sort(tokens.begin(), tokens.end());

  nlohmann::json routes = nlohmann::json::array();
  for (uint16_t token : tokens) {
    const RoutingMapEntry& entry = *routing.findEntry(token);
    nlohmann::json route = nlohmann::json::object();
    route["clients"] = static_cast<uint64_t>(entry.clients.size());
    route["id"] = entry.streamKey;
    route["peers"] = static_cast<uint64_t>(entry.peerRoutes.size());
    if (entry.reflector != nullptr) route["reflector"] = true;
    // The endpoints are written only as a pair, and only when both addresses are set and both
    // ports are positive; a stream with one side missing shows neither.
    if (!entry.rxAddress.empty() && !entry.txAddress.empty() && entry.rxPort > 0 && entry.txPort > 0) {
      route["rx"] = {{"address", entry.rxAddress}, {"port", entry.rxPort}};
      route["tx"] = {{"address", entry.txAddress}, {"port", entry.txPort}};
    }
    route["rxTraffic"] = {{"blobs", entry.rxBlobs}, {"bytes", entry.rxBytes}};
    route["token"] = static_cast<uint64_t>(token);
    route["txTraffic"] = {{"blobs", entry.txBlobs}, {"bytes", entry.txBytes}};
    routes.push_back(std::move(route));
  }
  document["routeMap"] = std::move(routes);
  return document;
}

std::string dotQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        // A carriage return is dropped, so a CRLF line end becomes a single \n: text a"b followed
        // by CR LF is written as "a\"b\n", quotes included.
        break;
      default:
        quoted += c;
        break;
    }
  }
  quoted += '"';
  return quoted;
}

std::string buildLinkGraph(const std::string& ownId, bool isMeshLeaf,
                           const ConfigurationObjects::ZentrailServerLinkGraph& settings,
                           const ConnectionMap& connections, const PeerTrackerMap& peers) {
  const std::string self = dotQuoted(ownId);
  std::string text;
  auto line = [&text](const std::string& content) { text += content + "\n"; };

  // The strict keyword makes Graphviz merge repeated edges between the same pair of nodes; without
  // the enclosure the output is only the node and edge lines.
  if (settings.includeDigraphEnclosure) {
    line("strict digraph " + self);
    line("{");
  }
  const std::string& ownStyling = isMeshLeaf ? settings.leafZtStyling : settings.coreZtStyling;
  // Styling text is appended directly after the quoted id, so it must read as a DOT attribute list
  // such as [color=blue]; empty styling writes no node line.
  if (!ownStyling.empty()) line(self + ownStyling);

  if (settings.includeClients) {
    for (const auto& [id, link] : connections.links()) {
      // Only connections of client type that are currently linked are drawn, each as an edge from
      // the client's address to this router.
      if (!link || link->getType() != ctClient || !link->isLinked()) continue;
      line(dotQuoted(link->getAddress()) + "->" + self + settings.clientStyling);
    }
  }

  std::vector<const PeerConnectionTracker*> trackers;
  trackers.reserve(peers.size());
  for (const auto& [key, tracker] : peers) {
    if (tracker) trackers.push_back(tracker.get());
  }
  std::sort(trackers.begin(), trackers.end(),
            [](const PeerConnectionTracker* a, const PeerConnectionTracker* b) { return a->id < b->id; });
  for (const PeerConnectionTracker* tracker : trackers) {
    const IConnection* live = tracker->liveLink.get();
    if (live != nullptr) {
      const std::string peer = dotQuoted(live->getPeerId());
      const std::string& styling = live->isMeshLeaf() ? settings.leafZtStyling : settings.coreZtStyling;
      if (!styling.empty()) line(peer + styling);
      // The edge starts at this router when either the tracker records an outbound link or the
      // connection itself is outbound, and otherwise at the peer; dir=none hides the arrowhead, so
      // only the placement differs.
      const bool outbound = tracker->state == pcsLinkedOutbound || live->getType() == ctPeerOutbound;
      line((outbound ? self + "->" + peer : peer + "->" + self) + "[dir=none]");
    } else {
      // A peer with no live link is shown by its tracker id with core styling and joined by a
      // dotted edge with an open arrowhead.
      const std::string peer = dotQuoted(tracker->id);
      if (!settings.coreZtStyling.empty()) line(peer + settings.coreZtStyling);
      line(self + "->" + peer + "[style=dotted arrowhead=o]");
    }
  }

  if (settings.includeDigraphEnclosure) line("}");
  return text;
}

}  // namespace RouterReports
