// The mesh end to end: real zentraild processes on loopback ports, each with its own
// configuration and peering file and a leaf of one test CA, verifying each other; and a
// scripted fake peer (tools/fakepeer) for the redial back-off. What the routers do is read
// from their debug logs. Every wait is bounded; a failing test prints the logs.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeshHarness.h"
#include "fakepeer/FakePeer.h"
#include "shared/SignalListener.h"
#include "shared/UtilsProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

class MeshEndToEndTest : public MeshFixture {};

// A peer nobody answers (its port refuses), listed last by a router whose id is less than
// its own: the router dials it first in the pass that dials every other peer of the list
// (a lesser id waits 3 s), and its second failed dial, backed off by at least 1.5 s, is
// the router's own mark that it got well past that pass.
const char* const kUnansweredId = "MESH-ZZZ";
const char* const kSecondFailedDial = "deltas=1500/3000";

TEST_F(MeshEndToEndTest, TwoRoutersListingEachOtherKeepOneLinkDialledByTheGreaterIdAndRelinkAfterAKill) {
  // Fixed ids whose pair spreads the greater id's first dial by only a few milliseconds.
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id: it dials
  RefusingPort nobody;
  a.writePeering(peeringText({}));
  b.writePeering(peeringText({}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(writeInDescendingIdOrder({{&b, peeringText({MeshRouter::peerEntry(a.id(), a.port())})},
                                        {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port()),
                                                          MeshRouter::peerEntry(kUnansweredId, nobody.port())})}}));

  const std::string aRegistered = "inbound peer has registered for " + b.id();
  ASSERT_TRUE(a.waitForLog(aRegistered, 30s));
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 30s));
  // Past the lesser id's own first dial (3 s): it never dials a peer linked to it.
  ASSERT_TRUE(a.waitForLog(kSecondFailedDial, 30s));
  EXPECT_EQ(1u, countOf(a.log(), aRegistered));
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(0u, countOf(b.log(), "onPeerHello("));

  // The dialling router dies without a word and comes back: the link returns.
  b.kill9();
  ASSERT_TRUE(a.waitForLog("inbound peer has dropped", 30s));
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(a.log(), aRegistered) >= 2 || countOf(a.log(), "onPeerHelloResponse(") >= 1; }, 60s))
      << a.endNote() << b.endNote();
}

TEST_F(MeshEndToEndTest, TwoRoutersPeeringOverQuicLinkOnceAndRelinkAfterTheFarOneRestarts) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");  // the greater id: it dials
  a.enableQuic();
  b.enableQuic();
  RefusingPort nobody;
  a.writePeering(peeringText({}));
  b.writePeering(peeringText({}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(writeInDescendingIdOrder({{&b, peeringText({MeshRouter::quicPeerEntry(a.id(), a.quicPort())})},
                                        {&a, peeringText({MeshRouter::quicPeerEntry(b.id(), b.quicPort()),
                                                          MeshRouter::peerEntry(kUnansweredId, nobody.port())})}}));

  const std::string aRegistered = "inbound peer has registered for " + b.id();
  ASSERT_TRUE(a.waitForLog(aRegistered, 30s));
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 30s));
  EXPECT_EQ(1u, countOf(b.log(), "QUIC handshake complete"));
  // Past the lesser id's own first dial (3 s): it never dials a peer linked to it.
  ASSERT_TRUE(a.waitForLog(kSecondFailedDial, 30s));
  EXPECT_EQ(1u, countOf(a.log(), aRegistered));
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(0u, countOf(b.log(), "onPeerHello("));
  EXPECT_EQ(0u, countOf(b.log(), "onOutboundPeerConnectionLost"));

  // The far router goes and comes back on the same ports: the dialler hears of the
  // close, backs off and links again (or the far router, back first, dials it).
  a.stop();
  ASSERT_TRUE(b.waitForLog("onOutboundPeerConnectionLost actual delay", 30s));
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(a.log(), aRegistered) >= 1 || countOf(a.log(), "onPeerHelloResponse(") >= 1; }, 60s))
      << a.endNote() << b.endNote();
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
  RefusingPort nobody;
  const nlohmann::json unanswered = MeshRouter::peerEntry(kUnansweredId, nobody.port());
  ASSERT_TRUE(linkTriangle(a, b, c, {unanswered}, {unanswered}));
  // Past the first dials of the lesser ids (3 s): none dials a peer linked to it.
  ASSERT_TRUE(a.waitForLog(kSecondFailedDial, 30s));
  ASSERT_TRUE(b.waitForLog(kSecondFailedDial, 30s));
  EXPECT_EQ(0u, countOf(a.log(), "sending hello to peer"));
  EXPECT_EQ(1u, countOf(b.log(), "sending hello to peer"));
  EXPECT_EQ(2u, countOf(c.log(), "sending hello to peer"));
}

// A fake peer linked to the first router of a mesh, answering its hello with `id`.
std::unique_ptr<FakePeer> fakePeerFor(const MeshRouter& router, const std::string& id,
                                      std::vector<std::string> capabilities = {}) {
  FakePeerOptions options;
  options.certificatePem = router.identity().certificatePem;  // any leaf of the CA will do
  options.keyPem = router.identity().keyPem;
  options.script = FakePeerScript::answerHello;
  options.id = id;
  options.capabilities = std::move(capabilities);
  return std::make_unique<FakePeer>(options);
}

const char* const kLoopFound = "onPeerLoopDetectionCheck path contains my id";

// A loop-found line: the peer the router sent its copy to, and the time it stamped on
// its hop then.
struct LoopFound {
  std::string peer;
  int64_t sentAtMs = 0;
};
std::vector<LoopFound> loopsFound(const std::string& log) {
  std::vector<LoopFound> found;
  for (size_t at = log.find(kLoopFound); at != std::string::npos; at = log.find(kLoopFound, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const size_t peerAt = line.find(" to peer ");
    const size_t timeAt = line.rfind(" at ");
    if (peerAt == std::string::npos || timeAt == std::string::npos || timeAt < peerAt) continue;
    found.push_back({line.substr(peerAt + 9, timeAt - peerAt - 9), std::stoll(line.substr(timeAt + 4))});
  }
  return found;
}

// A millisecond of the steady clock the routers stamp probe hops with (CLOCK_MONOTONIC,
// one for every process) that has just begun: a hop stamped before the call is earlier,
// one stamped after it is not. Tells two probes sent one after the other apart.
int64_t freshSteadyMs() {
  const int64_t mark = Utils::steadyNowMs() + 1;
  waitUntil([&] { return Utils::steadyNowMs() >= mark; });
  return mark;
}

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
  ASSERT_TRUE(a.waitForLog("id=FAKE-PEER", 30s));

  // The probe enters at A; each copy goes round B and C and back to A, which stops it.
  fake->sendLoopProbe({{{"i", "FAKE-PEER"}, {"c", 1}, {"p", a.id()}, {"ts", 1}}});
  ASSERT_TRUE(a.waitForLog(kLoopFound, 30s, 2));
  // A second probe, told apart by the time A stamps on its hops, takes the same links
  // after the first, which every router handles in order: once both of its copies are
  // back, any further copy of the first would have come too.
  const int64_t second = freshSteadyMs();
  fake->sendLoopProbe({{{"i", "FAKE-PEER"}, {"c", 2}, {"p", a.id()}, {"ts", 2}}});
  auto ofSecond = [&](const LoopFound& found) { return found.sentAtMs >= second; };
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<LoopFound> found = loopsFound(a.log());
    return std::count_if(found.begin(), found.end(), ofSecond) >= 2;
  })) << a.endNote();
  // Each probe's two copies came back over the links A sent them on: one round each way.
  const std::string log = a.log();
  const std::vector<LoopFound> found = loopsFound(log);
  ASSERT_EQ(countOf(log, kLoopFound), found.size()) << "a loop-found line without its hop";
  for (const bool isSecond : {false, true}) {
    SCOPED_TRACE(isSecond ? "second probe" : "first probe");
    std::vector<std::string> peers;
    for (const LoopFound& each : found) {
      if (ofSecond(each) == isSecond) peers.push_back(each.peer);
    }
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, (std::vector<std::string>{b.id(), c.id()}));
  }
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
  ASSERT_TRUE(writeInDescendingIdOrder(
      {{&c, peeringText({MeshRouter::peerEntry(b.id(), b.port()), MeshRouter::peerEntry("FAKE-END", end->port())})},
       {&b, peeringText({MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(c.id(), c.port())})},
       {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port()),
                         MeshRouter::peerEntry("FAKE-START", start->port())})}}));
  ASSERT_TRUE(a.waitForLog("inbound peer has registered for " + b.id(), 30s));
  ASSERT_TRUE(b.waitForLog("inbound peer has registered for " + c.id(), 30s));
  ASSERT_TRUE(a.waitForLog("id=FAKE-START", 30s));
  ASSERT_TRUE(c.waitForLog("id=FAKE-END", 30s));

  start->sendLoopProbe(nlohmann::json::array());
  ASSERT_TRUE(waitUntil([&] { return !end->loopProbes().empty(); }, 30s));
  // A second probe along the same links, told apart by the time A stamps on its hop:
  // once it is at the far end, any second copy of the first would be there too.
  const int64_t second = freshSteadyMs();
  start->sendLoopProbe(nlohmann::json::array());
  auto stampedByA = [](const nlohmann::json& probe) {
    const nlohmann::json& path = probe["path"];
    return path.is_array() && !path.empty() && path[0]["ts"].is_number() ? path[0]["ts"].get<int64_t>() : 0;
  };
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<nlohmann::json> probes = end->loopProbes();
    return std::any_of(probes.begin(), probes.end(), [&](const nlohmann::json& p) { return stampedByA(p) >= second; });
  })) << a.endNote() << b.endNote() << c.endNote();
  const std::vector<nlohmann::json> received = end->loopProbes();
  ASSERT_EQ(2u, received.size());
  EXPECT_LT(stampedByA(received[0]), second);
  EXPECT_GE(stampedByA(received[1]), second);
  for (const nlohmann::json& probe : received) {
    const nlohmann::json& path = probe["path"];
    ASSERT_EQ(3u, path.size()) << path.dump();
    const std::string expected[][2] = {{a.id(), b.id()}, {b.id(), c.id()}, {c.id(), "FAKE-END"}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(path[i]["i"], expected[i][0]) << path.dump();
      EXPECT_EQ(path[i]["p"], expected[i][1]) << path.dump();
      EXPECT_TRUE(path[i]["c"].is_number_unsigned()) << path.dump();
      EXPECT_TRUE(path[i]["ts"].is_number_unsigned()) << path.dump();
    }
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

  ASSERT_TRUE(router.waitForLog("drop & fatal level report", 30s));
  EXPECT_GE(fake.roundtripRequests(), 1u);
  // The link was shut down; the router hears of it and dials again while the command waits.
  ASSERT_TRUE(router.waitForLog("onOutboundPeerConnectionLost", 30s));
  ASSERT_TRUE(waitUntil([&] { return fake.sessionTimes().size() >= 2; }, 30s)) << router.endNote();
  pki_.writeFile("round-trip-go", "");
  std::string written;
  ASSERT_TRUE(waitUntil(
      [&] {
        written = readWholeFile(output);
        return !written.empty() && written.back() == '\n';
      },
      30s))
      << written << router.endNote();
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
  ASSERT_TRUE(waitUntil([&] { return fake.sessionTimes().size() >= 4; }, 60s)) << router.endNote();
  const std::vector<int64_t> times = fake.sessionTimes();
  // Each wait is at least its delta of 1.5, 3 and 4.5 s (a loaded machine only makes it
  // longer; less a millisecond for the clock's truncation): a redial at the shortest
  // interval would come back within 3 s every time.
  const int64_t deltas[] = {1500, 3000, 4500};
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(times[i + 1] - times[i], deltas[i] - 1) << "wait " << i;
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
  EXPECT_TRUE(a.waitForLog("far-end is not allowed to connect to domain 'beta.test'", 30s));
  EXPECT_TRUE(b.waitForLog("onOutboundPeerConnectionLost actual delay", 30s, 2));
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
  EXPECT_TRUE(client.waitForClose(20s));
  EXPECT_TRUE(router.waitForLog("far-end is this zt - ignoring", 20s));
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
  ASSERT_TRUE(a.waitForLog("loaded new peering configuration", 30s));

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
  ASSERT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, 20s).has_value());
  ASSERT_TRUE(client.sendMessage(TestClient::opPeerHello, 2, hello("MESH-Z")));
  EXPECT_TRUE(client.waitForClose(20s));
  EXPECT_TRUE(a.waitForLog("the link already belongs to peer '" + b.id() + "' - closing", 20s));
  client.close();
  ASSERT_TRUE(a.waitForLog("inbound peer has dropped", 20s));

  ASSERT_TRUE(b.start());
  const std::string registered = "inbound peer has registered for " + b.id();
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(a.log(), registered) >= 2 || countOf(a.log(), "onPeerHelloResponse(") >= 1; }, 60s))
      << a.endNote() << b.endNote();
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
  ASSERT_TRUE(router.waitForLog("loaded new peering configuration", 30s));

  // Add a peer: dialled, hello received.
  const std::string withPeer = peeringText({MeshRouter::peerEntry("FAKE-PEER", fake.port())});
  router.writePeering(withPeer);
  ASSERT_TRUE(waitUntil([&] { return !fake.hellos().empty(); }, 30s)) << router.endNote();
  EXPECT_EQ(router.id(), fake.hellos().front()["id"]);
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 30s));

  // The same bytes again: noticed, nothing applied.
  router.writePeering(withPeer);
  EXPECT_TRUE(router.waitForLog("loaded peering configuration but no change", 30s));
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));

  // Disable the peer: its tracker and link go.
  nlohmann::json disabled = MeshRouter::peerEntry("FAKE-PEER", fake.port());
  disabled["enabled"] = false;
  router.writePeering(peeringText({disabled}));
  EXPECT_TRUE(router.waitForLog("removed peer connection to [FAKE-PEER]", 30s));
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
  ASSERT_TRUE(router.waitForLog("loaded new peering configuration", 30s));
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-PEER", fake.port())}));
  sem_t* semaphore = sem_open(router.semaphoreName().c_str(), 0);
  ASSERT_NE(SEM_FAILED, semaphore);
  sem_post(semaphore);
  sem_close(semaphore);
  EXPECT_TRUE(router.waitForLog("onCheckConfigurationSignalled", 30s));
  EXPECT_TRUE(waitUntil([&] { return !fake.hellos().empty(); }, 30s)) << router.endNote();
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
  ASSERT_TRUE(writeInDescendingIdOrder({{&b, peeringText({MeshRouter::peerEntry(a.id(), a.port())})},
                                        {&a, peeringText({MeshRouter::peerEntry(b.id(), b.port())})}}));
  ASSERT_TRUE(b.waitForLog("onPeerHelloResponse(", 30s));

  // The report is rewritten every second; a read may meet a file being written.
  nlohmann::json peers;
  EXPECT_TRUE(waitUntil(
      [&] {
        const nlohmann::json report = nlohmann::json::parse(readWholeFile(reportPath), nullptr, false);
        if (report.is_discarded() || !report.contains("links")) return false;
        peers = report["links"]["peers"];
        return peers["configuredConnectedCount"] == 1;
      },
      30s))
      << peers.dump() << b.endNote();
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
      30s))
      << graph << b.endNote();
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
  // The linked peer takes round trips, which the router asks for once a second from the
  // same periodic pass that dials its peers: they mark how far that pass has got.
  router.configuration()["peerRtTestIntervalMs"] = 1000;
  std::unique_ptr<FakePeer> linked = fakePeerFor(router, "FAKE-LINKED", {"peerRt"});
  std::unique_ptr<FakePeer> next = fakePeerFor(router, "FAKE-NEXT");
  ASSERT_TRUE(linked->listening()) << linked->lastError();
  ASSERT_TRUE(next->listening()) << next->lastError();
  router.writePeering(peeringText({MeshRouter::peerEntry("FAKE-LINKED", linked->port())}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 30s));

  // 60 KB: a valid list beside 30,000 nested arrays.
  nlohmann::json peers = nlohmann::json::array(
      {MeshRouter::peerEntry("FAKE-LINKED", linked->port()), MeshRouter::peerEntry("FAKE-NEXT", next->port())});
  router.writePeering(R"({"peers":)" + peers.dump() + R"(,"x":)" + std::string(30000, '[') +
                      std::string(30000, ']') + "}");
  ASSERT_TRUE(router.waitForLog("E/Zentrail: failed to deserialize peering configuration", 30s));
  // Past the next peer's first dial (at most 2 s after a list is applied, by a pass of
  // the next second): five more round trips span at least four seconds of those passes.
  const size_t roundTrips = linked->roundtripRequests();
  ASSERT_TRUE(waitUntil([&] { return linked->roundtripRequests() >= roundTrips + 5; }, 60s)) << router.endNote();
  EXPECT_TRUE(router.isRunning()) << router.endNote();
  EXPECT_TRUE(next->hellos().empty());
  EXPECT_EQ(1u, linked->sessionTimes().size());
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));

  // Still serving: the same list without the nesting is applied.
  router.writePeering(nlohmann::json{{"peers", peers}}.dump());
  EXPECT_TRUE(waitUntil([&] { return !next->hellos().empty(); }, 30s)) << router.endNote();
  EXPECT_EQ(1u, linked->sessionTimes().size());
}

// Only an explicit empty list removes the peers: a document that is not an object or
// has no "peers" (a typo of the key) is a load failure that keeps the mesh.
TEST_F(MeshEndToEndTest, PeeringDocumentWithoutAPeersListKeepsTheLinkedPeer) {
  MeshRouter& router = add("P");
  std::unique_ptr<FakePeer> fake = fakePeerFor(router, "FAKE-PEER");
  ASSERT_TRUE(fake->listening()) << fake->lastError();
  const nlohmann::json entry = MeshRouter::peerEntry("FAKE-PEER", fake->port());
  router.writePeering(peeringText({entry}));
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.waitForLog("onPeerHelloResponse(", 30s));

  const char* const documents[] = {"null", "[1,2,3]", "{}", R"({"peer": []})", R"({"peers": null})"};
  size_t refused = 0;
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    router.writePeering(document);
    ASSERT_TRUE(router.waitForLog("E/Zentrail: failed to deserialize peering configuration", 30s, ++refused));
  }
  // A valid list that adds a peer: the router applies lists in the order it read them,
  // so once the new peer is added, a refused document would have done its harm.
  RefusingPort nobody;
  router.writePeering(peeringText({entry, MeshRouter::peerEntry(kUnansweredId, nobody.port())}));
  ASSERT_TRUE(router.waitForLog(std::string("adding peer connection [") + kUnansweredId, 30s));
  EXPECT_EQ(0u, countOf(router.log(), "removed peer connection"));
  EXPECT_EQ(1u, fake->sessionTimes().size());

  router.writePeering(R"({"peers": []})");
  EXPECT_TRUE(router.waitForLog("removed peer connection to [FAKE-PEER]", 30s));
}

}  // namespace
