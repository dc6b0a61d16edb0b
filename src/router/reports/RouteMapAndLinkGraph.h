#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjects.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"

// The route map (every stream of the routing map with its users and traffic) as JSON,
// and the link graph (this router, its peers and optionally its clients) as Graphviz
// text. Both read routing state, so they run on "ztMainQ"; both are pure over what they
// are given.
namespace RouterReports {

inline constexpr const char* kVersionText = "1.264.9125";

// {"id", "name", "routeMap": [...] (absent when the map is empty), "ts", "version"};
// entries in ascending token order.
nlohmann::json buildRouteMap(const std::string& id, const std::string& name, uint64_t tsSecs,
                             const RoutingMap& routing);

// The Graphviz text of the "linkGraph" settings, one line per node and edge. Ids and
// addresses are written as quoted DOT strings with their quotes and backslashes
// escaped, so a far end's id cannot break the text. Peers in ascending id order.
std::string buildLinkGraph(const std::string& ownId, bool isMeshLeaf,
                           const ConfigurationObjects::ZentrailServerLinkGraph& settings,
                           const ConnectionMap& connections, const PeerTrackerMap& peers);

// `text` as a DOT quoted string: '"', '\' escaped, line ends written as "\n".
std::string dotQuoted(const std::string& text);

// Compact JSON that never throws: text that is not valid UTF-8 (a far end's id) is
// written with replacement characters.
std::string dumpCompact(const nlohmann::json& document);
std::string dumpIndented(const nlohmann::json& document, int indent);

}  // namespace RouterReports
