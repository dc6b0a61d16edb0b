// The console dumps: golden texts of the configuration summary, of the routing tables
// of an empty and of a small router and of its statistics with static and dynamic peers,
// the locale fallback, and the router's entry points (printing when running, the
// configuration summary with the applied peering list, the refusal line when its queue
// takes no task).

// GCC's free-nonheap-object check misreads the inlined last release of a final class
// that derives virtually from the reference count (it reports the virtual base's offset
// as a pointer into the object); the sanitizer build's inlining exposes it here.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "RouterTestSupport.h"
#include "router/ConsoleDumps.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"

namespace {

// An empty read flags the file as missing but is still returned, so the comparison that follows
// also fails and prints the text that was produced.
std::string golden(const std::string& name) {
  const std::string path = std::string(ZT_TEST_DATA_DIR) + "/console/" + name;
  const std::string text = readWholeFile(path);
  EXPECT_FALSE(text.empty()) << "missing golden file " << path;
  return text;
}

// A reflector that is not a multicast one: the dump prints its own address.
class FakeReflector : public IReflectorSocket {
 public:
  // Every operation does nothing and restart reports success; only the object's address reaches
  // the dump.
  void send(ReferencedBuffer*) override {}
  void stop() override {}
  bool restart() override { return true; }
};

// Each structure a dump reads starts default-built and empty, so a test that builds nothing sees
// an empty router.
class ConsoleDumpsTest : public ::testing::Test {
 protected:
  ConfigurationObjects::ZentrailServer configuration_;
  // One reference per link made by addLink, so the raw pointers handed out stay valid for the
  // whole test apart from the connection map's own reference.
  std::vector<RefPtr<IConnection>> links_;
  RoutingMap routing_;
  ConnectionMap connections_;
  PeerTrackerMap peers_;
  RouterTrafficCounters counters_;
  // Plain queue statistics handed straight to writeStats; no executor runs in these tests.
  TaskExecutor::Statistics queue_;

  // A link in the connection map; the fixture keeps a reference too, the caller borrows.
  FakeLink* addLink(uint64_t id, ConnectionType type) {
    links_.push_back(makeRef<FakeLink>(id, type));
    connections_.insert(id, links_.back());
    // The cast holds because the element was just created as a FakeLink.
    return static_cast<FakeLink*>(links_.back().get());
  }

  // Two streams: "ALPHA" with two clients, a peer route and multicast addressing whose
  // send port is 0; "BRAVO" with one client and full multicast addressing.
  void buildSmallRouter() {
    // Seeding with 99 fixes the tokens the golden texts expect: the reflector test's expected "101
    // - multicast" line for BRAVO, the second allocation, shows ALPHA gets 100 and BRAVO 101.
    routing_.seedTokenCounter(99);
    FakeLink* first = addLink(1, ctClient);
    FakeLink* second = addLink(2, ctClient);
    FakeLink* peer = addLink(7, ctPeerInbound);
    // The peer link gets an id, a domain and one entry in each of its subscription, subscribed-key
    // and blocked-token sets, so the dump has non-empty peer values to print.
    peer->peerId = "PEER-7";
    peer->domainId = 42;
    peer->addPeerSubscription("ALPHA");
    peer->addSubscribedPeerKey("ZULU");
    peer->addBlockedToken(5);

    // isNew is written but not checked; the dereferences assume both allocations give a token.
    bool isNew = false;
    const uint16_t alpha = *routing_.allocateStreamToken("ALPHA", isNew);
    const uint16_t bravo = *routing_.allocateStreamToken("BRAVO", isNew);
    // Entries are built by hand, so each client link must also record the token of every stream it
    // joins; that keeps the routing map and the connection list in step.
    RoutingMapEntry& a = routing_.createEntry(alpha, "ALPHA", 0);
    a.clients.add(RefPtr<IConnection>::ref(first));
    a.clients.add(RefPtr<IConnection>::ref(second));
    a.peerRoutes.push_back(PeerRoute{RefPtr<IConnection>::ref(peer), 9, "PEER-7"});
    a.rxAddress = "239.1.1.1";
    a.rxPort = 5000;
    a.txAddress = "239.1.1.2";
    // A send port of 0 gives ALPHA partial multicast addressing, which the golden routing text
    // covers next to BRAVO's full one.
    a.txPort = 0;
    first->addStreamToken(alpha);
    second->addStreamToken(alpha);
    RoutingMapEntry& b = routing_.createEntry(bravo, "BRAVO", 0);
    // The second link is a client of both streams, the first only of ALPHA.
    b.clients.add(RefPtr<IConnection>::ref(second));
    b.rxAddress = "239.2.2.1";
    b.rxPort = 6000;
    b.txAddress = "239.2.2.2";
    b.txPort = 6001;
    second->addStreamToken(bravo);
  }
};

TEST_F(ConsoleDumpsTest, ConfigurationSummaryMatchesItsGoldenTexts) {
  // The same configuration is written twice, so the peering argument is the only thing that
  // changes between the two golden texts.
  configuration_.id = "ROUTER-ONE";
  configuration_.listenPort = 7443;
  configuration_.quic.enabled = true;
  configuration_.quic.listenPort = 7445;
  configuration_.ioPools = 3;
  std::ostringstream none;
  ConsoleDumps::writeConfiguration(none, configuration_, nullptr);
  EXPECT_EQ(none.str(), golden("configuration-no-peers.txt"));

  ConfigurationObjects::PeeringConfiguration peering;
  peering.peers.resize(2);
  peering.peers[0].id = "east";
  // One IPv4 and one IPv6 peer address, so the golden text covers both forms.
  peering.peers[0].host.address = "10.0.0.1";
  peering.peers[0].host.port = 7443;
  peering.peers[1].id = "west";
  peering.peers[1].host.address = "fd00::2";
  peering.peers[1].host.port = 8443;
  std::ostringstream two;
  ConsoleDumps::writeConfiguration(two, configuration_, &peering);
  EXPECT_EQ(two.str(), golden("configuration-two-peers.txt"));
}

// With nothing built, only the section headings are expected.
TEST_F(ConsoleDumpsTest, RoutingAndConnectionsOfAnEmptyRouterPrintOnlyTheHeadings) {
  std::ostringstream routing;
  ConsoleDumps::writeRouting(routing, routing_, connections_);
  EXPECT_EQ(routing.str(), golden("routing-empty.txt"));
  std::ostringstream links;
  ConsoleDumps::writeConnections(links, connections_);
  EXPECT_EQ(links.str(), golden("connections-empty.txt"));
}

TEST_F(ConsoleDumpsTest, RoutingAndConnectionsOfASmallRouterMatchTheirGoldenTexts) {
  buildSmallRouter();
  std::ostringstream routing;
  ConsoleDumps::writeRouting(routing, routing_, connections_);
  EXPECT_EQ(routing.str(), golden("routing-small.txt"));
  std::ostringstream links;
  ConsoleDumps::writeConnections(links, connections_);
  EXPECT_EQ(links.str(), golden("connections-small.txt"));
}

TEST_F(ConsoleDumpsTest, ReflectorsPrintTheirUseCountAndAddress) {
  buildSmallRouter();
  auto socket = std::make_unique<FakeReflector>();
  // Taken before the unique_ptr moves into the routing map; the object itself stays put, so this
  // is the address the dump prints.
  const void* address = socket.get();
  ReflectorEntry& reflector = routing_.addReflector("BRAVO", std::move(socket));
  reflector.useCount = 2;
  // Points BRAVO's routing entry at the socket its reflector entry owns, so the entry's own line
  // can name the reflector.
  routing_.findEntry(*routing_.tokenForKey("BRAVO"))->reflector = reflector.socket.get();

  std::ostringstream expectedAddress;
  // The expected address is formatted with the same stream insertion the dump output uses, so the
  // tests need not know how a platform prints pointers.
  expectedAddress << address;
  std::ostringstream routing;
  ConsoleDumps::writeRouting(routing, routing_, connections_);
  const std::string text = routing.str();
  EXPECT_NE(text.find("\n---Reflectors-----------------\nBRAVO: useCount=2, " + expectedAddress.str() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("101 - multicast @ 239.2.2.1.6000/239.2.2.2.6001, reflector: " + expectedAddress.str() + "\n"),
            std::string::npos)
      << text;
}

TEST_F(ConsoleDumpsTest, StatisticsShowCountersRatesAndPeers) {
  buildSmallRouter();
  queue_.normalPriorityQueueDepth = 3;
  queue_.count = 12;
  // 2500000 ns is the "2.5 ms" shown beside the raw value in the expected line.
  queue_.maxExecNanos = 2500000;
  // The expected lines fit these values: four links in the map (1, 2, 7, 8) give 4 active
  // connections, and over 10 seconds of uptime (15+25)/10 = 4 packets and (600+400)/10 = 100
  // bytes.
  counters_.connectionsTotal = 9;
  counters_.connectionsDenied = 1;
  counters_.streamRxPackets = 15;
  counters_.streamTxPackets = 25;
  counters_.bytesIn = 600;
  counters_.bytesOut = 400;
  auto tracker = std::make_unique<PeerConnectionTracker>();
  tracker->id = "PEER-7";
  tracker->name = "seven";
  tracker->domainName = "example";
  tracker->state = pcsLinkedInbound;
  // Borrows the peer link with id 7 that buildSmallRouter put in the connection map.
  tracker->liveLink = RefPtr<IConnection>::ref(connections_.find(7));
  peers_.emplace("PEER-7", std::move(tracker));
  // Configured peers own the object this router dials them with: PEER-8 not linked yet,
  // PEER-9 linked over a link it dialled in on, which keeps it a peer of the configuration.
  const RefPtr<IConnection> dialEight = makeRef<FakeLink>(20, ctPeerOutbound);
  const RefPtr<IConnection> dialNine = makeRef<FakeLink>(21, ctPeerOutbound);
  auto idle = std::make_unique<PeerConnectionTracker>();
  idle->id = "PEER-8";
  // PEER-8 gets no live link and keeps its default state, which the expected line shows as
  // pcsNotLinked with "-" and "?".
  idle->outboundLink = dialEight;
  peers_.emplace("PEER-8", std::move(idle));
  FakeLink* nineInbound = addLink(8, ctPeerInbound);
  // Protocol 2 on the link PEER-9 came in on is what the expected line shows as quic; PEER-7's
  // link keeps 0 and shows as tcp.
  nineInbound->protocol = 2;
  auto nine = std::make_unique<PeerConnectionTracker>();
  nine->id = "PEER-9";
  nine->name = "nine";
  nine->domainName = "example";
  nine->state = pcsLinkedInbound;
  nine->outboundLink = dialNine;
  nine->liveLink = RefPtr<IConnection>::ref(nineInbound);
  peers_.emplace("PEER-9", std::move(nine));

  std::ostringstream out;
  // The last argument is the uptime in seconds, as "uptime secs...10" in the expected text shows.
  ConsoleDumps::writeStats(out, {queue_, counters_, connections_, routing_, peers_}, 10);
  const std::string text = out.str();
  for (const char* line : {
           "\n\t---Zentrail Stats--------------\n",
           "\tuptime secs...................10\n",
           "\tnp queue depth................3\n",
           "\tqueue ops.....................12\n",
           "\tqueue max exec nanos..........2500000 (2.5 ms)\n",
           "\tlifetime connections..........9\n",
           "\tactive connections............4\n",
           "\tdenied connections............1\n",
           "\t\tblob packets overall........4\n",
           "\t\tblob bytes overall..........100\n",
           "\tstream tokens..........2\n",
           "\tstreamLinks............2\n",
           "\tmapSize..........3\n",
           "\t\tPEER-7, seven, example, pcsLinkedInbound, dynamic, tcp, traffic\n",
           "\t\tPEER-8, , , pcsNotLinked, static, -, ?\n",
           "\t\tPEER-9, nine, example, pcsLinkedInbound, static, quic, traffic\n",
       }) {
    // Checking each line first names the missing line when the whole-text comparison below fails.
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n" << text;
  }
  EXPECT_EQ(text, golden("stats-small.txt"));
}

TEST_F(ConsoleDumpsTest, StatisticsWithinTheFirstSecondDivideByZeroWithoutFailing) {
  std::ostringstream out;
  // With an uptime of 0 and every counter at zero, the test only asks that the rate lines and the
  // peer heading are still written and that nothing throws or traps.
  ConsoleDumps::writeStats(out, {queue_, counters_, connections_, routing_, peers_}, 0);
  EXPECT_NE(out.str().find("\t\tblob packets overall........"), std::string::npos);
  EXPECT_NE(out.str().find("\t\t---peers\n"), std::string::npos);
}

TEST_F(ConsoleDumpsTest, ALocaleThatIsNotInstalledFallsBackToTheClassicOne) {
  // getenv's pointer is copied into a string before setenv, which may invalidate it; a missing
  // variable is later unset rather than set to empty.
  const char* saved = std::getenv("LC_ALL");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("LC_ALL", "zz_ZZ.NOT-INSTALLED", 1);
  std::locale locale;
  // For a locale the system lacks, userLocale must not throw and must return the classic locale.
  EXPECT_NO_THROW(locale = ConsoleDumps::userLocale());
  EXPECT_EQ(locale, std::locale::classic());
  if (saved != nullptr) {
    setenv("LC_ALL", previous.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// ---- The router's entry points ----------------------------------------------------------

struct DumpEntry {
  const char* name;
  // A pointer to a Zentrail member taking no arguments, called as (router.*entry.show)().
  void (Zentrail::*show)();
  // For showQueueFunctionCounts the empty text makes find return 0, so only its task count is
  // checked.
  const char* printed;  // a text the running router prints ("" when it only logs)
};

// The loops below walk these in order, so in the running-router test the k-th entry must bring the
// report task count to k.
constexpr DumpEntry kEntries[] = {
    {"showStats", &Zentrail::showStats, "\t---Zentrail Stats--------------"},
    {"showConnections", &Zentrail::showConnections, "\n---Connections-----------------\n"},
    {"showRouting", &Zentrail::showRouting, "\n---Routing Map--------------\n"},
    {"showConfiguration", &Zentrail::showConfiguration, "id........................ROUTER-TEST\n"},
    {"showQueueFunctionCounts", &Zentrail::showQueueFunctionCounts, ""},
};

// The router is built but never started, so its queue takes no task: each dump must print nothing,
// log the fatal line exactly once, and add no report task.
TEST(ConsoleDumpEntryTest, AStoppedRouterRefusesEveryDumpWithTheFatalLineAndPrintsNothing) {
  TestPki pki;
  CapturingLogger log;
  Zentrail router(RouterTest::defaultConfiguration(pki));
  for (const DumpEntry& entry : kEntries) {
    // Cleared for each entry, so the count of 1 belongs to this dump alone.
    log.clear();
    testing::internal::CaptureStdout();
    (router.*entry.show)();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << entry.name;
    EXPECT_EQ(log.count(std::string("F/Zentrail: TaskExecutor enqueue failure for ") + entry.name + "()"), 1u)
        << entry.name;
    EXPECT_EQ(router.taskKindCount(Zentrail::tkReports), 0u);
  }
}

TEST(ConsoleDumpEntryTest, ARunningRouterPrintsEachDumpOnItsQueue) {
  TestPki pki;
  CapturingLogger log;
  Zentrail router(RouterTest::defaultConfiguration(pki));
  ASSERT_TRUE(router.start());
  uint64_t count = 0;
  for (const DumpEntry& entry : kEntries) {
    testing::internal::CaptureStdout();
    (router.*entry.show)();
    // Tasks run in order: once this one ran, the dump has been written.
    ASSERT_TRUE(router.mainQueue().submitAndWait("marker", [] {}));
    // Read only after the marker task has run, so the dump's output is already in the capture.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(entry.printed), std::string::npos) << entry.name << "\n" << printed;
    // Each dump adds exactly one report task, so the running count must match.
    EXPECT_EQ(router.taskKindCount(Zentrail::tkReports), ++count) << entry.name;
  }
  // No dump may refuse its task while the router runs.
  EXPECT_EQ(log.countLevel('F'), 0u);
  router.stop();
}

TEST(ConsoleDumpEntryTest, ConfigurationSummaryListsThePeeringListTheRouterApplied) {
  TestPki pki;
  CapturingLogger log;
  Zentrail router(RouterTest::defaultConfiguration(pki));
  ASSERT_TRUE(router.start());
  // Nobody listens on these ports: the peers stay configured and unlinked.
  const uint16_t eastPort = freeLoopbackPort();
  const uint16_t westPort = freeLoopbackPort();
  // The list is handed to the router whole; the test keeps no pointer to it afterwards.
  auto peering = std::make_unique<ConfigurationObjects::PeeringConfiguration>();
  peering->peers.resize(2);
  peering->peers[0].id = "EAST";
  peering->peers[0].host.address = "127.0.0.1";
  peering->peers[0].host.port = eastPort;
  peering->peers[1].id = "WEST";
  peering->peers[1].host.address = "127.0.0.2";
  peering->peers[1].host.port = westPort;
  router.applyLoadedPeeringConfiguration(std::move(peering));

  testing::internal::CaptureStdout();
  router.showConfiguration();
  // Waits for the dump the same way as in the loop above.
  ASSERT_TRUE(router.mainQueue().submitAndWait("marker", [] {}));
  const std::string printed = testing::internal::GetCapturedStdout();
  // The expected text is the peer count, a blank line, then one "id @ address:port" line per peer
  // in list order.
  const std::string peers = "peers.....................2\n\nEAST @ 127.0.0.1:" + std::to_string(eastPort) +
                            "\nWEST @ 127.0.0.2:" + std::to_string(westPort) + "\n";
  EXPECT_NE(printed.find(peers), std::string::npos) << printed;
  router.stop();
}

}  // namespace
