// The mesh on fake links: the tie-break and back-off rules, the tracker state table,
// the hello and answer tables, the peering loader and the application of peering lists.
// The clock and the random source are the fake host's, so no test waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeLink.h"
#include "net/WireMessage.h"
#include "router/DomainIds.h"
#include "router/mesh/PeerDialSchedule.h"
#include "router/mesh/PeerMesh.h"
#include "router/mesh/PeeringLoader.h"

namespace {

using ConfigurationObjects::PeeringConfiguration;
using ConfigurationObjects::ZentrailPeer;

// Op numbers used to filter a fake link's sent payloads. Hello payloads are read under kHelloOp
// and hello answers under kAnswerOp, both through payloadsOf.
constexpr uint16_t kHelloOp = 12;
constexpr uint16_t kAnswerOp = 13;

// The mesh's host is reduced to fields a test sets and vectors that log each call the mesh makes.
// A test drives time, randomness, load refusal and link building by assigning fields, then checks
// what the mesh posted or registered.
class FakeMeshHost : public IMeshHost {
 public:
  // Tests move the clock only by adding to now, for example += 3000 to reach a first-dial time.
  // Due times written as now - 1 - k, with k below 1000, stay well above zero.
  int64_t now = 1000000;
  // Every meshRandom64 call returns this value unchanged. Left at 0, it makes each back-off wait
  // equal its delta, so expected reconnect times are exact: 1500 after one failure.
  uint64_t random = 0;
  // makeOutboundLink pre-increments this, so the first link built gets id 101.
  uint64_t nextId = 100;
  // The answer canAcceptConnection gives. Setting it to false makes peerHello refuse the link.
  bool accept = true;
  // When set, makeOutboundLink returns null instead of a link.
  bool failBuild = false;
  // Holds one reference to every link built. This is the "host's record" counted in the
  // referenceCount expectations below.
  std::vector<RefPtr<FakeLink>> made;
  // Ids the mesh posted for inbound loss. HelloTable compares this to {700} to see a duplicate
  // hello dropped.
  std::vector<uint64_t> inboundLostPosted;
  // Ids the mesh posted for outbound loss. HelloAnswerTable checks that an answer on a link not
  // dialling lands here.
  std::vector<uint64_t> outboundLostPosted;
  std::vector<uint64_t> streamsRegisteredOn;
  std::vector<uint64_t> unsubscribed;

  int64_t meshNowMs() const override { return now; }
  uint64_t meshRandom64() override { return random; }
  // The peer entry is ignored. Host, port, sni, peerId and policies seen on the fake link later
  // were therefore filled in by the mesh, not by this builder.
  RefPtr<IConnection> makeOutboundLink(const ZentrailPeer&) override {
    if (failBuild) return nullptr;
    RefPtr<FakeLink> link = makeRef<FakeLink>(++nextId, ctPeerOutbound);
    // A freshly built outbound link starts unlinked. The tracker test expects linked to still be
    // false.
    link->linked = false;
    made.push_back(link);
    return link;
  }
  event_base* pickIoPool() override { return nullptr; }
  bool canAcceptConnection() override { return accept; }
  // Records the link id only. No test here reads the list back.
  void unsubscribeAllPeerKeys(IConnection& link) override { unsubscribed.push_back(link.getId()); }
  void registerStreamsWithPeer(IConnection& link) override { streamsRegisteredOn.push_back(link.getId()); }
  bool hasStreams() const override { return true; }
  // Does nothing, so routing-table cleanup plays no part in these tests.
  void removeDuplicatePeerRoutingEntries(const std::string&, const IConnection*) override {}
  void postOutboundPeerConnectionLost(uint64_t id) override { outboundLostPosted.push_back(id); }
  void postInboundPeerConnectionLost(uint64_t id) override { inboundLostPosted.push_back(id); }
};

// Builds a minimal peer entry on the loopback address. The port parameter lets tests show a port
// change (8000, then 8001). The id is passed as given, and the mesh upper-cases it: router-z is
// tracked as ROUTER-Z.
ZentrailPeer makePeer(const std::string& id, int32_t port = 7443) {
  ZentrailPeer peer;
  peer.id = id;
  peer.host.address = "127.0.0.1";
  peer.host.port = port;
  return peer;
}

// Wires one PeerMesh to the fixture's own connection map, tracker map, settings and fakes. Tests
// can then both drive the mesh through its methods and reach straight into the maps it works on.
class PeerMeshTest : public ::testing::Test {
 protected:
  PeerMeshTest() {
    // ROUTER-M sorts between ROUTER-A/B and ROUTER-Z. It is the lesser id against ROUTER-Z, so a
    // ROUTER-Z tracker's first dial waits the fixed 3000 ms.
    settings.ownId = "ROUTER-M";
    settings.name = "middle";
    // A peer entry without a key takes this certificate and key pair instead of its own.
    settings.ownCertificate.certificate = "OWN-CERT";
    settings.ownCertificate.key = "OWN-KEY";
  }

  // A configured peer's tracker, put in `state` (with the live link that state has).
  PeerConnectionTracker& configured(const std::string& id, PeerConnectionState state = pcsNotLinked) {
    // Goes through applyPeeringConfiguration, so the tracker and its outbound object are built
    // exactly as a loaded peering list would build them.
    PeeringConfiguration list;
    list.peers.push_back(makePeer(id));
    mesh.applyPeeringConfiguration(list);
    // Trackers are keyed by the upper-cased id. at() throws if the mesh skipped the peer, for
    // example the router's own id.
    PeerConnectionTracker& tracker = *trackers.at(id);
    // The state is written directly, bypassing the mesh's events, so a table row can start from
    // any state.
    tracker.state = state;
    // Linked outbound also needs the link in the connection map and set as the tracker's live
    // link. Without these, loss and hello handlers would see an inconsistent tracker.
    if (state == pcsLinkedOutbound) {
      connections.insert(tracker.outboundLink->getId(), tracker.outboundLink);
      tracker.setLiveLink(tracker.outboundLink.get());
    }
    return tracker;
  }
  // The static_cast holds because FakeMeshHost::makeOutboundLink only ever builds FakeLinks.
  FakeLink& outboundOf(const std::string& id) { return static_cast<FakeLink&>(*trackers.at(id)->outboundLink); }
  // An inbound peer link in the connection map, as the hello handler leaves it.
  RefPtr<FakeLink> inbound(uint64_t id, const std::string& peerId) {
    // Inbound links start unlinked. An accepted hello sets linked to true, which HelloTable
    // checks.
    RefPtr<FakeLink> link = makeRef<FakeLink>(id, ctPeerInbound);
    link->peerId = peerId;
    link->linked = false;
    connections.insert(id, link);
    return link;
  }
  // Returns a null json when nothing was sent under op, so is_null() means "no answer". Otherwise
  // it parses only the most recent payload.
  static nlohmann::json lastPayload(const FakeLink& link, uint16_t op) {
    std::vector<std::string> payloads = link.payloadsOf(op);
    return payloads.empty() ? nlohmann::json() : nlohmann::json::parse(payloads.back());
  }

  MeshSettings settings;
  FakeRoutingHost routing;
  FakeMeshHost host;
  ConnectionMap connections;
  PeerTrackerMap trackers;
  // Declared last because members are built in declaration order. The maps, settings and fakes
  // passed by reference already exist when the mesh is constructed, and they outlive it on
  // destruction.
  PeerMesh mesh{connections, trackers, settings, host, routing};
};

// ---- Dial schedule ----------------------------------------------------------------------

TEST(PeerDialSchedule, FirstDialTieBreak) {
  struct Case {
    const char* own;
    const char* peer;
    // A delay of -1 means time 0 is expected: due at the first dial pass regardless of now.
    int64_t expectedDelay;  // -1: at the first dial pass (time 0)
  };
  // The lesser id always waits a fixed 3000 ms. The greater id waits a pair hash mod 2000, which
  // is below 2000 and so always sooner. The ABC/AB row derives its delay from pairHash itself
  // rather than a literal.
  const Case cases[] = {
      {"A", "B", 3000},           // lesser id waits
      {"B", "A", 1452},           // FNV-1a("BA") mod 2000
      {"AB", "ABC", 3000},        // a prefix is less
      {"ABC", "AB", static_cast<int64_t>(PeerDialSchedule::pairHash("ABC", "AB") % 2000)},
      {"SAME", "SAME", -1},       // equal ids: no tie to break
  };
  // Expectations are written as now + delay, so any now works. A result of 0 is never relative to
  // now.
  const int64_t now = 500000;
  for (const Case& c : cases) {
    const int64_t at = PeerDialSchedule::firstConnectTime(c.own, c.peer, now);
    if (c.expectedDelay < 0) {
      EXPECT_EQ(0, at) << c.own << "/" << c.peer;
    } else {
      // Checks the absolute due time, not a delay, so an off-by-now error also fails.
      EXPECT_EQ(now + c.expectedDelay, at) << c.own << "/" << c.peer;
    }
  }
  // Of a pair the greater id always dials first.
  EXPECT_LT(PeerDialSchedule::firstConnectTime("ROUTER-B", "ROUTER-A", now),
            PeerDialSchedule::firstConnectTime("ROUTER-A", "ROUTER-B", now));
}

TEST(PeerDialSchedule, BackOffGrowsByATenthToItsCeilingAndWaitsUpToTwiceTheDelta) {
  // Each step adds a tenth of the 15 s ceiling (1500 ms), starting from 0. It climbs 1500, 3000, …
  // 15000, and the last entry shows it stays at 15000 once there.
  const uint64_t expected[] = {1500, 3000, 4500, 6000, 7500, 9000, 10500, 12000, 13500, 15000, 15000};
  uint64_t delta = 0;
  for (uint64_t want : expected) {
    // The wait is the delta plus a random share below the delta. Random 0 adds nothing (wait =
    // delta). Random want-1 adds want-1, giving 2*want-1, the longest possible wait.
    const PeerDialSchedule::BackOff low = PeerDialSchedule::nextBackOff(delta, 15, 0);
    const PeerDialSchedule::BackOff high = PeerDialSchedule::nextBackOff(delta, 15, want - 1);
    EXPECT_EQ(want, low.deltaMs);
    EXPECT_EQ(want, low.waitMs);
    EXPECT_EQ(2 * want - 1, high.waitMs);
    // Each step grows from the previous step's delta, as the mesh chains reconnect delays.
    delta = low.deltaMs;
  }
  // A ceiling of 0 would divide by zero: the default takes its place.
  const PeerDialSchedule::BackOff zero = PeerDialSchedule::nextBackOff(0, 0, 12345);
  EXPECT_EQ(1500u, zero.deltaMs);
  EXPECT_GE(zero.waitMs, 1500u);
  EXPECT_LT(zero.waitMs, 3000u);
  // With a 2 s ceiling the step is 200 ms: 1000 + 200 = 1200. Then 1900 + 200 = 2100 is clamped to
  // 2000.
  EXPECT_EQ(1200u, PeerDialSchedule::nextBackOff(1000, 2, 0).deltaMs);
  EXPECT_EQ(2000u, PeerDialSchedule::nextBackOff(1900, 2, 0).deltaMs);  // the ceiling of 2 s
}

// ---- Building outbound objects and trackers ----------------------------------------------

TEST_F(PeerMeshTest, OutboundObjectTakesTheEntryAndTheOwnCertificateWhenTheEntryLacksAKey) {
  // The lower-case id checks upper-casing. Port 9000 checks the port is copied onto the link.
  ZentrailPeer peer = makePeer("router-z", 9000);
  peer.certificate.certificate = "PEER-CERT";  // no key: the router's own pair
  peer.sni = "z.test";
  // The link stores the leaf policy as an integer, and olpNotLeaf shows up as 2 there.
  peer.outboundLeafPolicy = ConfigurationObjects::olpNotLeaf;
  // createPeerTracker builds a tracker and its outbound object but does not insert either into the
  // fixture's maps.
  std::unique_ptr<PeerConnectionTracker> tracker = mesh.createPeerTracker(peer);
  ASSERT_TRUE(tracker);
  EXPECT_EQ("ROUTER-Z", tracker->id);
  EXPECT_EQ(pcsNotLinked, tracker->state);
  EXPECT_EQ("OWN-CERT", tracker->peer.certificate.certificate);
  EXPECT_EQ("OWN-KEY", tracker->peer.certificate.key);
  auto& link = static_cast<FakeLink&>(*tracker->outboundLink);
  EXPECT_EQ("ROUTER-Z", link.peerId);
  EXPECT_EQ("127.0.0.1", link.host);
  EXPECT_EQ(9000, link.port);
  EXPECT_EQ("z.test", link.sni);
  EXPECT_EQ(ctPeerOutbound, link.getType());
  EXPECT_EQ(2, link.outboundLeafPolicy);
  EXPECT_FALSE(link.linked);
  EXPECT_EQ(host.now + 3000, link.nextConnectTime);  // "ROUTER-M" < "ROUTER-Z"
  EXPECT_EQ(2, link.referenceCount());               // tracker + the host's record
}

TEST_F(PeerMeshTest, WebSocketEntryGetsTheDefaultPathAndABadTlsPolicyThrows) {
  // The entry gives no path, so the mesh supplies the default WebSocket path.
  ZentrailPeer peer = makePeer("WS");
  peer.protocol = ConfigurationObjects::ppWebSocket;
  // With TLS not required and the entry's default TLS policy, the link is built without TLS.
  settings.webSocketRequireTls = false;
  RefPtr<IConnection> link = mesh.createOutboundPeerConnection(peer);
  auto& fake = static_cast<FakeLink&>(*link);
  EXPECT_EQ("qvx-zentrail-v1", fake.path);
  EXPECT_TRUE(fake.webSocket);
  EXPECT_FALSE(fake.webSocketTls);
  ZentrailPeer bad = makePeer("WS");
  bad.protocol = ConfigurationObjects::ppWebSocket;
  // An enum value the mesh does not accept makes createOutboundPeerConnection throw rather than
  // build a link.
  bad.outboundWebSocketTlsPolicy = static_cast<ConfigurationObjects::PeerWebSocketTlsPolicy>(3);
  EXPECT_THROW(mesh.createOutboundPeerConnection(bad), std::runtime_error);
}

// ---- Dial pass ------------------------------------------------------------------------------

TEST_F(PeerMeshTest, DialPassStartsOnlyOnceTheConnectTimeHasPassed) {
  // ROUTER-Z is the greater id, so this router waits 3000 ms before its first dial.
  configured("ROUTER-Z");
  FakeLink& link = outboundOf("ROUTER-Z");
  host.now += 3000;  // equal, not past
  mesh.dialPass();
  EXPECT_EQ(0, link.starts);
  // One millisecond past the due time: the check is strictly greater than.
  host.now += 1;
  mesh.dialPass();
  EXPECT_EQ(1, link.starts);
  // A started dial puts the tracker in progress and flags the link, which is what keeps later
  // passes from starting it again.
  EXPECT_EQ(pcsInprogress, trackers.at("ROUTER-Z")->state);
  EXPECT_TRUE(link.connectInProgress);
  mesh.dialPass();  // in progress: not dialled again
  EXPECT_EQ(1, link.starts);
}

TEST_F(PeerMeshTest, DialThatCannotStartIsALossWithBackOffNotAnEndlessInProgress) {
  PeerConnectionTracker& tracker = configured("ROUTER-Z");
  FakeLink& link = outboundOf("ROUTER-Z");
  // A start that fails at once must be handled like a lost dial. Otherwise the tracker would sit
  // in pcsInprogress with nothing running.
  link.startResult = false;
  host.now += 5000;
  mesh.dialPass();
  EXPECT_EQ(pcsNotLinked, tracker.state);
  EXPECT_EQ(1u, tracker.failedConnections);
  // The failed start counts as one failure, is stopped and clears the in-progress flag.
  EXPECT_EQ(1, link.stops);
  EXPECT_FALSE(link.connectInProgress);
  // One back-off step from a delay of 0 with random 0: a delta and wait of 1500.
  EXPECT_EQ(1500, link.reconnectDelayMs);
  EXPECT_EQ(host.now + 1500, link.nextConnectTime);
  // 1501 passes the 1500 ms wait strictly, so the next pass dials again.
  host.now += 1501;
  link.startResult = true;
  mesh.dialPass();
  EXPECT_EQ(2, link.starts);  // dialled again
}

TEST_F(PeerMeshTest, PeeringFileOfAThousandDuePeersIsDialledABoundedNumberPerPassOldestFirst) {
  constexpr int kPeers = 1000;
  PeeringConfiguration list;
  for (int i = 0; i < kPeers; ++i) list.peers.push_back(makePeer("ROUTER-P" + std::to_string(i)));
  mesh.applyPeeringConfiguration(list);
  ASSERT_EQ(static_cast<size_t>(kPeers), trackers.size());
  // Distinct due times, all passed, in an order unrelated to the map's.
  std::vector<FakeLink*> links;
  for (int i = 0; i < kPeers; ++i) {
    FakeLink& link = outboundOf("ROUTER-P" + std::to_string(i));
    // 7919 shares no factor with 1000, so (i * 7919) % 1000 visits each of 0..999 once. Every link
    // gets a distinct past due time, scrambled against index order.
    link.nextConnectTime = host.now - 1 - (i * 7919) % kPeers;
    links.push_back(&link);
  }
  // Puts every link strictly past due, including the newest at now - 1.
  host.now += 1;
  auto started = [&] {
    size_t count = 0;
    for (const FakeLink* link : links) count += static_cast<size_t>(link->starts);
    return count;
  };

  mesh.dialPass();
  // The first pass starts exactly the per-pass bound, out of 1000 due peers.
  ASSERT_EQ(PeerMesh::kMaxDialsPerPass, started());
  // The oldest due went first; the others still wait, due as before.
  int64_t newestStarted = 0;
  int64_t oldestWaiting = INT64_MAX;
  for (const FakeLink* link : links) {
    if (link->starts != 0) {
      newestStarted = std::max(newestStarted, link->nextConnectTime);
    } else {
      oldestWaiting = std::min(oldestWaiting, link->nextConnectTime);
      EXPECT_FALSE(link->connectInProgress);
      EXPECT_EQ(pcsNotLinked, trackers.at(link->peerId)->state);
    }
  }
  // Every started link was due earlier than every waiting one, so the pass took the oldest dues
  // first.
  EXPECT_LT(newestStarted, oldestWaiting);

  // The later passes dial the rest as the earlier dials connect, each peer once, the
  // bound never passed.
  const size_t passes = (kPeers + PeerMesh::kMaxDialsPerPass - 1) / PeerMesh::kMaxDialsPerPass;
  for (size_t pass = 1; pass < passes; ++pass) {
    for (FakeLink* link : links) {
      // outboundEstablished clears connectInProgress and leaves the tracker in pcsInprogress. The
      // in-progress bound is therefore freed, and the next pass may start a full batch.
      if (link->connectInProgress) mesh.outboundEstablished(link->getId());
    }
    const size_t before = started();
    host.now += 1000;
    mesh.dialPass();
    EXPECT_LE(started() - before, PeerMesh::kMaxDialsPerPass) << "pass " << pass;
  }
  // Each peer was started exactly once, and none linked, since no hello answer was given.
  for (const FakeLink* link : links) {
    EXPECT_EQ(1, link->starts) << link->peerId;
    EXPECT_EQ(pcsInprogress, trackers.at(link->peerId)->state) << link->peerId;
  }
}

// A far end that never answers a SYN holds a dial for minutes: pass after pass, such
// dials must not pile up. Each way a dial ends (it connects, it fails or its time-out
// cuts it, an inbound hello wins) frees its place for the oldest due peer.
TEST_F(PeerMeshTest, DialsInProgressStayWithinTheBoundAndEachEndFreesAPlaceForTheOldestDue) {
  // Enough peers to fill the in-progress bound and still leave two passes' worth waiting behind
  // it.
  const size_t kPeers = PeerMesh::kMaxDialsInProgress + 2 * PeerMesh::kMaxDialsPerPass;
  auto name = [](size_t i) { return "ROUTER-P" + std::to_string(i); };
  PeeringConfiguration list;
  for (size_t i = 0; i < kPeers; ++i) list.peers.push_back(makePeer(name(i)));
  mesh.applyPeeringConfiguration(list);
  std::vector<FakeLink*> links;
  for (size_t i = 0; i < kPeers; ++i) {
    FakeLink& link = outboundOf(name(i));
    // Scrambles due times against index order, all in the past, so "oldest due" is not simply the
    // first index.
    link.nextConnectTime = host.now - 1 - static_cast<int64_t>((i * 7919) % kPeers);
    links.push_back(&link);
  }
  auto count = [&](auto&& pick) {
    size_t n = 0;
    for (const FakeLink* link : links) n += pick(*link) ? 1 : 0;
    return n;
  };
  auto inProgress = [&] { return count([](const FakeLink& link) { return link.connectInProgress; }); };
  auto started = [&] { return count([](const FakeLink& link) { return link.starts != 0; }); };
  // The next peer due among those never dialled.
  auto oldestWaiting = [&]() -> FakeLink* {
    FakeLink* oldest = nullptr;
    for (FakeLink* link : links) {
      if (link->starts == 0 && (oldest == nullptr || link->nextConnectTime < oldest->nextConnectTime)) oldest = link;
    }
    return oldest;
  };

  // Nothing ends: the passes fill the bound and go no further.
  for (int pass = 0; pass < 10; ++pass) {
    host.now += 1000;
    mesh.dialPass();
    ASSERT_LE(inProgress(), PeerMesh::kMaxDialsInProgress) << "pass " << pass;
  }
  ASSERT_EQ(PeerMesh::kMaxDialsInProgress, inProgress());
  ASSERT_EQ(PeerMesh::kMaxDialsInProgress, started());
  int64_t newestStarted = INT64_MIN;
  for (const FakeLink* link : links) {
    if (link->starts != 0) newestStarted = std::max(newestStarted, link->nextConnectTime);
  }
  // Even when filling the bound over several passes, the oldest dues went first.
  EXPECT_LT(newestStarted, oldestWaiting()->nextConnectTime);

  // Three ways a dial ends, each with the tracker state it leaves. Each must free exactly one
  // place for the next due peer.
  struct Ending {
    const char* name;
    std::function<void(FakeLink&)> end;
    PeerConnectionState after;
  };
  // Ids for the inbound links the hello ending creates, pre-incremented before each use.
  uint64_t inboundId = 900000;
  const Ending endings[] = {
      {"connects", [&](FakeLink& link) { mesh.outboundEstablished(link.getId()); }, pcsInprogress},
      {"fails or times out", [&](FakeLink& link) { mesh.outboundLost(link.getId()); }, pcsNotLinked},
      {"an inbound hello wins",
       [&](FakeLink& link) {
         // An inbound hello from the peer whose dial is running. HelloTable shows this links the
         // tracker inbound and stops the outbound dial.
         inbound(++inboundId, link.peerId);
         mesh.peerHello(inboundId, 1, link.peerId, "in", "", 0);
       },
       pcsLinkedInbound},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // Picks the last in-progress link in vector order as the one to end.
    FakeLink* ending = nullptr;
    for (FakeLink* link : links) {
      if (link->connectInProgress) ending = link;
    }
    ASSERT_NE(nullptr, ending);
    const int startsBefore = ending->starts;
    e.end(*ending);
    EXPECT_EQ(e.after, trackers.at(ending->peerId)->state);
    FakeLink* next = oldestWaiting();
    ASSERT_NE(nullptr, next);
    const size_t startedBefore = started();
    host.now += 1000;
    mesh.dialPass();
    // Exactly one new start: the oldest waiting peer. The count is back at the bound, and the
    // ended link was not started again.
    EXPECT_EQ(startedBefore + 1, started());
    EXPECT_EQ(1, next->starts) << "not the oldest due";
    EXPECT_EQ(PeerMesh::kMaxDialsInProgress, inProgress());
    EXPECT_EQ(startsBefore, ending->starts);
  }
  // A failed dial keeps its place until its socket is closed on its i/o thread.
  {
    FakeLink* closing = nullptr;
    for (FakeLink* link : links) {
      if (link->connectInProgress) closing = link;
    }
    ASSERT_NE(nullptr, closing);
    // Marks the failed link's socket as still closing. While set, the mesh keeps counting that
    // dial against the in-progress bound.
    closing->transportBeingFreed = true;
    mesh.outboundLost(closing->getId());
    const size_t startedBefore = started();
    host.now += 1000;
    mesh.dialPass();
    EXPECT_EQ(startedBefore, started()) << "a dial started while a failed one's socket was still open";
    // Once the socket is closed, the next pass may take the freed place.
    closing->transportBeingFreed = false;
    host.now += 1000;
    mesh.dialPass();
    EXPECT_EQ(startedBefore + 1, started()) << "the closed socket did not free its place";
  }
  // The failed dial kept its back-off (the fake random source adds nothing to it).
  const FakeLink* failed = nullptr;
  for (const FakeLink* link : links) {
    if (trackers.at(link->peerId)->state == pcsNotLinked && link->starts != 0) failed = link;
  }
  ASSERT_NE(nullptr, failed);
  // With random 0, one back-off step from 0 gives 1500, and a single failure is recorded.
  EXPECT_EQ(1500, failed->reconnectDelayMs);
  EXPECT_EQ(1u, trackers.at(failed->peerId)->failedConnections);

  // A peer added later is dialled in its turn, after the peers due before it, once
  // the dials ahead of it connect.
  list.peers.push_back(makePeer("ROUTER-Z-LATER"));
  mesh.applyPeeringConfiguration(list);
  FakeLink& later = outboundOf("ROUTER-Z-LATER");
  // Each pass connects every in-progress dial, freeing the bound, and stops as soon as the late
  // peer has started. There are at most ten passes.
  for (int pass = 0; pass < 10 && later.starts == 0; ++pass) {
    for (FakeLink* link : links) {
      if (link->connectInProgress) mesh.outboundEstablished(link->getId());
    }
    host.now += 1000;
    mesh.dialPass();
  }
  ASSERT_EQ(1, later.starts);
  EXPECT_EQ(nullptr, oldestWaiting()) << "a peer due earlier still waits";
  mesh.outboundEstablished(later.getId());
  // After the answer to its hello, a dialling tracker becomes linked outbound.
  mesh.peerHelloResponse(later.getId(), "ROUTER-Z-LATER", "later", "", 0);
  EXPECT_EQ(pcsLinkedOutbound, trackers.at("ROUTER-Z-LATER")->state);
}

// ---- State table of the link events ----------------------------------------------------------

TEST_F(PeerMeshTest, OutboundEventsStateTable) {
  struct Case {
    const char* name;
    PeerConnectionState from;
    // True runs outboundEstablished on the link; false runs outboundLost.
    bool established;   // else lost
    bool inMapBefore;   // the link had connected (lost events)
    bool otherLinkOfPeer;
    PeerConnectionState to;
    uint64_t failures;
    bool stopped;
    bool inMapAfter;
    int64_t nextConnectDelay;  // -1: not checked
  };
  // A counted failure grows the preset 3000 ms delay by one 1500 step to 4500. A loss while the
  // peer is linked another way counts no failure and keeps 3000.
  const Case cases[] = {
      {"established while dialling", pcsInprogress, true, false, false, pcsInprogress, 0, false, true, -1},
      {"established while linked inbound", pcsLinkedInbound, true, false, false, pcsLinkedInbound, 0, true, false, -1},
      {"lost before connecting", pcsInprogress, false, false, false, pcsNotLinked, 1, true, false, 4500},
      {"lost while linked outbound", pcsLinkedOutbound, false, true, false, pcsNotLinked, 1, true, false, 4500},
      {"lost after TLS, peer linked another way", pcsInprogress, false, true, true, pcsNotLinked, 0, true, false,
       3000},
      {"redundant attempt lost while linked inbound", pcsLinkedInbound, false, false, false, pcsLinkedInbound, 0,
       true, false, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from empty maps. takeAll removes every entry from the connection map.
    trackers.clear();
    connections.takeAll();
    PeerConnectionTracker& tracker = configured("ROUTER-Z", c.from);
    FakeLink& link = outboundOf("ROUTER-Z");
    link.connectInProgress = true;
    // Preset so that a back-off step shows up as 4500, while an untouched delay stays 3000.
    link.reconnectDelayMs = 3000;
    // A blocked token that the established case must clear.
    link.addBlockedToken(5);
    // A link that got past connecting sits in the connection map. The lost cases use this to tell
    // "before connecting" from "after TLS".
    if (c.inMapBefore) connections.insert(link.getId(), tracker.outboundLink);
    RefPtr<FakeLink> other;
    // An inbound link of the same peer already in the map. Its presence makes the loss uncounted.
    if (c.otherLinkOfPeer) other = inbound(900, "ROUTER-Z");
    const int stopsBefore = link.stops;
    if (c.established) {
      mesh.outboundEstablished(link.getId());
    } else {
      mesh.outboundLost(link.getId());
    }
    EXPECT_EQ(c.to, tracker.state);
    EXPECT_EQ(c.failures, tracker.failedConnections);
    EXPECT_EQ(c.stopped, link.stops > stopsBefore);
    EXPECT_EQ(c.inMapAfter, connections.find(link.getId()) != nullptr);
    if (c.nextConnectDelay >= 0) { EXPECT_EQ(host.now + c.nextConnectDelay, link.nextConnectTime); }
    // Any row ending not linked must also drop the tracker's live link.
    if (c.to == pcsNotLinked) { EXPECT_FALSE(tracker.liveLink); }
    // Only a dial that connects sends its hello and clears its connect time.
    if (c.established && c.from == pcsInprogress) {
      EXPECT_EQ(1u, link.payloadsOf(kHelloOp).size());
      EXPECT_FALSE(link.connectInProgress);
      EXPECT_EQ(0, link.nextConnectTime);
      // Not yet linked: a far end that drops every link after TLS keeps backing off.
      EXPECT_EQ(3000, link.reconnectDelayMs);
      EXPECT_TRUE(link.getBlockedTokens().empty());  // the far end numbers its streams afresh
    }
  }
}

TEST_F(PeerMeshTest, InboundLossReleasesTheLinkAndMovesOnlyTheTrackerItWasLiveFor) {
  // A configured peer linked over this inbound link.
  PeerConnectionTracker& tracker = configured("ROUTER-Z");
  // The hello over inbound link 500 links the configured tracker inbound, with 500 as its live
  // link.
  RefPtr<FakeLink> live = inbound(500, "ROUTER-Z");
  mesh.peerHello(500, 1, "ROUTER-Z", "z", "", 0);
  ASSERT_EQ(pcsLinkedInbound, tracker.state);
  // A duplicate inbound link of the same peer is lost: nothing changes.
  RefPtr<FakeLink> duplicate = inbound(501, "ROUTER-Z");
  mesh.inboundLost(501);
  EXPECT_EQ(pcsLinkedInbound, tracker.state);
  EXPECT_EQ(1, duplicate->referenceCount());  // only the test's: released and erased
  EXPECT_EQ(1, duplicate->stops);
  // Losing the link the tracker was live for returns it to not linked.
  mesh.inboundLost(500);
  EXPECT_EQ(pcsNotLinked, tracker.state);
  EXPECT_FALSE(tracker.liveLink);
  EXPECT_EQ(1, live->referenceCount());
  // The outbound dial is due 3000 ms after the inbound loss.
  EXPECT_EQ(host.now + 3000, outboundOf("ROUTER-Z").nextConnectTime);

  // A peer known only from its hello: the tracker goes with any of its links.
  RefPtr<FakeLink> stranger = inbound(600, "ROUTER-S");
  // No configured entry exists for ROUTER-S, so the hello alone creates its tracker.
  mesh.peerHello(600, 1, "ROUTER-S", "s", "", 0);
  ASSERT_EQ(1u, trackers.count("ROUTER-S"));
  mesh.inboundLost(600);
  EXPECT_EQ(0u, trackers.count("ROUTER-S"));
  EXPECT_EQ(1, stranger->referenceCount());
}

// A link named by two hellos (as links once could be) is live for two trackers. Its loss
// used to free only the tracker of the last name: the other stayed linked to a stopped
// link, was never dialled again and turned its own peer away as a duplicate.
TEST_F(PeerMeshTest, LinkNamedByTwoHellosLeavesNoTrackerLinkedToItOnceLost) {
  // An id named on a link, and whether the peering list configures it.
  struct Named {
    const char* id;
    bool configuredPeer;
  };
  struct Case {
    const char* name;
    Named first;  // the outbound link's own peer when `outbound`
    Named second;
    bool outbound;
  };
  const Case cases[] = {
      {"configured, then unknown", {"ROUTER-B", true}, {"ROUTER-Z", false}, false},
      {"configured, then configured", {"ROUTER-B", true}, {"ROUTER-Z", true}, false},
      {"unknown, then configured", {"ROUTER-S", false}, {"ROUTER-Z", true}, false},
      {"unknown, then unknown", {"ROUTER-S", false}, {"ROUTER-T", false}, false},
      {"linked outbound, then a hello on that link", {"ROUTER-B", true}, {"ROUTER-S", false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackers.clear();
    connections.takeAll();
    PeeringConfiguration list;
    // Only configured names go into the list. The others get trackers only through a hello.
    for (const Named& named : {c.first, c.second}) {
      if (named.configuredPeer) list.peers.push_back(makePeer(named.id));
    }
    mesh.applyPeeringConfiguration(list);
    RefPtr<FakeLink> link;
    if (c.outbound) {
      configured(c.first.id, pcsLinkedOutbound);
      // RefPtr::ref takes an extra reference to a link already owned by the tracker.
      link = RefPtr<FakeLink>::ref(&outboundOf(c.first.id));
    } else {
      link = inbound(700, c.first.id);
      mesh.peerHello(700, 1, c.first.id, "first", "", 0);
    }
    // Renames the link before the second hello, so the same link reports, and is live for, a
    // second peer id.
    link->peerId = c.second.id;
    mesh.peerHello(link->getId(), 2, c.second.id, "second", "", 0);
    // Precondition: the second tracker is live on this very link, so two trackers share it.
    ASSERT_EQ(link.get(), trackers.at(c.second.id)->liveLink.get());

    if (c.outbound) {
      mesh.outboundLost(link->getId());
    } else {
      mesh.inboundLost(link->getId());
      EXPECT_EQ(1, link->referenceCount());  // only the test's
    }
    EXPECT_EQ(nullptr, connections.find(link->getId()));
    // After the loss, no tracker may still point at the link, whichever name it carried.
    for (const auto& [id, tracker] : trackers) EXPECT_NE(link.get(), tracker->liveLink.get()) << id;
    for (const Named& named : {c.first, c.second}) {
      SCOPED_TRACE(named.id);
      if (!named.configuredPeer) {
        EXPECT_EQ(0u, trackers.count(named.id));  // known only from its hello: gone with the link
        continue;
      }
      ASSERT_EQ(1u, trackers.count(named.id));
      EXPECT_EQ(pcsNotLinked, trackers.at(named.id)->state);
    }
    // Every configured peer is dialled again once its wait is over.
    host.now += 40000;
    mesh.dialPass();
    for (const Named& named : {c.first, c.second}) {
      if (named.configuredPeer) { EXPECT_EQ(pcsInprogress, trackers.at(named.id)->state) << named.id; }
    }
  }
}

// ---- Hello and answer tables ---------------------------------------------------------------

TEST_F(PeerMeshTest, HelloTable) {
  struct Case {
    const char* name;
    bool configuredPeer;
    PeerConnectionState from;
    PeerConnectionState to;
    bool answered;
    bool inboundDropped;
    bool outboundStopped;
  };
  // Unknown, idle or dialling peers are accepted, answered and linked inbound; an idle or dialling
  // peer's outbound object is stopped. A peer already linked either way gets no answer, and the
  // new inbound link is posted for inbound loss.
  const Case cases[] = {
      {"unknown peer", false, pcsNotLinked, pcsLinkedInbound, true, false, false},
      {"configured, not linked", true, pcsNotLinked, pcsLinkedInbound, true, false, true},
      {"configured, dialling", true, pcsInprogress, pcsLinkedInbound, true, false, true},
      {"configured, linked outbound", true, pcsLinkedOutbound, pcsLinkedOutbound, false, true, false},
      {"configured, linked inbound", true, pcsLinkedInbound, pcsLinkedInbound, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackers.clear();
    connections.takeAll();
    // Cleared per row, because the dropped check compares the whole vector to exactly {700}.
    host.inboundLostPosted.clear();
    if (c.configuredPeer) configured("ROUTER-Z", c.from);
    // Stop count taken before the hello, so only stops caused by the hello count.
    const int outboundStops = c.configuredPeer ? outboundOf("ROUTER-Z").stops : 0;
    RefPtr<FakeLink> link = inbound(700, "ROUTER-Z");
    mesh.peerHello(700, 42, "ROUTER-Z", "zed", "", 0);
    ASSERT_EQ(1u, trackers.count("ROUTER-Z"));
    PeerConnectionTracker& tracker = *trackers.at("ROUTER-Z");
    EXPECT_EQ(c.to, tracker.state);
    const nlohmann::json answer = lastPayload(*link, kAnswerOp);
    EXPECT_EQ(c.answered, !answer.is_null());
    if (c.answered) {
      EXPECT_EQ("OK", answer["result"]);
      EXPECT_EQ("ROUTER-M", answer["id"]);
      EXPECT_EQ(link.get(), tracker.liveLink.get());
      EXPECT_TRUE(link->linked);
    }
    // Dropped means exactly this link was posted for inbound loss, and nothing else.
    EXPECT_EQ(c.inboundDropped, host.inboundLostPosted == std::vector<uint64_t>{700});
    if (c.configuredPeer) { EXPECT_EQ(c.outboundStopped, outboundOf("ROUTER-Z").stops > outboundStops); }
  }
}

TEST_F(PeerMeshTest, HelloRefusedUnderLoadLeavesNoLinkBehind) {
  // The host refuses new connections, as under load.
  host.accept = false;
  RefPtr<FakeLink> link = inbound(800, "ROUTER-Z");
  mesh.peerHello(800, 1, "ROUTER-Z", "z", "", 0);
  // A refused hello removes the link from the map, stops it and leaves only the test's reference.
  // No tracker is made and no answer is sent.
  EXPECT_EQ(nullptr, connections.find(800));
  EXPECT_EQ(1, link->stops);
  EXPECT_EQ(1, link->referenceCount());
  EXPECT_TRUE(trackers.empty());
  EXPECT_TRUE(link->payloadsOf(kAnswerOp).empty());
  // Once the load is gone the peer links again.
  host.accept = true;
  // A new link id, since the refused link was removed and stopped.
  RefPtr<FakeLink> again = inbound(801, "ROUTER-Z");
  mesh.peerHello(801, 1, "ROUTER-Z", "z", "", 0);
  EXPECT_EQ(pcsLinkedInbound, trackers.at("ROUTER-Z")->state);
}

TEST_F(PeerMeshTest, HelloAnswerTable) {
  struct Case {
    const char* name;
    bool tracked;
    PeerConnectionState from;
    PeerConnectionState to;
    bool retired;     // stopped and out of the map
    bool lossPosted;  // handed to the outbound loss
  };
  // A dialling tracker links outbound. An answer arriving when already linked inbound, or with no
  // tracker, retires the link at once. An answer when not dialling is posted to the outbound-loss
  // path rather than retired here.
  const Case cases[] = {
      {"dialling", true, pcsInprogress, pcsLinkedOutbound, false, false},
      {"already linked inbound", true, pcsLinkedInbound, pcsLinkedInbound, true, false},
      {"not dialling", true, pcsNotLinked, pcsNotLinked, false, true},
      {"no tracker", false, pcsNotLinked, pcsNotLinked, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackers.clear();
    connections.takeAll();
    host.outboundLostPosted.clear();
    RefPtr<FakeLink> link;
    if (c.tracked) {
      configured("ROUTER-Z", c.from);
      link = RefPtr<FakeLink>::ref(&outboundOf("ROUTER-Z"));
      // Preset so that linking shows the reconnect delay reset to 0.
      link->reconnectDelayMs = 4500;
    } else {
      // An outbound link the host never built and no tracker knows.
      link = makeRef<FakeLink>(950, ctPeerOutbound);
    }
    // Every row starts with the link in the map, so "retired" shows as its removal.
    connections.insert(link->getId(), link);
    mesh.peerHelloResponse(link->getId(), "ROUTER-Z", "zed", "", 0);
    if (c.tracked) {
      EXPECT_EQ(c.to, trackers.at("ROUTER-Z")->state);
      if (c.to == pcsLinkedOutbound) { EXPECT_EQ(0, link->reconnectDelayMs); }
      if (c.to == pcsLinkedOutbound) { EXPECT_EQ(link.get(), trackers.at("ROUTER-Z")->liveLink.get()); }
    }
    EXPECT_EQ(c.retired, connections.find(link->getId()) == nullptr);
    EXPECT_EQ(c.retired, link->stops > 0);
    EXPECT_EQ(c.lossPosted, !host.outboundLostPosted.empty());
  }
}

TEST_F(PeerMeshTest, HelloPayloadAndItsPeeringCopy) {
  RefPtr<FakeLink> link = makeRef<FakeLink>(1, ctPeerOutbound);
  // No peering document: the hello carries exactly these five keys. nlohmann::json objects iterate
  // keys in sorted order, so the list compares exactly.
  nlohmann::json plain = mesh.buildPeerHello(*link, nullptr);
  std::vector<std::string> keys;
  for (auto& [key, value] : plain.items()) keys.push_back(key);
  EXPECT_EQ((std::vector<std::string>{"capabilities", "domainName", "id", "isMeshLeaf", "name"}), keys);
  EXPECT_EQ((nlohmann::json{"peerRt", "api", "interDomainRouting1", "tokenBlocking"}), plain["capabilities"]);

  settings.isMeshLeaf = true;
  // The link's policy overrides the router-wide leaf flag in the hello. The answer, built without
  // a link, reports the router's flag.
  link->outboundLeafPolicy = ConfigurationObjects::olpNotLeaf;
  EXPECT_FALSE(mesh.buildPeerHello(*link, nullptr)["isMeshLeaf"]);
  EXPECT_TRUE(mesh.buildPeerHelloAnswer()["isMeshLeaf"]);

  PeeringLoader loader;
  PeeringConfiguration out;
  // A peering document whose peer entry carries a private key.
  ASSERT_TRUE(loader.load(R"({"peers":[{"id":"B","host":{"address":"h","port":1},
      "certificate":{"certificate":"C","key":"SECRET"}}]})", out));
  // The peering copy sent in a hello keeps certificates but drops every key. The key text appears
  // nowhere in the dump.
  const nlohmann::json peering = mesh.buildPeerHello(*link, loader.documentForHello())["peering"];
  EXPECT_EQ("C", peering["peers"][0]["certificate"]["certificate"]);
  EXPECT_FALSE(peering["peers"][0]["certificate"].contains("key"));
  EXPECT_EQ(std::string::npos, peering.dump().find("SECRET"));

  // A document at the maximum payload size would overflow the hello, so the peering copy is left
  // out entirely.
  nlohmann::json huge = {{"comments", std::string(ProtocolUtils::kMaxPayloadSize, 'x')}};
  EXPECT_FALSE(mesh.buildPeerHello(*link, huge).contains("peering"));
}

TEST(PeerDomains, IsDomainAllowedTable) {
  struct Case {
    const char* own;
    std::vector<std::string> allowed;
    std::vector<std::string> blocked;
    const char* far;
    bool expected;
  };
  // With no own domain everything passes. Otherwise an empty far domain fails, matching ignores
  // letter case, and the allowed list widens the own domain. Blocked beats both own and allowed.
  const Case cases[] = {
      {"", {}, {}, "", true},                              // no own domain: everything
      {"", {}, {"X"}, "x", true},
      {"home", {}, {}, "", false},                          // an empty far domain never
      {"home", {}, {}, "HOME", true},                       // letter case
      {"home", {}, {}, "other", false},
      {"home", {"friend"}, {}, "Friend", true},
      {"home", {"friend"}, {"friend"}, "friend", false},    // blocked wins
      {"home", {}, {"home"}, "home", false},
  };
  for (const Case& c : cases) {
    // A fresh DomainIds each row, so no row's lists leak into the next.
    DomainIds domains;
    domains.reset(c.own, c.allowed, c.blocked);
    EXPECT_EQ(c.expected, domains.isDomainAllowed(c.far)) << "own '" << c.own << "' far '" << c.far << "'";
  }
}

// ---- Peering loader and lists ------------------------------------------------------------

TEST(PeeringLoader, LoadTable) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    size_t peers;
  };
  // The one well-formed document the table starts from.
  const std::string good = R"({"peers":[{"id":"A","host":{"address":"h","port":7443}}]})";
  // Rows run in order on one loader. Identical bytes after an accepted text are rejected as no
  // change. Any bad peer rejects the whole document. Ports must be 1..65535. A disabled peer is
  // dropped yet the document is accepted.
  const Case cases[] = {
      {"new document", good, true, 1},
      {"identical bytes", good, false, 0},
      {"not JSON", "{peers", false, 0},
      {"peer without address", R"({"peers":[{"id":"A","host":{"address":"h","port":1}},{"id":"B"}]})", false, 0},
      {"port 0", R"({"peers":[{"id":"A","host":{"address":"h","port":0}}]})", false, 0},
      {"port 65536", R"({"peers":[{"id":"A","host":{"address":"h","port":65536}}]})", false, 0},
      {"unreadable peers list", R"({"peers":[{"host":{"address":"h","port":1}}]})", false, 0},
      {"disabled peer dropped",
       R"({"peers":[{"id":"A","host":{"address":"h","port":1}},{"id":"B","enabled":false,"host":{"address":"h","port":2}}]})",
       true, 1},
      {"port 65535, comment change", R"({"comments":"x","peers":[{"id":"A","host":{"address":"h","port":65535}}]})",
       true, 1},
  };
  // One loader for every row, since it remembers the last accepted text. The "identical bytes" row
  // depends on the first row.
  PeeringLoader loader;
  for (const Case& c : cases) {
    PeeringConfiguration out;
    // A rejected text leaves out empty: no partial peer list is returned.
    EXPECT_EQ(c.accepted, loader.load(c.text, out)) << c.name;
    EXPECT_EQ(c.peers, out.peers.size()) << c.name;
  }
  // A rejected text is not remembered: the last good one is still the current one.
  EXPECT_NE(std::string::npos, loader.lastText().find("65535"));
}

TEST_F(PeerMeshTest, ApplyingListsAddsFollowsAndRemovesTrackers) {
  PeeringConfiguration list;
  list.peers = {makePeer("router-a"), makePeer("ROUTER-M"), makePeer("router-q")};
  // A QUIC entry, to show the protocol is carried onto the outbound object.
  list.peers[2].protocol = ConfigurationObjects::ppQuic;
  mesh.applyPeeringConfiguration(list);
  EXPECT_EQ(2u, trackers.size());  // own id skipped; a QUIC peer is dialled like any other
  EXPECT_EQ(1u, trackers.count("ROUTER-A"));
  ASSERT_EQ(1u, trackers.count("ROUTER-Q"));
  EXPECT_EQ(ConfigurationObjects::ppQuic, outboundOf("ROUTER-Q").protocol);
  // The routing counter shows one outbound object built per tracker made here: two.
  EXPECT_EQ(2u, routing.counters.connectionsTotal.load());

  // A port change of a linked peer keeps tracker and link, for the next dial.
  PeerConnectionTracker* linked = trackers.at("ROUTER-A").get();
  linked->state = pcsLinkedOutbound;
  connections.insert(linked->outboundLink->getId(), linked->outboundLink);
  linked->setLiveLink(linked->outboundLink.get());
  list.peers = {makePeer("ROUTER-A", 8000)};
  mesh.applyPeeringConfiguration(list);
  // A port change while linked keeps the same tracker. It updates the port on the existing object,
  // for the next dial.
  EXPECT_EQ(linked, trackers.at("ROUTER-A").get());
  EXPECT_EQ(8000, outboundOf("ROUTER-A").port);

  // A port change of an idle peer: a fresh tracker and object replace the old.
  linked->state = pcsNotLinked;
  linked->liveLink = nullptr;
  connections.takeAll();
  RefPtr<FakeLink> oldObject = RefPtr<FakeLink>::ref(&outboundOf("ROUTER-A"));
  list.peers = {makePeer("ROUTER-A", 8001)};
  mesh.applyPeeringConfiguration(list);
  // When idle, the port change replaces the object. The old one is stopped once and released by
  // the tracker.
  EXPECT_NE(oldObject.get(), &outboundOf("ROUTER-A"));
  EXPECT_EQ(1, oldObject->stops);
  EXPECT_EQ(2, oldObject->referenceCount());  // the test's and the host's record only

  // Disabling a peer linked outbound removes it and releases its link.
  PeerConnectionTracker& tracker = *trackers.at("ROUTER-A");
  tracker.state = pcsLinkedOutbound;
  connections.insert(tracker.outboundLink->getId(), tracker.outboundLink);
  tracker.setLiveLink(tracker.outboundLink.get());
  RefPtr<FakeLink> current = RefPtr<FakeLink>::ref(&outboundOf("ROUTER-A"));
  // A disabled entry counts as removed: the tracker goes, and its link leaves the map and is
  // stopped.
  list.peers[0].enabled = false;
  mesh.applyPeeringConfiguration(list);
  EXPECT_TRUE(trackers.empty());
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(1, current->stops);
  // Only the test's reference and the host's record remain.
  EXPECT_EQ(2, current->referenceCount());
}

TEST_F(PeerMeshTest, RemovedTrackerReleasesItsLiveInboundLink) {
  configured("ROUTER-Z");
  RefPtr<FakeLink> live = inbound(500, "ROUTER-Z");
  mesh.peerHello(500, 1, "ROUTER-Z", "z", "", 0);
  ASSERT_EQ(live.get(), trackers.at("ROUTER-Z")->liveLink.get());
  // An empty list removes every configured tracker. The live inbound link goes with it: out of the
  // map, stopped, and released down to the test's reference.
  mesh.applyPeeringConfiguration(PeeringConfiguration());
  EXPECT_TRUE(trackers.empty());
  EXPECT_EQ(nullptr, connections.find(500));
  EXPECT_EQ(1, live->stops);
  EXPECT_EQ(1, live->referenceCount());
}

TEST_F(PeerMeshTest, CertificateChangeWhileLinkedOutboundWaitsForTheNextDial) {
  PeerConnectionTracker& tracker = configured("ROUTER-Z", pcsLinkedOutbound);
  RefPtr<FakeLink> first = RefPtr<FakeLink>::ref(&outboundOf("ROUTER-Z"));
  ZentrailPeer changed = makePeer("ROUTER-Z");
  // A new certificate and key for a peer linked outbound over the current object.
  changed.certificate.certificate = "NEW-CERT";
  changed.certificate.key = "NEW-KEY";
  PeeringConfiguration list;
  list.peers = {changed};
  mesh.applyPeeringConfiguration(list);
  // The change is only marked pending. The live link and its object stay in use.
  EXPECT_TRUE(tracker.changePending);
  EXPECT_EQ(first.get(), tracker.outboundLink.get());
  // The loss and the next dial pass apply the pending change, building a new outbound object with
  // the new key.
  mesh.outboundLost(first->getId());
  mesh.dialPass();
  EXPECT_FALSE(tracker.changePending);
  EXPECT_NE(first.get(), tracker.outboundLink.get());
  EXPECT_EQ("NEW-KEY", tracker.peer.certificate.key);
}

TEST_F(PeerMeshTest, TrackersReleaseTheirReferencesWhenDeleted) {
  configured("ROUTER-Z", pcsLinkedOutbound);
  RefPtr<FakeLink> link = RefPtr<FakeLink>::ref(&outboundOf("ROUTER-Z"));
  // Emptying the map removes its reference, so the count below is test, host record, outbound
  // object and live link.
  connections.takeAll();
  EXPECT_EQ(4, link->referenceCount());  // test, host record, outbound, live
  // Stopping outbound links, then deleting trackers, releases both tracker references. The link is
  // stopped exactly once.
  mesh.stopOutboundLinks();
  mesh.deletePeerTrackers();
  EXPECT_EQ(2, link->referenceCount());
  EXPECT_EQ(1, link->stops);
}

}  // namespace
