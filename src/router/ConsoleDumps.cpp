/*
 * Turns router state into console text. writeStats, writeConnections, writeRouting and
 * writeConfiguration each write labelled sections to the stream they are given. Helpers in the
 * anonymous namespace supply names for enum and protocol values, token lists, reflector addresses
 * and routing entries. Where the source order could vary from dump to dump, the writers sort
 * first: peers by id, stream keys by key, and routing entries by token. Connection links are
 * printed in the connection map's own key order. Every writer takes its sources as const
 * references.
 */
#include "router/ConsoleDumps.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "router/MulticastReflector.h"

namespace ConsoleDumps {

namespace {

// The 99-dash rule printed between routing entries and at the end of the connection and routing
// dumps.
const std::string kRule(99, '-');

const char* peerStateName(PeerConnectionState state) {
  switch (state) {
    case pcsNotLinked:
      return "pcsNotLinked";
    case pcsInprogress:
      return "pcsInprogress";
    case pcsLinkedOutbound:
      return "pcsLinkedOutbound";
    case pcsLinkedInbound:
      return "pcsLinkedInbound";
  }
  // Reached only for a value that is none of the four named states.
  return "?";
}

const char* transportName(int32_t protocol) {
  static constexpr const char* kNames[] = {"tcp", "ws", "quic"};
  // Maps index 0 to "tcp", 1 to "ws" and 2 to "quic". Any other value, such as -1 or 3, prints
  // "-".
  return protocol >= 0 && protocol < 3 ? kNames[protocol] : "-";
}

// A peer is static when this router dials it (it is in the peering configuration), dynamic
// when it is known only from its inbound hello. A configured peer linked inbound is still
// static: only configured peers get an outbound link object.
bool isStaticPeer(const PeerConnectionTracker& tracker) { return tracker.outboundLink != nullptr; }

template <class Set>
void writeList(std::ostream& out, const char* heading, const Set& items) {
  out << heading << std::endl;
  // Each item goes on its own line, indented five spaces; an empty set prints only the heading.
  for (const auto& item : items) out << "     " << item << std::endl;
}

// The link's four token lists (copies taken from the link).
void writeTokenLists(std::ostream& out, const IConnection& link) {
  writeList(out, "   client tokens:", link.getStreamTokens());
  writeList(out, "   peer tokens:", link.getPeerSubscriptions());
  writeList(out, "   subscribed to peer key set:", link.getSubscribedPeerKeys());
  writeList(out, "   blocked token set:", link.getBlockedTokens());
}

// The datagram endpoint of a reflector, as the operator knows it from the logs; the
// socket itself for a reflector of another kind.
const void* reflectorAddress(const IReflectorSocket* reflector) {
  // Only a multicast reflector has an endpoint. Its address is printed through the const void*
  // overload, so the output is a pointer value, not a network address.
  if (const auto* multicast = dynamic_cast<const MulticastReflector*>(reflector)) {
    return &multicast->endpoint();
  }
  return reflector;
}

std::vector<IDatagramSocketConnection::AddressAndPort> additionalTargets(const IReflectorSocket* reflector) {
  if (const auto* multicast = dynamic_cast<const MulticastReflector*>(reflector)) {
    return multicast->endpoint().getAdditionalTxAddresses();
  }
  return {};
}

void writeRoutingEntry(std::ostream& out, uint16_t token, const RoutingMapEntry& entry) {
  out << kRule << std::endl;
  out << token;
  // The multicast label needs all four of rx address, rx port, tx address and tx port. For
  // example, a tx port of 0 prints "no-multicast" even when both addresses are set.
  if (!entry.rxAddress.empty() && entry.rxPort > 0 && !entry.txAddress.empty() && entry.txPort > 0) {
    out << " - multicast @ " << entry.rxAddress << "." << entry.rxPort << "/" << entry.txAddress << "."
        << entry.txPort;
  } else {
    out << " - no-multicast";
  }
  if (entry.reflector != nullptr) {
    out << ", reflector: " << reflectorAddress(entry.reflector);
    // Extra transmit targets are appended as address.port only for multicast reflectors; other
    // kinds give an empty list.
    for (const auto& [address, port] : additionalTargets(entry.reflector)) out << ", " << address << "." << port;
  } else {
    out << ", no reflector";
  }
  out << std::endl;
  out << "\n   ---Clients" << std::endl;
  for (const RefPtr<IConnection>& client : entry.clients) {
    // The type enum is printed as its integer value.
    out << "   id=" << client->getId() << ", type=" << static_cast<int>(client->getType()) << std::endl;
  }
  out << "\n   ---Peers" << std::endl;
  for (const PeerRoute& route : entry.peerRoutes) {
    // Ends with " traffic" when the peer's link allows traffic, otherwise "-".
    out << "   [" << route.link->getPeerId() << "] from [" << route.link->getDomainName() << "] wants ["
        << entry.streamKey << "]" << (route.link->allowsTraffic() ? " traffic" : "-") << std::endl;
  }
}

}  // namespace

std::locale userLocale() {
  try {
    // The empty name asks for the environment's locale; the library throws runtime_error when that
    // locale is not available.
    return std::locale("");
  } catch (const std::runtime_error&) {
    return std::locale::classic();
  }
}

void writeStats(std::ostream& out, const StatsSources& sources, double uptimeSecs) {
  const TaskExecutor::Statistics& q = sources.mainQueue;
  const RouterTrafficCounters& c = sources.counters;
  // Prints the raw nanoseconds and the same value in milliseconds: 2500000 prints as 2500000 (2.5
  // ms).
  auto nanos = [&out](const char* label, uint64_t value) {
    out << label << value << " (" << static_cast<double>(value) / 1000000.0 << " ms)" << std::endl;
  };

  out << "\n\t---Zentrail Stats--------------" << std::endl;
  out << "\tuptime secs..................." << uptimeSecs << std::endl;
  out << "\tlp queue depth................" << q.lowPriorityQueueDepth << std::endl;
  out << "\tlp queue max depth............" << q.lowPriorityQueueMaxDepth << std::endl;
  out << "\tnp queue depth................" << q.normalPriorityQueueDepth << std::endl;
  out << "\tnp queue max depth............" << q.normalPriorityQueueMaxDepth << std::endl;
  out << std::endl;
  out << "\tqueue wakeups................." << q.wakeUps << std::endl;
  out << "\tqueue spurious wakeups........" << q.spuriousWakeups << std::endl;
  out << "\tqueue ops....................." << q.count << std::endl;
  nanos("\tqueue min exec nanos..........", q.minExecNanos);
  nanos("\tqueue max exec nanos..........", q.maxExecNanos);
  nanos("\tqueue avg exec nanos..........", q.avgExecNanos);
  out << std::endl;
  out << "\tlp queue denials.............." << q.lowPriorityQueueFailures << std::endl;
  out << "\tnp queue denials.............." << q.normalPriorityQueueFailures << std::endl;
  out << std::endl;

  out << "\tlifetime connections.........." << c.connectionsTotal.load() << std::endl;
  // Counts the map's links directly rather than reading the atomic size mirror; this runs on
  // "ztMainQ", where the map changes.
  out << "\tactive connections............" << sources.connections.links().size() << std::endl;
  out << "\tdenied connections............" << c.connectionsDenied.load() << std::endl;
  out << std::endl;

  out << "\tthroughput" << std::endl;
  // Both throughput lines are per-second averages over the whole uptime: 600 stream packets in 60
  // s print 10.
  out << "\t\tblob packets overall........"
      << static_cast<double>(c.streamRxPackets.load() + c.streamTxPackets.load()) / uptimeSecs << std::endl;
  // This rate uses the message byte counters bytesIn and bytesOut, not the stream byte counters
  // printed further down.
  out << "\t\tblob bytes overall.........." << static_cast<double>(c.bytesIn.load() + c.bytesOut.load()) / uptimeSecs
      << std::endl;
  out << std::endl;
  out << "\trx" << std::endl;
  out << "\t\tpackets....................." << c.messagesIn.load() << std::endl;
  out << "\t\tbytes......................." << c.bytesIn.load() << std::endl;
  out << "\ttx" << std::endl;
  out << "\t\tpackets....................." << c.messagesOut.load() << std::endl;
  out << "\t\tbytes......................." << c.bytesOut.load() << std::endl;

  out << "\n\t---Streams---------------------------------------" << std::endl;
  out << "\tstream tokens.........." << sources.routing.streamTokens().size() << std::endl;
  out << "\tused tokens............" << sources.routing.allocatedTokenCount() << std::endl;
  out << "\tstreamLinks............" << sources.routing.entryCount() << std::endl;
  out << "\t\t---blobs" << std::endl;
  out << "\t\trx" << std::endl;
  out << "\t\t\tblobs.................." << c.streamRxPackets.load() << std::endl;
  out << "\t\t\tbytes.................." << c.streamRxBytes.load() << std::endl;
  out << "\t\ttx" << std::endl;
  out << "\t\t\tblobs.................." << c.streamTxPackets.load() << std::endl;
  out << "\t\t\tbytes.................." << c.streamTxBytes.load() << std::endl;

  out << "\n\t---Peers---------------------------------------" << std::endl;
  out << "\tmapSize.........." << sources.peers.size() << std::endl;
  out << "\t\t---peers" << std::endl;
  // By id, as the reports list them (the hash map's own order changes as it grows).
  std::vector<const PeerConnectionTracker*> trackers;
  trackers.reserve(sources.peers.size());
  for (const auto& [key, tracker] : sources.peers) {
    // Null tracker entries are left out of the list, though mapSize above still counts them.
    if (tracker) trackers.push_back(tracker.get());
  }
  std::sort(trackers.begin(), trackers.end(),
            [](const PeerConnectionTracker* a, const PeerConnectionTracker* b) { return a->id < b->id; });
  for (const PeerConnectionTracker* tracker : trackers) {
    // One reference held while the line is written.
    const RefPtr<IConnection> link = tracker->liveLink;
    // Without a live link, the transport prints "-" and the traffic field prints "?". With a live
    // link, the traffic field prints "traffic" or "-".
    out << "\t\t" << tracker->id << ", " << tracker->name << ", " << tracker->domainName << ", "
        << peerStateName(tracker->state) << (isStaticPeer(*tracker) ? ", static" : ", dynamic") << ", "
        << (link ? transportName(link->getProtocol()) : "-") << ", "
        << (link ? (link->allowsTraffic() ? "traffic" : "-") : "?") << std::endl;
  }
}

void writeConnections(std::ostream& out, const ConnectionMap& connections) {
  out << "\n---Connections-----------------" << std::endl;
  for (const auto& [id, link] : connections.links()) {
    out << "\n   id=" << id << ", peerId=" << link->getPeerId() << ", mn=" << link->getDomainName()
        << ", mid=" << link->getDomainId() << ", type=" << static_cast<int>(link->getType()) << ", "
        << (link->allowsTraffic() ? "traffic" : "-") << std::endl;
    writeTokenLists(out, *link);
  }
  out << kRule << std::endl;
  out << "\n\n" << std::flush;
}

void writeRouting(std::ostream& out, const RoutingMap& routing, const ConnectionMap& connections) {
  // Flushed before writing; the caller's string stream is printed only once it is complete.
  out << "\n\n" << std::flush;

  // Copies the key/token pairs and sorts them by key, then token. The set removes duplicate tokens
  // and orders them, so two keys sharing token 7 print 7 once under Used Tokens.
  std::vector<std::pair<std::string, uint16_t>> keys(routing.streamTokens().begin(), routing.streamTokens().end());
  std::sort(keys.begin(), keys.end());
  std::set<uint16_t> used;
  for (const auto& [key, token] : keys) used.insert(token);

  out << "\n---Used Tokens--------------" << std::endl;
  for (uint16_t token : used) out << token << std::endl;

  out << "\n---Stream Tokens--------------" << std::endl;
  for (const auto& [key, token] : keys) out << key << "=" << token << std::endl;

  out << "\n---Reflectors-----------------" << std::endl;
  for (const auto& [key, reflector] : routing.reflectors()) {
    // Reflectors are listed in the reflector table's own order, with their use count.
    out << key << ": useCount=" << reflector.useCount << ", " << reflectorAddress(reflector.socket.get())
        << std::endl;
  }

  out << "\n---Connections-----------------" << std::endl;
  for (const auto& [id, link] : connections.links()) {
    out << "id=" << id << ", type=" << static_cast<int>(link->getType()) << std::endl;
    writeTokenLists(out, *link);
  }

  out << "\n---Routing Map--------------" << std::endl;
  std::vector<uint16_t> tokens;
  tokens.reserve(routing.entryCount());
  // Tokens come from entries() just above and are sorted, so findEntry is asked only for tokens
  // the map holds.
  for (const auto& [token, entry] : routing.entries()) tokens.push_back(token);
  std::sort(tokens.begin(), tokens.end());
  for (uint16_t token : tokens) writeRoutingEntry(out, token, *routing.findEntry(token));

  out << kRule << std::endl;
  out << "\n\n" << std::flush;
}

void writeConfiguration(std::ostream& out, const ConfigurationObjects::ZentrailServer& configuration,
                        const ConfigurationObjects::PeeringConfiguration* peering) {
  out << "id........................" << configuration.id << std::endl;
  out << "listenPort................" << configuration.listenPort << std::endl;
  out << "quicListenPort.............." << configuration.quic.listenPort << std::endl;
  out << "quicEnabled................." << (configuration.quic.enabled ? "true" : "false") << std::endl;
  out << "ioPools..................." << configuration.ioPools << std::endl;
  // A null peering prints 0 peers; the function then returns after the blank line and prints no
  // peer lines.
  out << "peers....................." << (peering != nullptr ? peering->peers.size() : 0) << std::endl;
  out << std::endl;
  if (peering == nullptr) return;
  for (const ConfigurationObjects::ZentrailPeer& peer : peering->peers) {
    // One line per configured peer, as id @ address:port, in the configuration's order.
    out << peer.id << " @ " << peer.host.address << ":" << peer.host.port << std::endl;
  }
}

}  // namespace ConsoleDumps
