// The report documents over a fixed router state: the status report, the route map and
// the link graph against golden texts, their rounding and smoothed rates, escaping of
// far-end ids, Graphviz rendering of the graph, and the refresh throttling.

#include <gtest/gtest.h>
#include <unistd.h>

// GCC 12 sees a FakeLink made and released in one inlined function and mistakes the
// delete through its reference-count base (at an offset inside the object) for a delete
// of a non-heap pointer.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "FakeLink.h"
#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "router/reports/RouteMapAndLinkGraph.h"
#include "router/reports/StatusReport.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"

namespace {

// Stands in for a reflector socket: send drops every buffer, stop does nothing and restart reports
// success. It exists only so stream alpha has a non-null reflector to report.
class NullReflector final : public IReflectorSocket {
 public:
  void send(ReferencedBuffer*) override {}
  void stop() override {}
  bool restart() override { return true; }
};

// Golden texts are read whole from ZT_TEST_DATA_DIR. The JSON goldens are compared with the
// produced text plus a newline; the link-graph golden is compared as produced.
std::string golden(const std::string& name) { return readWholeFile(std::string(ZT_TEST_DATA_DIR) + "/" + name); }

// A core router with two clients, an inbound peer link of a peer known only from its hello,
// a configured peer that is not linked and failed its dials, and two streams (one with a
// reflector and multicast addressing).
class ReportDocumentsTest : public ::testing::Test {
 protected:
  // The router is never started here: the reports are built straight from fixture state. The
  // limits drive the load percentages. For example, 2 clients of 3 give 66.667, 1 peer of 4 gives
  // 25 and 2 streams of 8 give 25.
  void SetUp() override {
    configuration_.id = "ZT-CORE";
    configuration_.name = "core one";
    configuration_.domainName = "example.net";
    configuration_.normalTaskQueueBias = 50;
    configuration_.statusReport.enabled = true;
    configuration_.statusReport.intervalSecs = 60;
    configuration_.statusReport.includeLinks = true;
    configuration_.statusReport.includePeerLinkDetails = true;
    configuration_.statusReport.includeClientLinkDetails = true;
    configuration_.limits.maxClients = 3;
    configuration_.limits.maxPeers = 4;
    configuration_.limits.maxRegisteredStreams = 8;

    // The ids 1 to 3 are the connection-map keys. addLink also inserts each link into
    // connections_.
    clientA_ = addLink(1, ctClient, "10.0.0.1:5000");
    clientB_ = addLink(2, ctClient, "10.0.0.2:5001");
    peerB_ = addLink(3, ctPeerInbound, "192.0.2.7:7443");
    peerB_->peerId = "PEER-B";
    peerB_->name = "router b";
    peerB_->domainName = "example.org";

    // isNew is an out-parameter that no test here checks.
    bool isNew = false;
    // The optional is dereferenced without a check, so these fixtures rely on a fresh name always
    // getting a token.
    const uint16_t alpha = *routing_.allocateStreamToken("alpha", isNew);
    RoutingMapEntry& a = routing_.createEntry(alpha, "alpha", 0);
    a.clients.add(ref(clientA_));
    a.clients.add(ref(clientB_));
    a.reflector = &reflector_;
    a.rxAddress = "239.1.1.1";
    a.rxPort = 5000;
    a.txAddress = "239.1.1.2";
    a.txPort = 5002;
    // These fixed blob and byte counts are what the route-map golden shows as alpha's traffic.
    a.rxBlobs = 3;
    a.rxBytes = 300;
    a.txBlobs = 6;
    a.txBytes = 600;
    const uint16_t beta = *routing_.allocateStreamToken("beta", isNew);
    RoutingMapEntry& b = routing_.createEntry(beta, "beta", 0);
    b.clients.add(ref(clientB_));
    // Beta has one client and one route to PEER-B over its inbound link, so it exercises the
    // peer-route part of the reports.
    b.peerRoutes.push_back(PeerRoute{ref(peerB_), 77, "PEER-B"});

    // PEER-B is known only from its hello: it has a live link but no dial object.
    addTracker("PEER-B", pcsLinkedInbound, peerB_);
    // The object the router dials PEER-C with: in no map until a dial connects it.
    addTracker("PEER-C", pcsNotLinked, nullptr, outboundObject(9), 3);

    // These fixed totals feed the counter section of the status report golden.
    counters_.connectionsTotal = 5;
    counters_.connectionsDenied = 1;
    counters_.messagesIn = 100;
    counters_.bytesIn = 10000;
    counters_.messagesOut = 200;
    counters_.bytesOut = 30000;
    counters_.streamRxPackets = 50;
    counters_.streamRxBytes = 5000;
    counters_.streamTxPackets = 150;
    counters_.streamTxBytes = 15000;
    counters_.healthChecks = 4;
  }

  // links_ holds one reference, which keeps the FakeLink alive for the whole test. That is why the
  // returned raw pointer, and the one stored in connections_, stay usable until the fixture is
  // destroyed.
  FakeLink* addLink(uint64_t id, ConnectionType type, const std::string& address) {
    RefPtr<FakeLink> made = makeRef<FakeLink>(id, type);
    FakeLink* link = made.get();
    links_.push_back(std::move(made));
    link->address = address;
    connections_.insert(id, ref(link));
    return link;
  }

  // Turns a FakeLink pointer into the RefPtr<IConnection> that the maps, routes and trackers hold.
  static RefPtr<IConnection> ref(FakeLink* link) { return RefPtr<IConnection>::ref(link); }

  // The object is kept alive by links_ but never inserted into connections_. It is reachable only
  // through a tracker's outboundLink.
  FakeLink* outboundObject(uint64_t id) {
    RefPtr<FakeLink> made = makeRef<FakeLink>(id, ctPeerOutbound);
    FakeLink* link = made.get();
    links_.push_back(std::move(made));
    return link;
  }

  // `outbound` set: a peer of the peering configuration.
  void addTracker(const std::string& id, PeerConnectionState state, FakeLink* live, FakeLink* outbound = nullptr,
                  uint64_t failedConnections = 0) {
    // failedConnections shows up in the report lists. For PEER-C it is 3, which
    // LoadPercentagesCountLinksOnlyWhenLinksAreIncluded reads back.
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = id;
    tracker->state = state;
    if (live != nullptr) tracker->liveLink = ref(live);
    if (outbound != nullptr) tracker->outboundLink = ref(outbound);
    tracker->failedConnections = failedConnections;
    peers_[id] = std::move(tracker);
  }

  // The sources are rebuilt on each call from the fixture's current configuration_. That is why
  // LoadPercentages can flip includeLinks between two produce calls.
  RouterReports::StatusReportSources sources() const {
    RouterReports::StatusReportSources s{configuration_, connections_, routing_, peers_, counters_, {}, {}, {}};
    s.queue.count = 1000;
    s.queue.minExecNanos = 10;
    s.queue.maxExecNanos = 5000;
    s.queue.avgExecNanos = 200;
    s.queue.lowPriorityQueueDepth = 1;
    s.queue.lowPriorityQueueMaxDepth = 3;
    s.queue.normalPriorityQueueDepth = 2;
    s.queue.normalPriorityQueueMaxDepth = 9;
    s.queue.normalPriorityQueueFailures = 2;
    s.queue.wakeUps = 700;
    s.queue.spuriousWakeups = 7;
    // Category i gets {i, i+1, (i+1)*100, (i+1)*10}. For example, category 2 gets {2, 3, 300, 30}.
    for (size_t i = 0; i < s.categories.size(); ++i) {
      s.categories[i] = {i, i + 1, (i + 1) * 100, (i + 1) * 10};
    }
    s.pool.maxPooledBytes = 67108864;
    s.pool.maxActiveObjects = 8192;
    s.pool.allocations = 30;
    s.pool.releases = 20;
    s.pool.cacheHits = 20;
    s.pool.cacheMisses = 10;
    s.pool.pooledObjects = 5;
    s.pool.pooledBytes = 5120;
    s.pool.activeObjects = 10;
    // 20 cache hits of 30 allocations gives 66.67 percent; 10 misses gives 33.33 percent.
    s.pool.hitPercentage = 100.0f * 20 / 30;
    s.pool.missPercentage = 100.0f * 10 / 30;
    return s;
  }

  // The process has run for 1700000000500 - 1699999000000 = 1000500 ms by these facts.
  static RouterReports::StatusReportFacts facts() {
    RouterReports::StatusReportFacts f;
    f.hostName = "host-1";
    f.instanceId = "0123456789abcdef0123456789abcdef";
    f.wallNowMs = 1700000000500;
    f.processStartMs = 1699999000000;
    f.cpuLoad = 12.5;
    f.cpuLoadSmoothed = 10.25;
    return f;
  }

  CapturingLogger log_;
  ConfigurationObjects::ZentrailServer configuration_;
  ConnectionMap connections_;
  RoutingMap routing_;
  PeerTrackerMap peers_;
  RouterTrafficCounters counters_;
  NullReflector reflector_;
  std::vector<RefPtr<IConnection>> links_;
  FakeLink* clientA_ = nullptr;
  FakeLink* clientB_ = nullptr;
  FakeLink* peerB_ = nullptr;
};

// The reporter has produced nothing yet, so it is due at 0. It produces at 60000 with intervalSecs
// 60, so it is not due at 119999 and is due exactly at 120000.
TEST_F(ReportDocumentsTest, StatusReportMatchesTheGoldenDocument) {
  // A configured leaf peer linked over the link this router dialled, after one failed dial.
  FakeLink* peerA = addLink(4, ctPeerOutbound, "192.0.2.8:7443");
  peerA->peerId = "PEER-A";
  peerA->name = "leaf a";
  peerA->domainName = "example.net";
  peerA->meshLeaf = true;
  addTracker("PEER-A", pcsLinkedOutbound, peerA, peerA, 1);
  RouterReports::StatusReporter reporter;
  EXPECT_TRUE(reporter.isDue(0));
  const std::string text = RouterReports::dumpCompact(reporter.produce(sources(), facts(), 60000));
  EXPECT_EQ(text + "\n", golden("status-report.json")) << text;
  EXPECT_FALSE(reporter.isDue(119999));
  EXPECT_TRUE(reporter.isDue(120000));
}

TEST_F(ReportDocumentsTest, LoadPercentagesCountLinksOnlyWhenLinksAreIncluded) {
  RouterReports::StatusReporter reporter;
  // 2 clients of a maximum of 3 is 66.666..., which rounds upward to 66.667.
  nlohmann::json with = reporter.produce(sources(), facts(), 1000);
  EXPECT_EQ(with["loadPercentages"]["clients"].get<double>(), 66.667);
  EXPECT_EQ(with["loadPercentages"]["peers"].get<double>(), 25.0);
  // Once links are left out, client and peer load read 0. Stream load still counts 2 of 8 streams.
  configuration_.statusReport.includeLinks = false;
  nlohmann::json without = reporter.produce(sources(), facts(), 2000);
  EXPECT_FALSE(without.contains("links"));
  EXPECT_EQ(without["loadPercentages"]["clients"].get<double>(), 0.0);
  EXPECT_EQ(without["loadPercentages"]["peers"].get<double>(), 0.0);
  EXPECT_EQ(without["loadPercentages"]["streams"].get<double>(), 25.0);
  // The unlinked tracker is listed with its id, state and failed dials only.
  const nlohmann::json& list = with["links"]["peers"]["list"];
  // The list holds PEER-B at index 0 and the unlinked PEER-C at index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].size(), 3u);
  EXPECT_EQ(list[1]["failedConnections"], 3u);
  EXPECT_FALSE(list[0].contains("rtMs"));  // no "peerRt" announced
}

TEST_F(ReportDocumentsTest, RoundingIsUpwardsToThreeDigits) {
  struct Case {
    double x;
    double rounded;
  };
  for (const Case& c : {Case{66.6661, 66.667}, Case{2.0, 2.0}, Case{0.0004, 0.001}, Case{-1.0005, -1.0}}) {
    EXPECT_DOUBLE_EQ(RouterReports::roundUp(c.x, 3), c.rounded) << c.x;
  }
}

// The first sample yields 6100 × 2/61 = 200. A second sample with the same count scales the value
// by 1 - 2/61 = 59/61. A sample whose time is not later than the previous one is ignored.
TEST_F(ReportDocumentsTest, RateThatDoesNotMoveDecaysByOneMinusAlpha) {
  RouterReports::RateEma rate;
  rate.update(6100, 60000);  // first sample: dt 60 s, alpha 2/61
  EXPECT_DOUBLE_EQ(rate.value, 200.0);
  rate.update(6100, 120000);
  EXPECT_DOUBLE_EQ(rate.value, 200.0 * 59.0 / 61.0);
  rate.update(9999, 120000);  // not later: ignored
  EXPECT_DOUBLE_EQ(rate.value, 200.0 * 59.0 / 61.0);
}

TEST_F(ReportDocumentsTest, RouteMapMatchesTheGoldenDocument) {
  const std::string text = RouterReports::dumpCompact(RouterReports::buildRouteMap("ZT-CORE", "core one", 1700000000, routing_));
  EXPECT_EQ(text + "\n", golden("route-map.json")) << text;
  RoutingMap empty;
  // With no streams, the route map holds only id, name, ts and version: no routeMap key at all.
  EXPECT_EQ(RouterReports::dumpCompact(RouterReports::buildRouteMap("ZT-CORE", "n", 5, empty)),
            R"({"id":"ZT-CORE","name":"n","ts":5,"version":"1.264.9125"})");
}

TEST_F(ReportDocumentsTest, FarEndTextsCannotBreakTheJson) {
  bool isNew = false;
  // The key holds a quote, a backslash, a newline and the byte 0xff. The produced text must still
  // parse.
  const std::string key = "be\"ta\\\n\xff";
  const uint16_t token = *routing_.allocateStreamToken(key, isNew);
  routing_.createEntry(token, key, 0);
  const std::string text = RouterReports::dumpCompact(RouterReports::buildRouteMap("ZT\"CORE", "x", 1, routing_));
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["id"], "ZT\"CORE");
  // Three routes: alpha, beta and the odd key.
  EXPECT_EQ(parsed["routeMap"].size(), 3u);
}

// Always builds the graph for router ZT-CORE. leaf defaults to a non-leaf router.
std::string linkGraphOf(const ConfigurationObjects::ZentrailServerLinkGraph& settings, const ConnectionMap& connections,
                        const PeerTrackerMap& peers, bool leaf = false) {
  return RouterReports::buildLinkGraph("ZT-CORE", leaf, settings, connections, peers);
}

TEST_F(ReportDocumentsTest, LinkGraphMatchesTheGoldenTextAndDotRendersIt) {
  FakeLink* peerA = addLink(4, ctPeerOutbound, "192.0.2.8:7443");
  peerA->peerId = "PEER-A";
  peerA->meshLeaf = true;
  addTracker("PEER-A", pcsLinkedOutbound, peerA);
  // This id is built to close a quoted DOT id and start a new node if it were written unescaped.
  // The golden text fixes how it comes out.
  addTracker("EVIL\"]; x [label=\"\\", pcsNotLinked, nullptr);
  ConfigurationObjects::ZentrailServerLinkGraph settings;
  settings.includeClients = true;
  settings.clientStyling = "[color=blue]";
  const std::string text = linkGraphOf(settings, connections_, peers_);
  EXPECT_EQ(text, golden("link-graph.dot")) << text;

  // The pid in the name keeps parallel test processes from sharing files. The files are removed at
  // the end, though only after the expectations, which do not abort the test.
  const std::string dotFile = std::string(::testing::TempDir()) + "zt-links-" + std::to_string(getpid()) + ".dot";
  const std::string svgFile = dotFile + ".svg";
  std::ofstream(dotFile) << text;
  // std::system returns 0 only if dot ran and succeeded. The svg is then checked for an svg tag.
  const int status = std::system(("dot -Tsvg '" + dotFile + "' -o '" + svgFile + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << "Graphviz (Debian package graphviz) must be installed: scripts/setup-deps.sh";
  EXPECT_NE(readWholeFile(svgFile).find("<svg"), std::string::npos);
  std::remove(dotFile.c_str());
  std::remove(svgFile.c_str());
}

// The graph settings are varied while the fixture's peers and links stay the same.
TEST_F(ReportDocumentsTest, LinkGraphVariants) {
  ConfigurationObjects::ZentrailServerLinkGraph bare;
  bare.includeDigraphEnclosure = false;
  bare.coreZtStyling = "";
  // No enclosure, no node lines for core routers or unlinked peers, edges still there;
  // clients left out.
  const std::string bareText =
      "\"PEER-B\"->\"ZT-CORE\"[dir=none]\n\"ZT-CORE\"->\"PEER-C\"[style=dotted arrowhead=o]\n";
  EXPECT_EQ(linkGraphOf(bare, connections_, peers_), bareText);
  // A configured peer that linked in: the edge follows the live link, not the dial object.
  peers_["PEER-B"]->outboundLink = ref(outboundObject(10));
  EXPECT_EQ(linkGraphOf(bare, connections_, peers_), bareText);
  ConfigurationObjects::ZentrailServerLinkGraph defaults;
  PeerTrackerMap none;
  ConnectionMap noLinks;
  // A leaf router with no links and no peers, under default settings, gives just the enclosure and
  // one styled node.
  EXPECT_EQ(linkGraphOf(defaults, noLinks, none, true),
            "strict digraph \"ZT-CORE\"\n{\n\"ZT-CORE\"[shape=box color=gray style=filled]\n}\n");
}

// Steady time is fixed by the test. The router reads it through steadyNowMs, and the test sets it
// before each housekeeping pass.
class FakeClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return now.load(); }
  std::atomic<int64_t> now{0};
};

TEST(ReportThrottlingTest, BurstOfChangesGivesOneGraphAtOnceAndTheNextAfterMinRefresh) {
  CapturingLogger log;
  TestPki pki;
  ConfigurationObjects::ZentrailServer configuration = RouterTest::defaultConfiguration(pki);
  configuration.linkGraph.enabled = true;
  configuration.linkGraph.fileName = "links.dot";
  configuration.linkGraph.minRefreshSecs = 5;
  configuration.routeMap.enabled = true;
  configuration.routeMap.fileName = "routes.json";
  configuration.routeMap.minRefreshSecs = 5;
  auto clock = std::make_shared<FakeClock>();
  // The router is not started. The test calls housekeeping directly at the times it chooses.
  Zentrail router(configuration, clock);
  // Fixes the CPU load at 0 so housekeeping does not read the real CPU load.
  router.setCpuLoadSource([] { return 0.0; });

  struct Step {
    int64_t nowMs;
    bool change;
    uint64_t graphs;
    uint64_t maps;
  };
  // Nothing changed and nobody consumes the documents: none is made until a change.
  const Step steps[] = {{100000, false, 0, 0}, {100100, true, 1, 1}, {100400, true, 1, 1}, {100900, true, 1, 1},
                        {105099, false, 1, 1}, {105100, false, 2, 2}, {110100, false, 2, 2}, {200000, true, 3, 3}};
  // The trace runs as follows, with a minimum refresh of 5 s. At 100000 nothing has changed, so
  // nothing is made. At 100100 a change gives one of each at once. The changes at 100400 and
  // 100900 wait. At 105099, 4999 ms after 100100, nothing is made. At 105100, 5000 ms after, the
  // pending change gives the second of each. At 110100 nothing is pending. At 200000 a change long
  // after the last refresh gives the third of each at once.
  for (const Step& step : steps) {
    clock->now = step.nowMs;
    if (step.change) router.markRoutingChanged();
    router.performHousekeeping();
    EXPECT_EQ(router.reportSchedule().linkGraphsProduced, step.graphs) << step.nowMs;
    EXPECT_EQ(router.reportSchedule().routeMapsProduced, step.maps) << step.nowMs;
  }
  // Stream data marks the route map alone.
  clock->now = 300000;
  // Marks only the route map, so maps go up to 4 while graphs stay at 3.
  router.markRouteMapChanged();
  router.performHousekeeping();
  EXPECT_EQ(router.reportSchedule().linkGraphsProduced, 3u);
  EXPECT_EQ(router.reportSchedule().routeMapsProduced, 4u);
}

}  // namespace
