// The route map, the link graph, the status report and the stream statistics export
// over a router state whose ids, names, addresses and stream keys are the fuzzer's
// (far ends choose them). Every document must be written without an exception; the
// link graph must stay well-formed Graphviz text (every quoted string closed on its
// line) and the CSV export must read back as exactly its header and one row per
// stream, each row's id the stream's key.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "FuzzSupport.h"
#include "config/ZentrailServer.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/reports/RouteMapAndLinkGraph.h"
#include "router/reports/StatusReport.h"
#include "router/reports/StreamStatsExport.h"
#include "support/FreePorts.h"

namespace {

// Both stream-statistics writes go to this one path, and the CSV check reads back only what the
// second write left there.
const std::string& scratchPath() { return Fuzz::scratchFile("/tmp/zt-fuzz-stats"); }

// Every line: quotes balanced, a backslash inside quotes escapes the next character.
void checkDot(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // A text whose last line lacks its '\n' aborts. An empty text has no lines and passes.
    if (end == std::string::npos) std::abort();  // every line ends with its line end
    bool quoted = false;
    for (size_t i = start; i < end; ++i) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not close the
      // string. For example, "a\"b" opens at 0, skips index 3, closes at 5 and ends balanced.
      // Outside quotes a backslash is ordinary. A backslash that ends a line inside quotes aborts.
      if (quoted && text[i] == '\\') {
        ++i;
        if (i >= end) std::abort();
      } else if (text[i] == '"') {
        quoted = !quoted;
      }
    }
    if (quoted) std::abort();
    start = end + 1;
  }
}

// RFC 4180 fields of the CSV text, row by row.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote: "a""b" reads as a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      // A quote opens quoting even in mid-field. Text after the closing quote joins the same
      // field.
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  // The text must end with the line end of its last row. An empty text yields no rows.
  if (quoted || !field.empty() || !row.empty()) std::abort();  // a last row without its line end
  return rows;
}

std::string readFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened counts as a failed run.
  if (file == nullptr) std::abort();
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);

  ConfigurationObjects::ZentrailServer configuration;
  configuration.id = input.text(64);
  configuration.name = input.text(64);
  configuration.domainName = input.text(64);
  // Every optional section is switched on so that the reports walk clients, links and their
  // details.
  configuration.linkGraph.includeClients = true;
  configuration.statusReport.includeLinks = true;
  configuration.statusReport.includePeerLinkDetails = true;
  configuration.statusReport.includeClientLinkDetails = true;

  std::vector<RefPtr<FakeLink>> links;
  ConnectionMap connections;
  RoutingMap routing;
  PeerTrackerMap peers;
  // Increases once per link, so each link's id and its connections key are the same unique value.
  uint64_t nextId = 1;
  for (int records = 0; !input.empty() && records < 64; ++records) {
    const uint8_t kind = input.byte();
    // kind chooses both the record and its details. For example, kind 0x84 (132): 132 % 3 = 0
    // gives a link, (132 >> 2) % 3 = 33 % 3 = 0 gives ctClient, and bit 7 sets meshLeaf.
    switch (kind % 3) {
      case 0: {
        static constexpr ConnectionType kTypes[] = {ctClient, ctPeerInbound, ctPeerOutbound};
        RefPtr<FakeLink> link = makeRef<FakeLink>(nextId, kTypes[(kind >> 2) % 3]);
        link->peerId = input.text(64);
        link->name = input.text(64);
        link->domainName = input.text(64);
        link->address = input.text(64);
        link->meshLeaf = (kind & 0x80) != 0;
        connections.insert(nextId++, RefPtr<IConnection>(link));
        links.push_back(std::move(link));
        break;
      }
      case 1: {
        bool isNew = false;
        const std::string key = input.text(128);
        const std::optional<uint16_t> token = routing.allocateStreamToken(key, isNew);
        // A key that already has a token is skipped, so each key gets one entry. The entry fields
        // are then not read, and the next record starts at those bytes.
        if (!token || !isNew) break;
        RoutingMapEntry& entry = routing.createEntry(*token, key, 0);
        entry.rxAddress = input.text(48);
        entry.txAddress = input.text(48);
        entry.rxPort = input.u16();
        entry.txPort = input.u16();
        entry.rxBlobs = input.byte();
        entry.rxBytes = input.u16();
        // The entry refers to every link made so far. Each non-client link also takes a
        // fuzzer-chosen u16 for its route.
        for (const RefPtr<FakeLink>& link : links) {
          if (link->isClient()) {
            entry.clients.add(RefPtr<IConnection>(link));
          } else {
            entry.peerRoutes.push_back(PeerRoute{RefPtr<IConnection>(link), input.u16(), link->peerId});
          }
        }
        break;
      }
      default: {
        auto tracker = std::make_unique<PeerConnectionTracker>();
        tracker->id = input.text(64);
        tracker->name = input.text(64);
        tracker->domainName = input.text(64);
        tracker->state = static_cast<PeerConnectionState>(input.byte() % 4);
        tracker->failedConnections = input.byte();
        const uint8_t live = input.byte();
        // The live byte is read in every case, so the input layout does not depend on the state.
        // Only states from pcsLinkedOutbound upward get a link.
        if (!links.empty() && tracker->state >= pcsLinkedOutbound) {
          tracker->liveLink = RefPtr<IConnection>(links[live % links.size()]);
        }
        // The id is copied before the move because the tracker moves into the map. A repeated id
        // replaces the earlier tracker.
        const std::string key = tracker->id;
        peers[key] = std::move(tracker);
        break;
      }
    }
  }

  RouterReports::dumpCompact(RouterReports::buildRouteMap(configuration.id, configuration.name, 1700000000, routing));
  // The link graph is checked for both mesh-leaf views, then once more without the digraph
  // enclosure.
  for (bool meshLeaf : {false, true}) {
    checkDot(RouterReports::buildLinkGraph(configuration.id, meshLeaf, configuration.linkGraph, connections, peers));
  }
  configuration.linkGraph.includeDigraphEnclosure = false;
  checkDot(RouterReports::buildLinkGraph(configuration.id, false, configuration.linkGraph, connections, peers));

  RouterTrafficCounters counters;
  const RouterReports::StatusReportSources sources{configuration, connections, routing, peers, counters, {}, {}, {}};
  RouterReports::StatusReportFacts facts;
  facts.hostName = configuration.name;
  facts.instanceId = configuration.domainName;
  RouterReports::StatusReporter reporter;
  RouterReports::dumpIndented(reporter.produce(sources, facts, 1000), 2);

  // Taken once, so the document, both file writes and the row check all see the same entries in
  // the same order.
  const std::vector<RouterReports::StreamStatsEntry> entries = RouterReports::takeStreamStatsSnapshot(routing, true);
  RouterReports::dumpCompact(
      RouterReports::buildStreamStatsDocument(entries, configuration.id, configuration.name, 1700000000000));
  if (!RouterReports::writeStreamStatsFile(scratchPath(), 1, entries, configuration.id, configuration.name, 1)) {
    std::abort();
  }
  if (!RouterReports::writeStreamStatsFile(scratchPath(), 0, entries, configuration.id, configuration.name, 1)) {
    std::abort();
  }
  const std::vector<std::vector<std::string>> rows = readCsv(readFile(scratchPath()));
  if (rows.size() != entries.size() + 1) std::abort();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Rows must follow the entries' order: each has six fields, and field 1 is the stream's key.
    if (rows[i + 1].size() != 6 || rows[i + 1][1] != entries[i].id) std::abort();
  }
  return 0;
}
