// Streams across a mesh of real zentraild processes on loopback: clients of one stream on
// different routers hear each other exactly once, the subscriptions settle and drain, and
// group restrictions hold. What the routers hold is read from their route maps, which
// they rewrite every second while they change; every wait is bounded.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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
    std::optional<TestClient::RegisterStreamAnswer> answer = client.registerStream(request, 5s);
    EXPECT_TRUE(answer && answer->ok() && answer->serverToken) << (answer ? answer->raw.dump() : "no answer");
    return answer && answer->serverToken ? *answer->serverToken : 0;
  }

  // Waits until every router's route map shows `key` with the given clients and peer
  // routes (a negative count: the key is absent).
  bool waitForRoutes(const std::string& key, const std::vector<std::pair<MeshRouter*, std::pair<int, int>>>& expected,
                     std::chrono::milliseconds limit = 20s) {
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

  // Sends `count` packets numbered from `first` on the stream and checks that each of
  // `receivers` gets every one exactly once (and the sender none back). Duplicates
  // would come over a longer path: after the last packet the receivers stay quiet for
  // a while.
  static void expectEachPacketOnce(TestClient::Client& sender, uint16_t senderToken,
                                   const std::vector<std::pair<TestClient::Client*, uint16_t>>& receivers, uint8_t first,
                                   int count) {
    for (int n = 0; n < count; ++n) {
      ASSERT_TRUE(sender.sendStreamData(senderToken, {0x5A, static_cast<uint8_t>(first + n)}));
    }
    for (const auto& [receiver, token] : receivers) {
      std::map<uint8_t, int> seen;
      for (int n = 0; n < count; ++n) {
        std::optional<TestClient::Message> got = receiver->receiveOp(kOpStreamData, 5s);
        ASSERT_TRUE(got.has_value()) << "packet " << n << " of " << count << " missing";
        EXPECT_EQ(got->streamToken(), token);
        const TestClient::Bytes packet = got->streamPacket();
        ASSERT_EQ(packet.size(), 2u);
        ++seen[packet[1]];
      }
      EXPECT_FALSE(receiver->receiveOp(kOpStreamData, 700ms).has_value()) << "a packet came twice";
      for (int n = 0; n < count; ++n) EXPECT_EQ(seen[static_cast<uint8_t>(first + n)], 1) << "packet " << n;
    }
    EXPECT_FALSE(sender.receiveOp(kOpStreamData, 100ms).has_value()) << "a packet came back to its sender";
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
      ASSERT_TRUE(core.waitForLog("previously unknown inbound peer has registered for " + leaf->id(), 20s));
    }
    ASSERT_TRUE(leafA.waitForLog("onPeerHelloResponse(", 10s));
    ASSERT_TRUE(leafB.waitForLog("onPeerHelloResponse(", 10s));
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

  expectEachPacketOnce(a, aToken, {{&b, bToken}}, 0, 20);
  expectEachPacketOnce(b, bToken, {{&a, aToken}}, 100, 20);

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

  std::vector<TestClient::Client*> clients;
  std::vector<uint16_t> tokens;
  for (MeshRouter* router : {&a, &b, &c}) {
    clients.push_back(&connect(*router));
    tokens.push_back(registerStream(*clients.back(), "TRI"));
    ASSERT_NE(tokens.back(), 0);
  }
  ASSERT_TRUE(waitForRoutes("TRI", {{&a, {1, 2}}, {&b, {1, 2}}, {&c, {1, 2}}})) << (dumpRoutes(), "");
  // Settled: each router subscribed the stream once at each of its two peers.
  for (MeshRouter* router : {&a, &b, &c}) {
    EXPECT_EQ(countOf(router->log(), "registering for TRI with peer"), 2u) << router->id();
  }

  for (size_t sender = 0; sender < 3; ++sender) {
    std::vector<std::pair<TestClient::Client*, uint16_t>> receivers;
    for (size_t r = 0; r < 3; ++r) {
      if (r != sender) receivers.emplace_back(clients[r], tokens[r]);
    }
    expectEachPacketOnce(*clients[sender], tokens[sender], receivers, static_cast<uint8_t>(sender * 50), 10);
  }
  for (MeshRouter* router : {&a, &b, &c}) {
    EXPECT_EQ(countOf(router->log(), "registering for TRI with peer"), 2u) << router->id();
  }

  for (TestClient::Client* client : clients) client->close();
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

  // One path, in order: had the forbidden packet gone, it would arrive first.
  ASSERT_TRUE(a.sendStreamData(aForbidden, {0xF0}));
  ASSERT_TRUE(a.sendStreamData(aAllowed, {0xA0}));
  std::optional<TestClient::Message> got = b.receiveOp(kOpStreamData, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamToken(), bAllowed);
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0xA0}));
  EXPECT_FALSE(b.receiveOp(kOpStreamData, 500ms).has_value());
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
  ASSERT_TRUE(peer.receiveOp(TestClient::opPeerHelloResponse, 5s).has_value());
  ASSERT_TRUE(peer.sendMessage(kOpSubscribe, 0,
                               {{"groups", {{{"key", "talk"}, {"token", kPeerToken}, {"block", true}}}}}));
  TestClient::Client& client = connect(router);
  const uint16_t token = registerStream(client, "TALK");
  ASSERT_NE(token, 0);
  // The router subscribes the stream at the peer too, with its own token.
  std::optional<TestClient::Message> subscription = peer.receiveOp(kOpSubscribe, 5s);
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
      10s));
  ASSERT_TRUE(peer.sendMessage(TestClient::opUnblockStream, 0, {{"tokens", {kPeerToken}}}));
  ASSERT_TRUE(router.waitForLog("onPeerUnblockStreamsRequest(", 5s));
  ASSERT_TRUE(client.sendStreamData(token, {0x02}));
  std::optional<TestClient::Message> got = peer.receiveOp(kOpStreamData, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamToken(), kPeerToken);
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x02})) << "the blocked packet went out";

  // The peer is heard on the stream it subscribed.
  ASSERT_TRUE(peer.sendStreamData(token, {0x03}));
  got = client.receiveOp(kOpStreamData, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x03}));
}
