// Streams across a mesh of real zentraild processes on loopback: clients of one stream on
// different routers hear each other exactly once, the subscriptions settle and drain, and
// group restrictions hold. What the routers hold is read from their route maps, which
// they rewrite every second while they change; every wait is bounded.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeshHarness.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;
constexpr uint16_t kOpStreamData = 9;

class MeshStreamsEndToEndTest : public MeshFixture {
 protected:
  // A client of `router` with a leaf of the test CA.
  TestClient::Client& connect(const MeshRouter& router) {
    if (clientIdentity_.certificatePem.empty()) {
      TestCertificateOptions options;
      options.commonName = "client.mesh.test";
      clientIdentity_ = pki_.issue("mesh-client", options, pki_.root());
    }
    auto client = std::make_unique<TestClient::Client>();
    TestClient::ConnectOptions options;
    options.port = router.port();
    options.certificatePem = clientIdentity_.certificatePem;
    options.privateKeyPem = clientIdentity_.keyPem;
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  static uint16_t registerStream(TestClient::Client& client, const std::string& streamId) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = streamId;
    request.clientToken = 1;
    std::optional<TestClient::RegisterStreamAnswer> answer = client.registerStream(request, 20s);
    EXPECT_TRUE(answer && answer->ok() && answer->serverToken) << (answer ? answer->raw.dump() : "no answer");
    return answer && answer->serverToken ? *answer->serverToken : 0;
  }

  // Waits until every router's route map shows `key` with the given clients and peer
  // routes (a negative count: the key is absent).
  bool waitForRoutes(const std::string& key, const std::vector<std::pair<MeshRouter*, std::pair<int, int>>>& expected,
                     std::chrono::milliseconds limit = 30s) {
    return waitUntil(
        [&] {
          for (const auto& [router, counts] : expected) {
            const nlohmann::json routes = router->routesByKey();
            if (counts.first < 0) {
              if (!router->hasRouteMap() || routes.contains(key)) return false;
              continue;
            }
            if (!routes.contains(key) || routes[key]["clients"] != counts.first ||
                routes[key]["peers"] != counts.second) {
              return false;
            }
          }
          return true;
        },
        limit);
  }

  void dumpRoutes() const {
    for (MeshRouter* router : routers_) std::cerr << router->id() << " routes: " << router->routesByKey().dump() << "\n";
  }

  // A client of the stream and the token it has for it.
  struct Member {
    TestClient::Client* client;
    uint16_t token;
  };

  // Sends `count` packets numbered from `first` from members[sender] and checks that
  // every other member gets each one exactly once, and the sender none back. A second
  // copy or an echo would come over some link later; then every member sends a marker,
  // which follows on each link whatever its router passed on before. So each member
  // must hear the others' markers and nothing else.
  static void expectEachPacketOnce(const std::vector<Member>& members, size_t sender, uint8_t first, int count) {
    constexpr uint8_t kPacket = 0x5A;
    constexpr uint8_t kMarker = 0x4D;
    for (int n = 0; n < count; ++n) {
      ASSERT_TRUE(members[sender].client->sendStreamData(members[sender].token,
                                                         {kPacket, static_cast<uint8_t>(first + n)}));
    }
    for (size_t r = 0; r < members.size(); ++r) {
      if (r == sender) continue;
      SCOPED_TRACE("receiver " + std::to_string(r));
      std::map<uint8_t, int> seen;
      for (int n = 0; n < count; ++n) {
        std::optional<TestClient::Message> got = members[r].client->receiveOp(kOpStreamData, 20s);
        ASSERT_TRUE(got.has_value()) << "packet " << n << " of " << count << " missing";
        EXPECT_EQ(got->streamToken(), members[r].token);
        const TestClient::Bytes packet = got->streamPacket();
        ASSERT_EQ(packet.size(), 2u);
        EXPECT_EQ(packet[0], kPacket);
        ++seen[packet[1]];
      }
      for (int n = 0; n < count; ++n) EXPECT_EQ(seen[static_cast<uint8_t>(first + n)], 1) << "packet " << n;
    }
    for (size_t m = 0; m < members.size(); ++m) {
      ASSERT_TRUE(members[m].client->sendStreamData(members[m].token, {kMarker, static_cast<uint8_t>(m)}));
    }
    for (size_t m = 0; m < members.size(); ++m) {
      SCOPED_TRACE("member " + std::to_string(m));
      std::set<uint8_t> markers;
      while (markers.size() < members.size() - 1) {
        std::optional<TestClient::Message> got = members[m].client->receiveOp(kOpStreamData, 20s);
        ASSERT_TRUE(got.has_value()) << "markers heard: " << markers.size() << " of " << members.size() - 1;
        const TestClient::Bytes packet = got->streamPacket();
        if (packet.size() == 2 && packet[0] == kMarker && packet[1] != m) {
          EXPECT_TRUE(markers.insert(packet[1]).second) << "a marker came twice";
        } else {
          ADD_FAILURE() << (m == sender ? "a packet came back to its sender" : "a packet came twice");
        }
      }
    }
  }

  // Leaf - core - leaf: the leaves list the core, which knows them from their hellos.
  void startLeafCoreLeaf(MeshRouter& leafA, MeshRouter& core, MeshRouter& leafB) {
    for (MeshRouter* router : {&leafA, &core, &leafB}) router->enableRouteMap();
    leafA.configuration()["isMeshLeaf"] = true;
    leafB.configuration()["isMeshLeaf"] = true;
    core.writePeering(peeringText({}));
    leafA.writePeering(peeringText({MeshRouter::peerEntry(core.id(), core.port())}));
    leafB.writePeering(peeringText({MeshRouter::peerEntry(core.id(), core.port())}));
    for (MeshRouter* router : {&core, &leafA, &leafB}) ASSERT_TRUE(router->start());
    for (MeshRouter* leaf : {&leafA, &leafB}) {
      ASSERT_TRUE(core.waitForLog("previously unknown inbound peer has registered for " + leaf->id(), 30s));
    }
    ASSERT_TRUE(leafA.waitForLog("onPeerHelloResponse(", 30s));
    ASSERT_TRUE(leafB.waitForLog("onPeerHelloResponse(", 30s));
  }

  TestIdentity clientIdentity_;
  std::vector<std::unique_ptr<TestClient::Client>> clients_;
};

}  // namespace

TEST_F(MeshStreamsEndToEndTest, LeafCoreLeafCarriesEachPacketOnceBothWaysAndDrainsWhenTheClientsLeave) {
  MeshRouter& leafA = add("L1");
  MeshRouter& core = add("C0");
  MeshRouter& leafB = add("L2");
  startLeafCoreLeaf(leafA, core, leafB);

  TestClient::Client& a = connect(leafA);
  TestClient::Client& b = connect(leafB);
  const uint16_t aToken = registerStream(a, "TALK");
  const uint16_t bToken = registerStream(b, "talk");
  ASSERT_NE(aToken, 0);
  ASSERT_NE(bToken, 0);
  // Each leaf: its client and the core's route; the core: both leaves' routes.
  ASSERT_TRUE(waitForRoutes("TALK", {{&leafA, {1, 1}}, {&core, {0, 2}}, {&leafB, {1, 1}}})) << (dumpRoutes(), "");

  expectEachPacketOnce({{&a, aToken}, {&b, bToken}}, 0, 0, 20);
  expectEachPacketOnce({{&a, aToken}, {&b, bToken}}, 1, 100, 20);

  // One client leaves: the other leaf still hears nothing twice and keeps its route.
  a.close();
  ASSERT_TRUE(waitForRoutes("TALK", {{&core, {0, 1}}, {&leafB, {1, 1}}})) << (dumpRoutes(), "");
  b.close();
  EXPECT_TRUE(waitForRoutes("TALK", {{&leafA, {-1, 0}}, {&core, {-1, 0}}, {&leafB, {-1, 0}}})) << (dumpRoutes(), "");
}

TEST_F(MeshStreamsEndToEndTest, TriangleOfCoreRoutersOfOneDomainDeliversOnceAndItsSubscriptionsSettle) {
  MeshRouter& a = add("A00");
  MeshRouter& b = add("B34");
  MeshRouter& c = add("C83");
  for (MeshRouter* router : {&a, &b, &c}) {
    router->configuration()["domainName"] = "triangle.test";
    router->enableRouteMap();
    router->writePeering(peeringText({}));
    ASSERT_TRUE(router->start());
  }
  ASSERT_TRUE(linkTriangle(a, b, c));

  std::vector<Member> members;
  for (MeshRouter* router : {&a, &b, &c}) {
    TestClient::Client& client = connect(*router);
    members.push_back({&client, registerStream(client, "TRI")});
    ASSERT_NE(members.back().token, 0);
  }
  ASSERT_TRUE(waitForRoutes("TRI", {{&a, {1, 2}}, {&b, {1, 2}}, {&c, {1, 2}}})) << (dumpRoutes(), "");
  // Settled: each router subscribed the stream once at each of its two peers.
  for (MeshRouter* router : {&a, &b, &c}) {
    EXPECT_EQ(countOf(router->log(), "registering for TRI with peer"), 2u) << router->id();
  }

  for (size_t sender = 0; sender < 3; ++sender) {
    expectEachPacketOnce(members, sender, static_cast<uint8_t>(sender * 50), 10);
  }
  for (MeshRouter* router : {&a, &b, &c}) {
    EXPECT_EQ(countOf(router->log(), "registering for TRI with peer"), 2u) << router->id();
  }

  for (const Member& member : members) member.client->close();
  EXPECT_TRUE(waitForRoutes("TRI", {{&a, {-1, 0}}, {&b, {-1, 0}}, {&c, {-1, 0}}})) << (dumpRoutes(), "");
}

TEST_F(MeshStreamsEndToEndTest, GroupRestrictionsOnTheCoreCarryTheAllowedStreamAndNeverTheForbiddenOne) {
  MeshRouter& leafA = add("L1");
  MeshRouter& core = add("C0");
  MeshRouter& leafB = add("L2");
  core.configuration()["groupRestrictions"] = {{"type", 1}, {"elements", {"allowed"}}};
  startLeafCoreLeaf(leafA, core, leafB);

  TestClient::Client& a = connect(leafA);
  TestClient::Client& b = connect(leafB);
  const uint16_t aAllowed = registerStream(a, "ALLOWED");
  const uint16_t aForbidden = registerStream(a, "FORBIDDEN");
  const uint16_t bAllowed = registerStream(b, "ALLOWED");
  ASSERT_NE(registerStream(b, "FORBIDDEN"), 0);
  ASSERT_TRUE(waitForRoutes("ALLOWED", {{&leafA, {1, 1}}, {&core, {0, 2}}, {&leafB, {1, 1}}})) << (dumpRoutes(), "");
  ASSERT_TRUE(waitForRoutes("FORBIDDEN", {{&leafA, {1, 0}}, {&core, {-1, 0}}, {&leafB, {1, 0}}})) << (dumpRoutes(), "");

  // One path, in order: had a forbidden packet gone, it would arrive before the allowed
  // one sent after it.
  for (uint8_t n = 0; n < 2; ++n) {
    ASSERT_TRUE(a.sendStreamData(aForbidden, {static_cast<uint8_t>(0xF0 + n)}));
    ASSERT_TRUE(a.sendStreamData(aAllowed, {static_cast<uint8_t>(0xA0 + n)}));
  }
  for (uint8_t n = 0; n < 2; ++n) {
    std::optional<TestClient::Message> got = b.receiveOp(kOpStreamData, 20s);
    ASSERT_TRUE(got.has_value()) << core.endNote();
    EXPECT_EQ(got->streamToken(), bAllowed);
    EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{static_cast<uint8_t>(0xA0 + n)}));
  }
  // The leaves asked; the core refused, and never subscribed the stream onward.
  EXPECT_NE(std::string::npos, core.log().find("onPeerSubscriptionRequest will NOT allow FORBIDDEN"));
  EXPECT_EQ(0u, countOf(core.log(), "registering for FORBIDDEN"));
}

// The requests of a peer through the real daemon: a test client that says peerHello is
// an inbound peer; it subscribes a stream blocked, hears nothing of it, unblocks it and
// hears it under its own token, and is heard on it.
TEST_F(MeshStreamsEndToEndTest, PeerSubscribingBlockedHearsTheStreamOnlyAfterUnblockingIt) {
  constexpr uint16_t kOpSubscribe = 14;
  constexpr uint16_t kPeerToken = 4321;
  MeshRouter& router = add("R");
  router.enableRouteMap();
  router.writePeering(peeringText({}));
  ASSERT_TRUE(router.start());

  TestClient::Client& peer = connect(router);
  ASSERT_TRUE(peer.sendMessage(TestClient::opPeerHello, 1,
                               {{"id", "FAKE-PEER"}, {"name", "fake"}, {"domainName", ""}, {"capabilities", {"peerRt"}}}));
  ASSERT_TRUE(peer.receiveOp(TestClient::opPeerHelloResponse, 20s).has_value());
  ASSERT_TRUE(peer.sendMessage(kOpSubscribe, 0,
                               {{"groups", {{{"key", "talk"}, {"token", kPeerToken}, {"block", true}}}}}));
  TestClient::Client& client = connect(router);
  const uint16_t token = registerStream(client, "TALK");
  ASSERT_NE(token, 0);
  // The router subscribes the stream at the peer too, with its own token.
  std::optional<TestClient::Message> subscription = peer.receiveOp(kOpSubscribe, 20s);
  ASSERT_TRUE(subscription.has_value());
  const nlohmann::json groups = subscription->json().value_or(nlohmann::json::object())["groups"];
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  EXPECT_EQ(groups[0]["key"], "TALK");
  EXPECT_EQ(groups[0]["token"], token);
  ASSERT_TRUE(waitForRoutes("TALK", {{&router, {1, 1}}})) << (dumpRoutes(), "");

  // Blocked: the packet reaches the router (counted) and goes nowhere.
  ASSERT_TRUE(client.sendStreamData(token, {0x01}));
  ASSERT_TRUE(waitUntil(
      [&] {
        const nlohmann::json routes = router.routesByKey();
        return routes.contains("TALK") && routes["TALK"]["rxTraffic"]["blobs"] == 1;
      },
      30s))
      << router.endNote();
  ASSERT_TRUE(peer.sendMessage(TestClient::opUnblockStream, 0, {{"tokens", {kPeerToken}}}));
  ASSERT_TRUE(router.waitForLog("onPeerUnblockStreamsRequest(", 20s));
  ASSERT_TRUE(client.sendStreamData(token, {0x02}));
  std::optional<TestClient::Message> got = peer.receiveOp(kOpStreamData, 20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamToken(), kPeerToken);
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x02})) << "the blocked packet went out";

  // The peer is heard on the stream it subscribed.
  ASSERT_TRUE(peer.sendStreamData(token, {0x03}));
  got = client.receiveOp(kOpStreamData, 20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x03}));
}
