// The mesh end to end: real zentraild processes on loopback ports, each with its own
// configuration and peering file and a leaf of one test CA, verifying each other; and a
// scripted fake peer (tools/fakepeer) for the redial back-off. What the routers do is read
// from their debug logs. Every wait is bounded; a failing test prints the logs.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeshHarness.h"
#include "fakepeer/FakePeer.h"
#include "shared/SignalListener.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

class MeshEndToEndTest : public MeshFixture {};

TEST_F(MeshEndToEndTest, TwoRoutersListingEachOtherKeepOneLinkDialledByTheGreaterIdAndRelinkAfterAKill) {
  // Fixed ids whose pair spreads the greater id's first dial by only a few milliseconds.
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id: it dials
  a.writePeering(peeringText({}));
  b.writePeering(peeringText({}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  writeInDescendingIdOrder({{&b, peeringText({MeshRouter::peerEntry(a.id(), a.port())})},
                            {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port())})}});

  const std::string aRegistered = "inbound peer has registered for " + b.id();
  ASSERT_TRUE(a.waitForLog(aRegistered, 20s));
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 10s));
  // Past the lesser id's own first dial (3 s): it never dials a peer linked to it.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(1u, countOf(a.log(), aRegistered));
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(0u, countOf(b.log(), "onPeerHello("));

  // The dialling router dies without a word and comes back: the link returns.
  b.kill9();
  ASSERT_TRUE(a.waitForLog("inbound peer has dropped", 10s));
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(waitUntil(
      [&] {
        return countOf(a.log(), aRegistered) >= 2 || countOf(a.log(), "onPeerHelloResponse(") >= 1;
      },
      30s));
}

TEST_F(MeshEndToEndTest, TwoRoutersPeeringOverQuicLinkOnceAndRelinkAfterTheFarOneRestarts) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id: it dials
  a.enableQuic();
  b.enableQuic();
  a.writePeering(peeringText({}));
  b.writePeering(peeringText({}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  writeInDescendingIdOrder({{&b, peeringText({MeshRouter::quicPeerEntry(a.id(), a.quicPort())})},
                            {&a, peeringText({MeshRouter::quicPeerEntry(b.id(), b.quicPort())})}});

  const std::string aRegistered = "inbound peer has registered for " + b.id();
  ASSERT_TRUE(a.waitForLog(aRegistered, 20s));
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 10s));
  EXPECT_EQ(1u, countOf(b.log(), "QUIC handshake complete"));
  // Past the lesser id's own first dial (3 s): it never dials a peer linked to it.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(1u, countOf(a.log(), aRegistered));
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(0u, countOf(b.log(), "onPeerHello("));
  EXPECT_EQ(0u, countOf(b.log(), "onOutboundPeerConnectionLost"));

  // The far router goes and comes back on the same ports: the dialler hears of the
  // close, backs off and links again (or the far router, back first, dials it).
  a.stop();
  ASSERT_TRUE(b.waitForLog("onOutboundPeerConnectionLost actual delay", 10s));
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(a.log(), aRegistered) >= 1 || countOf(a.log(), "onPeerHelloResponse(") >= 1; }, 40s));
}

TEST_F(MeshEndToEndTest, QuicDialsThatCannotLinkAreCountedLossesWithGrowingBackOff) {
  struct Case {
    const char* name;
    std::string address;
    std::string expected;  // in the log, besides the back-off lines
  };
  const std::vector<Case> cases = {
      {"nothing listens on the port", "127.0.0.1", "QUIC handshake not completed within the bound"},
      {"the host does not resolve", "no-such-host.invalid", "QUIC resolve failed for 'no-such-host.invalid'"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshRouter& router = add("Q" + std::to_string(index++));
    nlohmann::json entry = MeshRouter::quicPeerEntry("NOBODY", freeUdpPort(), c.address);
    entry["connectionTimeoutSecs"] = 2;  // bounds the handshake nobody answers
    router.writePeering(peeringText({entry}));
    ASSERT_TRUE(router.start());
    // The first two losses, each a full back-off step: never an endless attempt.
    EXPECT_TRUE(router.waitForLog("deltas=1500/3000", 30s));
    EXPECT_NE(std::string::npos, router.log().find("deltas=0/1500"));
    EXPECT_NE(std::string::npos, router.log().find(c.expected));
    EXPECT_EQ(0u, countOf(router.log(), "QUIC handshake complete"));
    router.stop();
  }
}

TEST_F(MeshEndToEndTest, ThreeRoutersLinkEveryPairOnce) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");
  MeshRouter& c = add("C83");
  for (MeshRouter* router : {&a, &b, &c}) {
    router->writePeering(peeringText({}));
    ASSERT_TRUE(router->start());
  }
  // The greater id of each pair dials: C dials A and B, B dials A.
  ASSERT_TRUE(linkTriangle(a, b, c));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(2u, countOf(c.log(), "sending hello to peer"));
}

// A fake peer linked to the first router of a mesh, answering its hello with `id`.
std::unique_ptr<FakePeer> fakePeerFor(const MeshRouter& router, const std::string& id) {
  FakePeerOptions options;
  options.certificatePem = router.identity().certificatePem;  // any leaf of the CA will do
  options.keyPem = router.identity().keyPem;
  options.script = FakePeerScript::answerHello;
  options.id = id;
  return std::make_unique<FakePeer>(options);
}

const char* const kLoopFound = "onPeerLoopDetectionCheck path contains my id";

TEST_F(MeshEndToEndTest, LoopProbeSentRoundATriangleIsDetectedOnlyByTheRouterThatSentItRound) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");
  MeshRouter& c = add("C83");
  std::unique_ptr<FakePeer> fake = fakePeerFor(a, "FAKE-PEER");
  ASSERT_TRUE(fake->listening()) << fake->lastError();
  for (MeshRouter* router : {&a, &b, &c}) {
    router->writePeering(peeringText({}));
    ASSERT_TRUE(router->start());
  }
  ASSERT_TRUE(linkTriangle(a, b, c, {MeshRouter::peerEntry("FAKE-PEER", fake->port())}));
  ASSERT_TRUE(a.waitForLog("id=FAKE-PEER", 20s));

  // The probe enters at A; each copy goes round B and C and back to A, which stops it.
  fake->sendLoopProbe({{{"i", "FAKE-PEER"}, {"c", 1}, {"p", a.id()}, {"ts", 1}}});
  ASSERT_TRUE(a.waitForLog(kLoopFound, 15s, 2));
  // The two copies came back over the links A sent them on: one round each way.
  std::this_thread::sleep_for(2s);
  const std::string log = a.log();
  EXPECT_EQ(2u, countOf(log, kLoopFound));
  EXPECT_EQ(1u, countOf(log, "to peer " + b.id() + " at "));
  EXPECT_EQ(1u, countOf(log, "to peer " + c.id() + " at "));
  EXPECT_EQ(0u, countOf(b.log(), kLoopFound));
  EXPECT_EQ(0u, countOf(c.log(), kLoopFound));
  // Never back to where it came from.
  EXPECT_TRUE(fake->loopProbes().empty());
}

TEST_F(MeshEndToEndTest, LoopProbeAlongALineReachesTheFarEndAndNobodyReportsALoop) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");
  MeshRouter& c = add("C83");
  std::unique_ptr<FakePeer> start = fakePeerFor(a, "FAKE-START");
  std::unique_ptr<FakePeer> end = fakePeerFor(c, "FAKE-END");
  ASSERT_TRUE(start->listening()) << start->lastError();
  ASSERT_TRUE(end->listening()) << end->lastError();
  for (MeshRouter* router : {&a, &b, &c}) {
    router->writePeering(peeringText({}));
    ASSERT_TRUE(router->start());
  }
  // FAKE-START - A - B - C - FAKE-END
  writeInDescendingIdOrder(
      {{&c, peeringText({MeshRouter::peerEntry(b.id(), b.port()), MeshRouter::peerEntry("FAKE-END", end->port())})},
       {&b, peeringText({MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(c.id(), c.port())})},
       {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port()),
                         MeshRouter::peerEntry("FAKE-START", start->port())})}});
  ASSERT_TRUE(a.waitForLog("inbound peer has registered for " + b.id(), 20s));
  ASSERT_TRUE(b.waitForLog("inbound peer has registered for " + c.id(), 20s));
  ASSERT_TRUE(a.waitForLog("id=FAKE-START", 20s));
  ASSERT_TRUE(c.waitForLog("id=FAKE-END", 20s));

  start->sendLoopProbe(nlohmann::json::array());
  ASSERT_TRUE(waitUntil([&] { return !end->loopProbes().empty(); }, 15s));
  std::this_thread::sleep_for(1s);
  const std::vector<nlohmann::json> received = end->loopProbes();
  ASSERT_EQ(1u, received.size());
  const nlohmann::json& path = received[0]["path"];
  ASSERT_EQ(3u, path.size()) << path.dump();
  const std::string expected[][2] = {{a.id(), b.id()}, {b.id(), c.id()}, {c.id(), "FAKE-END"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(path[i]["i"], expected[i][0]) << path.dump();
    EXPECT_EQ(path[i]["p"], expected[i][1]) << path.dump();
    EXPECT_TRUE(path[i]["c"].is_number_unsigned()) << path.dump();
    EXPECT_TRUE(path[i]["ts"].is_number_unsigned()) << path.dump();
  }
  for (MeshRouter* router : {&a, &b, &c}) EXPECT_EQ(0u, countOf(router->log(), kLoopFound)) << router->id();
  EXPECT_TRUE(start->loopProbes().empty());
}

TEST_F(MeshEndToEndTest, PeerAnsweringRoundTripsLateGetsTheConfiguredBehaviourAndItsCommand) {
  MeshRouter& router = add("RT");
  const std::string go = pki_.directory() + "/round-trip-go";
  const std::string output = pki_.directory() + "/round-trip-command.txt";
  router.configuration()["peerRtTestIntervalMs"] = 1000;
  // The command holds its thread until the test says go (at most 14 s) and writes only
  // then: run on the routing thread, it would hold the redial below until it gave up.
  const std::string command = "for i in $(seq 1 140); do [ -e '" + go + "' ] && break; sleep 0.1; done; [ -e '" + go +
                              "' ] && echo ${peer} ${ms} > '" + output + "'";
  // Listed smallest first: the router orders them itself.
  router.configuration()["peerRtBehaviors"] = {{{"atOrAboveMs", 0}, {"behavior", 0}},
                                               {{"atOrAboveMs", 500}, {"behavior", 99}, {"runCmd", command}}};
  FakePeerOptions options;
  options.certificatePem = router.identity().certificatePem;
  options.keyPem = router.identity().keyPem;
  options.script = FakePeerScript::answerHello;
  options.id = "SLOW-PEER";
  options.capabilities = {"peerRt"};
  options.roundtripDelayMs = 700;
  FakePeer fake(options);
  ASSERT_TRUE(fake.listening()) << fake.lastError();
  router.writePeering(peeringText({MeshRouter::peerEntry("SLOW-PEER", fake.port())}));
  ASSERT_TRUE(router.start());

  ASSERT_TRUE(router.waitForLog("drop & fatal level report", 20s));
  EXPECT_GE(fake.roundtripRequests(), 1u);
  // The link was shut down; the router hears of it and dials again while the command waits.
  ASSERT_TRUE(router.waitForLog("onOutboundPeerConnectionLost", 10s));
  ASSERT_TRUE(waitUntil([&] { return fake.sessionTimes().size() >= 2; }, 20s));
  pki_.writeFile("round-trip-go", "");
  std::string written;
  ASSERT_TRUE(waitUntil(
      [&] {
        written = readWholeFile(output);
        return !written.empty() && written.back() == '\n';
      },
      10s))
      << written;
  // The fake waits 700 ms before it answers, so the time can only be at least that.
  std::istringstream fields(written);
  std::string peer;
  unsigned ms = 0;
  fields >> peer >> ms;
  EXPECT_EQ("SLOW-PEER", peer);
  EXPECT_GE(ms, 700u);
  EXPECT_TRUE(router.log().find("Zentrail: SLOW-PEER : rtMs of " + std::to_string(ms) + " drop & fatal level report") !=
              std::string::npos);
}

TEST_F(MeshEndToEndTest, FakePeerClosingEveryLinkAfterTlsSeesRedialsAtGrowingIntervals) {
  MeshRouter& router = add("R");
  FakePeerOptions options;
  TestCertificateOptions certificate;
  certificate.commonName = "fake.mesh.test";
  const TestIdentity fakeIdentity = pki_.issue("fake-peer", certificate, pki_.root());
  options.certificatePem = fakeIdentity.certificatePem;
  options.keyPem = fakeIdentity.keyPem;
  options.script = FakePeerScript::closeAfterTls;
  FakePeer fake(options);
  ASSERT_TRUE(fake.listening()) << fake.lastError();
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-PEER", fake.port())}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(waitUntil([&] { return fake.sessionTimes().size() >= 4; }, 45s));
  const std::vector<int64_t> times = fake.sessionTimes();
  // Waits lie in [delta, 2 delta) for deltas of 1.5, 3, 4.5 s (plus up to a second of the
  // dial pass): the third wait is always longer than the first.
  EXPECT_GT(times[3] - times[2], times[1] - times[0]);
  const std::string log = router.log();
  EXPECT_NE(std::string::npos, log.find("deltas=0/1500"));
  EXPECT_NE(std::string::npos, log.find("deltas=1500/3000"));
  EXPECT_NE(std::string::npos, log.find("deltas=3000/4500"));
}

TEST_F(MeshEndToEndTest, RoutersWhoseDomainsExcludeEachOtherNeverLinkAndCountFailures) {
  MeshRouter& a = add("A");
  MeshRouter& b = add("B");
  a.configuration()["domainName"] = "alpha.test";
  b.configuration()["domainName"] = "beta.test";
  a.writePeering(peeringText({MeshRouter::peerEntry(b.id(), b.port())}));
  b.writePeering(peeringText({MeshRouter::peerEntry(a.id(), a.port())}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(a.waitForLog("far-end is not allowed to connect to domain 'beta.test'", 20s));
  EXPECT_TRUE(b.waitForLog("onOutboundPeerConnectionLost actual delay", 20s, 2));
  EXPECT_EQ(0u, countOf(a.log(), "inbound peer has registered"));
  EXPECT_EQ(0u, countOf(b.log(), "inbound peer has registered"));
  EXPECT_EQ(0u, countOf(a.log(), "onPeerHelloResponse("));
  EXPECT_EQ(0u, countOf(b.log(), "onPeerHelloResponse("));
}

TEST_F(MeshEndToEndTest, PeerHelloNamingTheRouterItselfIsRefused) {
  MeshRouter& router = add("S");
  router.writePeering(peeringText({}));
  ASSERT_TRUE(router.start());
  TestClient::Client client;
  TestClient::ConnectOptions options;
  options.port = router.port();
  options.certificatePem = router.identity().certificatePem;
  options.privateKeyPem = router.identity().keyPem;
  ASSERT_TRUE(client.connect(options)) << client.lastError();
  std::string lower = router.id();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(client.sendMessage(TestClient::opPeerHello, 1,
                                 {{"id", lower}, {"name", "me"}, {"domainName", ""}, {"capabilities", {"peerRt"}}}));
  EXPECT_TRUE(client.waitForClose(5s));
  EXPECT_TRUE(router.waitForLog("far-end is this zt - ignoring", 5s));
  EXPECT_EQ(0u, countOf(router.log(), "inbound peer has registered"));
}

// A link that said hello as one peer and then as another used to stay the live link of
// the first peer's tracker after it closed: the real peer was then turned away as a
// duplicate, and never dialled, until a restart.
TEST_F(MeshEndToEndTest, SecondPeerHelloOnOneLinkIsRefusedAndTheRealPeerLinksAfterIt) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id: it dials once it runs
  a.writePeering(peeringText({MeshRouter::peerEntry(b.id(), b.port())}));
  b.writePeering(peeringText({MeshRouter::peerEntry(a.id(), a.port())}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.waitForLog("loaded new peering configuration", 10s));

  TestClient::Client client;
  TestClient::ConnectOptions options;
  options.port = a.port();
  options.certificatePem = a.identity().certificatePem;  // any leaf of the CA is trusted
  options.privateKeyPem = a.identity().keyPem;
  ASSERT_TRUE(client.connect(options)) << client.lastError();
  auto hello = [](const std::string& id) {
    return nlohmann::json{{"id", id}, {"name", "impostor"}, {"domainName", ""}, {"capabilities", {"peerRt"}}};
  };
  ASSERT_TRUE(client.sendMessage(TestClient::opPeerHello, 1, hello(b.id())));
  ASSERT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, 5s).has_value());
  ASSERT_TRUE(client.sendMessage(TestClient::opPeerHello, 2, hello("MESH-Z")));
  EXPECT_TRUE(client.waitForClose(5s));
  EXPECT_TRUE(a.waitForLog("the link already belongs to peer '" + b.id() + "' - closing", 5s));
  client.close();
  ASSERT_TRUE(a.waitForLog("inbound peer has dropped", 5s));

  ASSERT_TRUE(b.start());
  const std::string registered = "inbound peer has registered for " + b.id();
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(a.log(), registered) >= 2 || countOf(a.log(), "onPeerHelloResponse(") >= 1; }, 30s));
  EXPECT_EQ(0u, countOf(a.log(), "duplicate inbound peer for " + b.id()));
  EXPECT_EQ(0u, countOf(a.log(), "MESH-Z - state"));
}

TEST_F(MeshEndToEndTest, EditingThePeeringFileTakesEffectWithinTheCheckIntervalAndOnTheSignal) {
  MeshRouter& router = add("E");
  FakePeerOptions options;
  options.certificatePem = router.identity().certificatePem;  // any leaf of the CA will do
  options.keyPem = router.identity().keyPem;
  options.script = FakePeerScript::answerHello;
  options.id = "FAKE-PEER";
  FakePeer fake(options);
  ASSERT_TRUE(fake.listening()) << fake.lastError();
  const std::string empty = peeringText({});
  router.writePeering(empty);
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("loaded new peering configuration", 10s));

  // Add a peer: dialled, hello received.
  const std::string withPeer = peeringText({MeshRouter::peerEntry("FAKE-PEER", fake.port())});
  router.writePeering(withPeer);
  ASSERT_TRUE(waitUntil([&] { return !fake.hellos().empty(); }, 15s));
  EXPECT_EQ(router.id(), fake.hellos().front()["id"]);
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 5s));

  // The same bytes again: noticed, nothing applied.
  router.writePeering(withPeer);
  EXPECT_TRUE(router.waitForLog("loaded peering configuration but no change", 10s));
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));

  // Disable the peer: its tracker and link go.
  nlohmann::json disabled = MeshRouter::peerEntry("FAKE-PEER", fake.port());
  disabled["enabled"] = false;
  router.writePeering(peeringText({disabled}));
  EXPECT_TRUE(router.waitForLog("removed peer connection to [FAKE-PEER]", 10s));
}

TEST_F(MeshEndToEndTest, ConfigurationCheckSignalRereadsThePeeringFile) {
  MeshRouter& router = add("G");
  router.configuration()["peeringConfigurationFileCheckSecs"] = 3600;  // only the first look
  FakePeerOptions options;
  options.certificatePem = router.identity().certificatePem;
  options.keyPem = router.identity().keyPem;
  options.script = FakePeerScript::answerHello;
  FakePeer fake(options);
  ASSERT_TRUE(fake.listening()) << fake.lastError();
  router.writePeering(peeringText({}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("loaded new peering configuration", 10s));
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-PEER", fake.port())}));
  sem_t* semaphore = sem_open(router.semaphoreName().c_str(), 0);
  ASSERT_NE(SEM_FAILED, semaphore);
  sem_post(semaphore);
  sem_close(semaphore);
  EXPECT_TRUE(router.waitForLog("onCheckConfigurationSignalled", 5s));
  EXPECT_TRUE(waitUntil([&] { return !fake.hellos().empty(); }, 15s));
}

TEST_F(MeshEndToEndTest, StatusReportListsTheLinkedPeerAndTheLinkGraphDrawsIt) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id dials: its peer shows as linked outbound
  const std::string reportPath = pki_.directory() + "/" + b.id() + "-status.json";
  const std::string graphPath = pki_.directory() + "/" + b.id() + "-links.dot";
  b.configuration()["statusReport"] = {{"enabled", true},
                                       {"intervalSecs", 1},
                                       {"includeLinks", true},
                                       {"includePeerLinkDetails", true},
                                       {"fileName", reportPath}};
  b.configuration()["linkGraph"] = {{"enabled", true}, {"minRefreshSecs", 1}, {"fileName", graphPath}};
  a.writePeering(peeringText({}));
  b.writePeering(peeringText({}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  writeInDescendingIdOrder({{&b, peeringText({MeshRouter::peerEntry(a.id(), a.port())})},
                            {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port())})}});
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 20s));

  // The report is rewritten every second; a read may meet a file being written.
  nlohmann::json peers;
  EXPECT_TRUE(waitUntil(
      [&] {
        const nlohmann::json report = nlohmann::json::parse(readWholeFile(reportPath), nullptr, false);
        if (report.is_discarded() || !report.contains("links")) return false;
        peers = report["links"]["peers"];
        return peers["configuredConnectedCount"] == 1;
      },
      10s))
      << peers.dump();
  EXPECT_EQ(peers["count"], 1);
  EXPECT_EQ(peers["configuredCount"], 1);
  EXPECT_EQ(peers["leafConnectedCount"], 0);
  ASSERT_EQ(peers["list"].size(), 1u) << peers.dump();
  const nlohmann::json& peer = peers["list"][0];
  EXPECT_EQ(peer["id"], a.id());
  EXPECT_EQ(peer["state"], 2);  // pcsLinkedOutbound
  EXPECT_EQ(peer["name"], a.id() + " router");
  EXPECT_EQ(peer["type"], 1);
  EXPECT_EQ(peer["failedConnections"], 0);

  const std::string edge = "\"" + b.id() + "\"->\"" + a.id() + "\"[dir=none]\n";
  std::string graph;
  ASSERT_TRUE(waitUntil(
      [&] {
        graph = readWholeFile(graphPath);
        return graph.find(edge) != std::string::npos && graph.find("}\n") != std::string::npos;
      },
      10s))
      << graph;
  // Rendered from a copy: the router may rewrite its file meanwhile.
  const std::string dotFile = pki_.writeFile(b.id() + "-links-copy.dot", graph);
  const std::string svgPath = dotFile + ".svg";
  ASSERT_EQ(std::system(("dot -Tsvg '" + dotFile + "' -o '" + svgPath + "'").c_str()), 0) << graph;
  // The peer's node, its name as Graphviz writes it into SVG ('-' as a character reference).
  const std::string svg = readWholeFile(svgPath);
  EXPECT_NE(svg.find("<title>MESH&#45;A00</title>"), std::string::npos) << svg;
}

// The reader's nesting bound: building the hello for the next peer copies and walks the
// embedded peering document once per level, and 30,000 levels killed the router.
TEST_F(MeshEndToEndTest, DeeplyNestedPeeringFileIsRefusedAndTheLinkedPeerKept) {
  MeshRouter& router = add("N");
  std::unique_ptr<FakePeer> linked = fakePeerFor(router, "FAKE-LINKED");
  std::unique_ptr<FakePeer> next = fakePeerFor(router, "FAKE-NEXT");
  ASSERT_TRUE(linked->listening()) << linked->lastError();
  ASSERT_TRUE(next->listening()) << next->lastError();
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-LINKED", linked->port())}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 20s));

  // 60 KB: a valid list beside 30,000 nested arrays.
  nlohmann::json peers = nlohmann::json::array(
      {MeshRouter::peerEntry("FAKE-LINKED", linked->port()), MeshRouter::peerEntry("FAKE-NEXT", next->port())});
  router.writePeering(R"({"peers":)" + peers.dump() + R"(,"x":)" + std::string(30000, '[') +
                      std::string(30000, ']') + "}");
  ASSERT_TRUE(router.waitForLog("E/Zentrail: failed to deserialize peering configuration", 10s));
  // Past the next peer's first dial (at most 3 s after a list is applied).
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(router.isRunning());
  EXPECT_TRUE(next->hellos().empty());
  EXPECT_EQ(1u, linked->sessionTimes().size());
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));

  // Still serving: the same list without the nesting is applied.
  router.writePeering(nlohmann::json{{"peers", peers}}.dump());
  EXPECT_TRUE(waitUntil([&] { return !next->hellos().empty(); }, 15s));
  EXPECT_EQ(1u, linked->sessionTimes().size());
}

// Only an explicit empty list removes the peers: a document that is not an object or
// has no "peers" (a typo of the key) is a load failure that keeps the mesh.
TEST_F(MeshEndToEndTest, PeeringDocumentWithoutAPeersListKeepsTheLinkedPeer) {
  MeshRouter& router = add("P");
  std::unique_ptr<FakePeer> fake = fakePeerFor(router, "FAKE-PEER");
  ASSERT_TRUE(fake->listening()) << fake->lastError();
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-PEER", fake->port())}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 20s));

  const char* const documents[] = {"null", "[1,2,3]", "{}", R"({"peer": []})", R"({"peers": null})"};
  size_t refused = 0;
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    router.writePeering(document);
    ASSERT_TRUE(router.waitForLog("E/Zentrail: failed to deserialize peering configuration", 10s, ++refused));
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));
  EXPECT_EQ(1u, fake->sessionTimes().size());

  router.writePeering(R"({"peers": []})");
  EXPECT_TRUE(router.waitForLog("removed peer connection to [FAKE-PEER]", 10s));
}

}  // namespace
