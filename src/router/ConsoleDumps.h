#pragma once

#include <cstdint>
#include <locale>
#include <ostream>

#include "config/ConfigurationObjects.h"
#include "config/PeeringConfiguration.h"
#include "net/IConnectionHost.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "shared/TaskExecutor.h"

// The texts the operator's console commands print about the router: statistics,
// connections, routing tables and the configuration summary. Plain text for people;
// nothing parses it.
//
// Threads: the writers read routing state, so they run where that state changes, on
// "ztMainQ" (or while the router does not run). Each writes to the stream it is given;
// the router composes a whole dump in a string stream of its own and hands it to
// standard output in one piece, so a dump neither interleaves with other output nor
// changes the locale of a stream another thread writes.
namespace ConsoleDumps {

// The user's default locale (the one named by the empty name), so numbers are grouped
// as the operator expects; the classic "C" locale when that locale is not installed on
// this machine (the library throws for it).
std::locale userLocale();

// What the statistics read; every member is borrowed for the call.
struct StatsSources {
  const TaskExecutor::Statistics& mainQueue;
  const RouterTrafficCounters& counters;
  const ConnectionMap& connections;
  const RoutingMap& routing;
  const PeerTrackerMap& peers;
};

// The statistics dump. `uptimeSecs` is whole seconds; rates divide by it (an uptime of 0
// prints what the division gives).
void writeStats(std::ostream& out, const StatsSources& sources, double uptimeSecs);

// Every link of the map with its four token lists.
void writeConnections(std::ostream& out, const ConnectionMap& connections);

// Used tokens (ascending), stream keys (by key), reflectors, links with their token
// lists, and the routing-map entries (by token).
void writeRouting(std::ostream& out, const RoutingMap& routing, const ConnectionMap& connections);

// The configuration summary; `peering` null means no peering configuration (0 peers).
void writeConfiguration(std::ostream& out, const ConfigurationObjects::ZentrailServer& configuration,
                        const ConfigurationObjects::PeeringConfiguration* peering);

}  // namespace ConsoleDumps
