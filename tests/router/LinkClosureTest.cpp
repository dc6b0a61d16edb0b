#include <gtest/gtest.h>

#include "RoutingTestFixture.h"
#include "router/LinkClosure.h"

namespace {
class LinkClosureTest : public RoutingFixture {
 protected:
  LinkClosureTest() : closure(connections, routing, registration, host) { configuration.disableMessageSigning = true; }
  LinkClosure closure;
};
}  // namespace

TEST_F(LinkClosureTest, ClosingClientLeavesItsStreamsAndOthersKeepTheirTokens) {
  RefPtr<FakeLink> leaving = addLink(1);
  RefPtr<FakeLink> staying = addLink(2);
  const uint16_t onlyMine1 = registerStream(1, "A")["serverToken"];
  const uint16_t onlyMine2 = registerStream(1, "B")["serverToken"];
  const uint16_t shared = registerStream(1, "C")["serverToken"];
  EXPECT_EQ(registerStream(2, "C")["serverToken"], shared);

  EXPECT_TRUE(closure.connectionClosed(1));
  EXPECT_EQ(leaving->referenceCount(), 1);  // only the test's handle
  EXPECT_EQ(leaving->stops, 1);
  EXPECT_EQ(connections.find(1), nullptr);
  EXPECT_FALSE(routing.isTokenAllocated(onlyMine1));
  EXPECT_FALSE(routing.isTokenAllocated(onlyMine2));
  ASSERT_NE(routing.findEntry(shared), nullptr);
  EXPECT_EQ(routing.findEntry(shared)->clients.size(), 1u);
  EXPECT_EQ(registerStream(2, "c")["serverToken"], shared);

  const int changes = host.routingChanges;
  EXPECT_FALSE(closure.connectionClosed(1));  // already gone: only the change marks
  EXPECT_EQ(host.routingChanges, changes + 1);
}

TEST_F(LinkClosureTest, CleanupReleasesEveryReferenceTheRoutingMapHolds) {
  std::vector<RefPtr<FakeLink>> links;
  for (uint64_t id = 1; id <= 5; ++id) {
    links.push_back(addLink(id));
    registerStream(id, "S" + std::to_string(id % 2));
    registerStream(id, "ALL");
  }
  RefPtr<FakeLink> peer = addLink(9, ctPeerInbound);
  peer->peerId = "ROUTER-B";
  int scope = 0;
  registration.registerStreamToken("ALL", 0, peer.get(), scope, "", 0, "", 0, 77);
  const uint16_t allToken = *routing.tokenForKey("ALL");
  EXPECT_GT(routing.linkReferenceCount(), 0u);

  closure.cleanupStreams();
  EXPECT_EQ(routing.linkReferenceCount(), 0u);
  EXPECT_EQ(routing.entryCount(), 0u);
  for (auto& link : links) EXPECT_EQ(link->referenceCount(), 2);  // test + connection map
  // Tokens survive a stop: the stream gets its old token after a restart.
  EXPECT_EQ(*routing.tokenForKey("ALL"), allToken);

  closure.cleanupConnections();
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(connections.size(), 0u);
  for (auto& link : links) {
    EXPECT_EQ(link->referenceCount(), 1);
    EXPECT_EQ(link->stops, 1);
  }
  EXPECT_EQ(peer->referenceCount(), 1);
}

// Closing used to re-decide the leaving link's fan-out mode once per stream it held, each
// time by a scan of the whole routing map: quadratic in its streams. A leaving link's
// mode is decided no more; a link that stays has it decided once per unregistration.
TEST_F(LinkClosureTest, ClosingDecidesNoFanOutModeForTheLeavingLink) {
  RefPtr<FakeLink> leaving = addLink(1);
  RefPtr<FakeLink> staying = addLink(2);
  for (int i = 0; i < 50; ++i) registerStream(1, "S" + std::to_string(i));
  const uint16_t shared = registerStream(2, "S0")["serverToken"];
  const uint16_t own = registerStream(2, "OWN")["serverToken"];

  host.fanOutUpdates.clear();
  EXPECT_TRUE(closure.connectionClosed(1));
  EXPECT_TRUE(host.fanOutUpdates.empty()) << host.fanOutUpdates.size() << " decisions";
  EXPECT_TRUE(leaving->getStreamTokens().empty());
  EXPECT_EQ(routing.entryCount(), 2u);
  ASSERT_NE(routing.findEntry(shared), nullptr);
  EXPECT_EQ(routing.findEntry(shared)->clients.size(), 1u);

  registration.unregisterStream(2, 1, own);
  EXPECT_EQ(host.fanOutUpdates, std::vector<uint64_t>{2});
  EXPECT_EQ(staying->getStreamTokens(), std::set<uint16_t>{shared});
}
