// Streams across the mesh on fake links: which streams go to a peer and in which
// batches, the four requests a peer sends, the withdrawal of subscriptions when a stream
// loses its users, and what the fan-out hears from and sends to peer links.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "RoutingTestFixture.h"
#include "net/WireMessage.h"
#include "router/FanOut.h"
#include "router/mesh/StreamSubscriptions.h"
#include "support/CapturingLogger.h"

namespace {

constexpr uint16_t kSubscribe = 14;
constexpr uint16_t kUnsubscribe = 15;

class StreamSubscriptionsTest : public RoutingFixture {
 protected:
  StreamSubscriptionsTest()
      : subscriptions(routing, connections, configuration, registration, host), fanOut(routing, host, &connections) {
    configuration.disableMessageSigning = true;
  }

  // A peer link in the connection map whose tracker is linked (so stream subscriptions
  // reach it).
  RefPtr<FakeLink> linkedPeer(uint64_t id, const std::string& peerId, uint64_t domain = 0, bool leaf = false) {
    RefPtr<FakeLink> link = unlinkedPeer(id, peerId, domain, leaf);
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = peerId;
    tracker->state = pcsLinkedInbound;
    tracker->liveLink = link;
    peers[peerId] = std::move(tracker);
    return link;
  }
  // A peer link in the connection map without a tracker.
  RefPtr<FakeLink> unlinkedPeer(uint64_t id, const std::string& peerId, uint64_t domain = 0, bool leaf = false) {
    RefPtr<FakeLink> link = addLink(id, ctPeerInbound);
    link->peerId = peerId;
    link->domainId = domain;
    link->meshLeaf = leaf;
    return link;
  }

  // The "groups" array of every message of `op` the link was sent, in order.
  static std::vector<nlohmann::json> groupsSent(const FakeLink& link, uint16_t op) {
    std::vector<nlohmann::json> lists;
    for (const std::string& payload : link.payloadsOf(op)) lists.push_back(nlohmann::json::parse(payload)["groups"]);
    return lists;
  }

  uint16_t tokenOf(const std::string& key) const { return routing.tokenForKey(key).value_or(0); }

  void subscribe(uint64_t id, const nlohmann::json& groups) {
    subscriptions.peerSubscriptionRequest(id, {{"groups", groups}});
  }

  // An op-9 message as a link hands it on (host-order header, token, packet).
  RefPtr<ReferencedBuffer> streamMessage(uint16_t token, uint8_t mark) {
    const uint8_t payload[] = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token & 0xff), mark};
    return ProtocolUtils::makeMessage(host.pool, 9, 0, payload, sizeof payload);
  }
  // The packets of stream data the link was sent.
  static size_t dataMessages(const FakeLink& link) {
    size_t count = 0;
    for (const FakeLink::Sent& s : link.sent) {
      if (s.bytes.size() >= ProtocolUtils::kHeaderSize && ProtocolUtils::decodeHeader(s.bytes.data()).op == 9) ++count;
    }
    return count;
  }

  StreamSubscriptions subscriptions;
  FanOut fanOut;
};

}  // namespace

TEST_F(StreamSubscriptionsTest, NewPeerWith130StreamsGetsBatchesOf64And64And2AndTheSameOnWithdrawal) {
  addLink(1);
  std::set<std::string> keys;
  for (int i = 0; i < 130; ++i) {
    const std::string key = "STREAM-" + std::to_string(i);
    ASSERT_EQ(registerStream(1, key)["result"], "OK");
    keys.insert(key);
  }
  RefPtr<FakeLink> peer = unlinkedPeer(50, "ROUTER-B");
  const uint64_t messagesBefore = host.counters.messagesOut.load();

  subscriptions.registerStreamsWithPeer(*peer);
  std::vector<nlohmann::json> batches = groupsSent(*peer, kSubscribe);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 64u);
  EXPECT_EQ(batches[1].size(), 64u);
  EXPECT_EQ(batches[2].size(), 2u);
  std::set<std::string> sent;
  for (const nlohmann::json& batch : batches) {
    for (const nlohmann::json& group : batch) {
      EXPECT_EQ(group["token"], tokenOf(group["key"])) << group.dump();
      sent.insert(group["key"].get<std::string>());
    }
  }
  EXPECT_TRUE(sent == keys) << sent.size() << " of " << keys.size() << " keys sent";
  EXPECT_TRUE(peer->getSubscribedPeerKeys() == keys);
  EXPECT_EQ(host.counters.messagesOut.load(), messagesBefore + 3);

  // Already subscribed: a second pass sends nothing.
  subscriptions.registerStreamsWithPeer(*peer);
  EXPECT_EQ(groupsSent(*peer, kSubscribe).size(), 3u);

  subscriptions.unregisterStreamsWithPeer(*peer);
  batches = groupsSent(*peer, kUnsubscribe);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size() + batches[1].size() + batches[2].size(), 130u);
  EXPECT_EQ(batches[2].size(), 2u);
  EXPECT_TRUE(peer->getSubscribedPeerKeys().empty());
}

// 64 long keys in one batch used to overflow the 16-bit payload size and break the
// framing of the link; a key too long for any message went out and did the same.
TEST_F(StreamSubscriptionsTest, BatchesAreCutByPayloadBytesAndAKeyThatCannotFitAloneIsSkipped) {
  CapturingLogger log;
  addLink(1);
  std::set<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    const std::string key = std::string(1000, 'K') + std::to_string(i);
    ASSERT_EQ(registerStream(1, key)["result"], "OK");
    keys.insert(key);
  }
  const std::string tooLong(ProtocolUtils::kMaxPayloadSize, 'X');
  ASSERT_EQ(registerStream(1, tooLong)["result"], "OK");
  RefPtr<FakeLink> peer = unlinkedPeer(50, "ROUTER-B");

  subscriptions.registerStreamsWithPeer(*peer);
  const std::vector<std::string> payloads = peer->payloadsOf(kSubscribe);
  ASSERT_GE(payloads.size(), 2u);
  std::set<std::string> sent;
  for (const std::string& payload : payloads) {
    EXPECT_LE(payload.size(), ProtocolUtils::kMaxPayloadSize);
    const nlohmann::json message = nlohmann::json::parse(payload);
    for (const nlohmann::json& group : message["groups"]) sent.insert(group["key"].get<std::string>());
  }
  EXPECT_TRUE(sent == keys) << sent.size() << " of " << keys.size() << " keys sent";
  EXPECT_FALSE(peer->hasSubscribedPeerKey(tooLong));
  EXPECT_EQ(log.count("it cannot fit in one message"), 1u);

  // One stream at a time (a registration subscribing onward) skips it the same way.
  RefPtr<FakeLink> other = unlinkedPeer(51, "ROUTER-C");
  registration.registerStreamWithPeer(tooLong, tokenOf(tooLong), *other);
  EXPECT_TRUE(other->payloadsOf(kSubscribe).empty());
  EXPECT_FALSE(other->hasSubscribedPeerKey(tooLong));
  EXPECT_EQ(log.count("it cannot fit in one message"), 2u);
}

TEST_F(StreamSubscriptionsTest, CheckLadderOfOneStreamAtOnePeer) {
  groupIds = {"RESTRICTED"};
  configuration.groupRestrictions.type = ConfigurationObjects::rtBlacklist;
  addLink(1);
  registerStream(1, "S");
  int scope = 0;
  // A token whose entry has no user at all: no demand.
  const uint16_t idle = registration.registerStreamToken("IDLE", 0, nullptr, scope, "", 0, "", 0, 0);
  ASSERT_NE(idle, 0);

  struct Case {
    const char* name;
    std::string key;
    void (*prepare)(FakeLink& link);
    const char* logText;  // null: silent
    bool sent;
  } cases[] = {
      {"no traffic", "S", [](FakeLink& l) { l.trafficAllowed = false; }, "does not allow traffic", false},
      {"restricted here", "RESTRICTED", [](FakeLink&) {}, "- locally restricted", false},
      {"restricted there", "S", [](FakeLink& l) { l.refusedGroups = {"S"}; }, "- remotely restricted", false},
      {"already subscribed", "S", [](FakeLink& l) { l.addSubscribedPeerKey("S"); }, nullptr, false},
      {"no demand", "IDLE", [](FakeLink&) {}, "no local, static, or peer demand", false},
      {"sent", "S", [](FakeLink&) {}, "[2]registering for S with peer ROUTER-B", true},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    RefPtr<FakeLink> peer = unlinkedPeer(++id, "ROUTER-B");
    c.prepare(*peer);
    const bool subscribedBefore = peer->hasSubscribedPeerKey(c.key);
    const uint16_t token = c.key == "IDLE" ? idle : tokenOf(c.key);
    registration.registerStreamWithPeer(c.key, token, *peer);
    const std::vector<nlohmann::json> batches = groupsSent(*peer, kSubscribe);
    ASSERT_EQ(batches.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(batches[0], nlohmann::json::parse(R"([{"key":"S","token":)" + std::to_string(token) + "}]"));
    }
    EXPECT_EQ(peer->hasSubscribedPeerKey(c.key), c.sent || subscribedBefore);
    if (c.logText != nullptr) {
      EXPECT_EQ(log.count(c.logText), 1u);
    }
  }
}

TEST_F(StreamSubscriptionsTest, BadElementInTheMiddleOfAListKeepsTheEarlierOnesAndEndsTheRest) {
  CapturingLogger log;
  RefPtr<FakeLink> peer = linkedPeer(50, "ROUTER-B");
  subscribe(50, nlohmann::json::parse(R"([
      {"key": "A", "token": 501},
      {"key": "B", "token": 502, "securityLevel": 3},
      {"key": "lower", "token": 503, "block": true},
      {"key": "D"},
      {"key": "E", "token": 505}])"));
  // A: applied; B: above the security level, skipped; "lower": applied upper-cased; D
  // has no token and ends the list; E is never read.
  EXPECT_EQ(peer->getPeerSubscriptions(), (std::set<std::string>{"A", "LOWER"}));
  for (const auto& [key, peerToken] : std::map<std::string, uint16_t>{{"A", 501}, {"LOWER", 503}}) {
    const RoutingMapEntry* entry = routing.findEntry(tokenOf(key));
    ASSERT_NE(entry, nullptr) << key;
    ASSERT_EQ(entry->peerRoutes.size(), 1u) << key;
    EXPECT_EQ(entry->peerRoutes[0].link.get(), peer.get());
    EXPECT_EQ(entry->peerRoutes[0].peerToken, peerToken);
  }
  for (const char* key : {"B", "D", "E"}) EXPECT_EQ(tokenOf(key), 0) << key;
  EXPECT_EQ(peer->getBlockedTokens(), (std::set<uint16_t>{503}));
  EXPECT_EQ(log.count("onPeerSubscriptionRequest denying registration of B due to its security classification"), 1u);
  EXPECT_EQ(log.count("onPeerSubscriptionRequest(50) - exception"), 1u);

  // The unsubscription list ends the same way at a bad element.
  subscriptions.peerUnsubscriptionRequest(50, nlohmann::json::parse(R"({"groups": [
      {"key": "A", "token": 501}, {"token": 503}, {"key": "LOWER", "token": 503}]})"));
  EXPECT_EQ(tokenOf("A"), 0);
  EXPECT_NE(tokenOf("LOWER"), 0);
  EXPECT_EQ(log.count("onPeerUnsubscriptionRequest(50) - exception"), 1u);

  // Lists that are not lists, and tokens that are not 16-bit numbers.
  for (const char* payload : {R"({"groups": {}})", R"({})", R"({"groups": [{"key": "F", "token": 70000}]})",
                              R"({"groups": [{"key": "F", "token": "1"}]})", R"({"groups": [7]})"}) {
    subscriptions.peerSubscriptionRequest(50, nlohmann::json::parse(payload));
  }
  EXPECT_EQ(tokenOf("F"), 0);
  EXPECT_EQ(log.count("onPeerSubscriptionRequest(50) - exception"), 6u);
  subscriptions.peerBlockStreamsRequest(50, nlohmann::json::parse(R"({"tokens": [11, -1, 12]})"));
  EXPECT_EQ(peer->getBlockedTokens(), (std::set<uint16_t>{11, 503}));
  EXPECT_EQ(log.count("onPeerBlockStreamsRequest(50) - exception"), 1u);
}

TEST_F(StreamSubscriptionsTest, LowerCaseUnsubscriptionKeyMatchesNoStream) {
  RefPtr<FakeLink> peer = linkedPeer(50, "ROUTER-B");
  subscribe(50, nlohmann::json::parse(R"([{"key": "talk", "token": 9}])"));
  const uint16_t token = tokenOf("TALK");
  ASSERT_NE(token, 0);

  subscriptions.peerUnsubscriptionRequest(50, nlohmann::json::parse(R"({"groups": [{"key": "talk", "token": 9}]})"));
  ASSERT_NE(routing.findEntry(token), nullptr);
  EXPECT_EQ(routing.findEntry(token)->peerRoutes.size(), 1u);

  subscriptions.peerUnsubscriptionRequest(50, nlohmann::json::parse(R"({"groups": [{"key": "TALK", "token": 9}]})"));
  EXPECT_EQ(routing.findEntry(token), nullptr);
  EXPECT_FALSE(routing.isTokenAllocated(token));
  EXPECT_TRUE(peer->getPeerSubscriptions().empty());
}

TEST_F(StreamSubscriptionsTest, StreamWhoseOnlyUserIsAPeerIsSubscribedOnwardButNotBackAndNotTwice) {
  RefPtr<FakeLink> b = linkedPeer(50, "ROUTER-B");
  RefPtr<FakeLink> c = linkedPeer(51, "ROUTER-C");
  RefPtr<FakeLink> leaf = linkedPeer(52, "LEAF-D", 0, true);
  leaf->refusedGroups = {"S"};  // its hello said it does not take S
  subscribe(50, nlohmann::json::parse(R"([{"key": "S", "token": 7}])"));
  const uint16_t token = tokenOf("S");
  EXPECT_TRUE(groupsSent(*b, kSubscribe).empty());
  ASSERT_EQ(groupsSent(*c, kSubscribe).size(), 1u);
  EXPECT_EQ(groupsSent(*c, kSubscribe)[0][0]["token"], token);
  EXPECT_TRUE(groupsSent(*leaf, kSubscribe).empty());

  // A local client joins: C already has it.
  addLink(1);
  registerStream(1, "S");
  EXPECT_EQ(groupsSent(*c, kSubscribe).size(), 1u);
}

// unsubscribePeerKey used to take the route off and then have removeConnectionStreamToken
// take "the same route" off again.
TEST_F(StreamSubscriptionsTest, UnsubscribingAPeerKeyDropsItsRouteOnceAndSettlesTheStream) {
  RefPtr<FakeLink> b = unlinkedPeer(50, "ROUTER-B");
  RefPtr<FakeLink> c = unlinkedPeer(51, "ROUTER-C");
  const int32_t bBefore = b->referenceCount();
  const int32_t cBefore = c->referenceCount();
  subscribe(50, nlohmann::json::parse(R"([{"key": "S", "token": 7}])"));
  subscribe(51, nlohmann::json::parse(R"([{"key": "S", "token": 8}])"));
  const uint16_t token = tokenOf("S");
  EXPECT_EQ(b->referenceCount(), bBefore + 1);

  subscriptions.unsubscribePeerKey(*b, "S");
  EXPECT_EQ(b->referenceCount(), bBefore);
  const RoutingMapEntry* entry = routing.findEntry(token);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->peerRoutes.size(), 1u);
  EXPECT_EQ(entry->peerRoutes[0].link.get(), c.get());
  // What a later closure of the link does: finds nothing, changes nothing.
  registration.removeConnectionStreamToken(b.get(), token);
  EXPECT_EQ(b->referenceCount(), bBefore);
  ASSERT_NE(routing.findEntry(token), nullptr);
  EXPECT_EQ(routing.findEntry(token)->peerRoutes.size(), 1u);

  // The link goes: everything it subscribed goes with it, the stream too.
  c->addStreamToken(token);  // as a route made with peer token 0 would have it
  subscriptions.unsubscribeAllPeerKeys(*c);
  EXPECT_EQ(c->referenceCount(), cBefore);
  EXPECT_TRUE(c->getPeerSubscriptions().empty());
  EXPECT_TRUE(c->getStreamTokens().empty());
  EXPECT_EQ(routing.findEntry(token), nullptr);
  EXPECT_FALSE(routing.isTokenAllocated(token));
}

TEST_F(StreamSubscriptionsTest, WithdrawalScopesOfALeavingUser) {
  constexpr uint64_t kOwn = 1;
  host.ownDomainId = kOwn;
  // What remains of the stream after the leaving client, and who is told.
  struct Remaining {
    bool client = false;
    bool leaf = false;
    int ownCore = 0;
    std::vector<uint64_t> otherDomains;
  };
  struct Case {
    const char* name;
    Remaining remaining;
    bool ownPeerTold;
    bool otherPeerTold;
  } cases[] = {
      {"another client", {true, false, 0, {}}, false, false},
      {"a leaf peer", {false, true, 0, {}}, false, false},
      {"a core peer of the own domain", {false, false, 1, {}}, true, false},
      {"own-domain core and another domain", {false, false, 1, {2}}, false, false},
      {"routes of one other domain", {false, false, 0, {2, 2}}, false, true},
      {"routes of two other domains", {false, false, 0, {2, 3}}, false, false},
      {"nobody", {}, true, true},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers.clear();
    ++id;
    RefPtr<FakeLink> ownPeer = linkedPeer(id, "OWN-" + std::to_string(id), kOwn);
    ++id;
    RefPtr<FakeLink> otherPeer = linkedPeer(id, "OTHER-" + std::to_string(id), 9);
    RefPtr<FakeLink> leaving = addLink(++id);
    const std::string key = std::string("S-") + std::to_string(id);
    registerStream(leaving->getId(), key);
    const uint16_t token = tokenOf(key);
    ASSERT_TRUE(ownPeer->hasSubscribedPeerKey(key));
    ASSERT_TRUE(otherPeer->hasSubscribedPeerKey(key));
    std::vector<RefPtr<FakeLink>> users;
    int scope = 0;
    if (c.remaining.client) {
      users.push_back(addLink(++id));
      registerStream(users.back()->getId(), key);
    }
    if (c.remaining.leaf) {
      ++id;
      users.push_back(unlinkedPeer(id, "LEAF-" + std::to_string(id), kOwn, true));
    }
    for (int i = 0; i < c.remaining.ownCore; ++i) {
      ++id;
      users.push_back(unlinkedPeer(id, "CORE-" + std::to_string(id), kOwn));
    }
    for (uint64_t domain : c.remaining.otherDomains) {
      ++id;
      users.push_back(unlinkedPeer(id, "FAR-" + std::to_string(id), domain));
    }
    for (RefPtr<FakeLink>& user : users) {
      if (user->isPeer()) registration.registerStreamToken(key, 0, user.get(), scope, "", 0, "", 0, 77);
    }

    leaving->removeStreamToken(token);
    registration.removeConnectionStreamToken(leaving.get(), token);
    EXPECT_EQ(ownPeer->payloadsOf(kUnsubscribe).size(), c.ownPeerTold ? 1u : 0u);
    EXPECT_EQ(otherPeer->payloadsOf(kUnsubscribe).size(), c.otherPeerTold ? 1u : 0u);
    EXPECT_EQ(ownPeer->hasSubscribedPeerKey(key), !c.ownPeerTold);
    EXPECT_EQ(otherPeer->hasSubscribedPeerKey(key), !c.otherPeerTold);
  }
}

// A core router between two leaves kept its subscription at the leaf whose
// unsubscription emptied the stream: nobody withdrew it, the leaf kept a route under a
// token the core had freed, and its route map never drained.
TEST_F(StreamSubscriptionsTest, PeerWhoseUnsubscriptionEmptiesTheStreamIsToldToo) {
  RefPtr<FakeLink> leafA = linkedPeer(50, "LEAF-A", 0, true);
  RefPtr<FakeLink> leafB = linkedPeer(51, "LEAF-B", 0, true);
  subscribe(50, nlohmann::json::parse(R"([{"key": "S", "token": 7}])"));
  subscribe(51, nlohmann::json::parse(R"([{"key": "S", "token": 8}])"));
  const uint16_t token = tokenOf("S");
  ASSERT_TRUE(leafA->hasSubscribedPeerKey("S"));  // for B's demand
  ASSERT_TRUE(leafB->hasSubscribedPeerKey("S"));  // for A's demand

  subscriptions.peerUnsubscriptionRequest(50, nlohmann::json::parse(R"({"groups": [{"key": "S", "token": 7}]})"));
  // B still wants it: nobody is told.
  EXPECT_TRUE(leafA->payloadsOf(kUnsubscribe).empty());
  EXPECT_TRUE(leafB->payloadsOf(kUnsubscribe).empty());

  subscriptions.peerUnsubscriptionRequest(51, nlohmann::json::parse(R"({"groups": [{"key": "S", "token": 8}]})"));
  EXPECT_EQ(groupsSent(*leafA, kUnsubscribe).size(), 1u);
  ASSERT_EQ(groupsSent(*leafB, kUnsubscribe).size(), 1u);
  EXPECT_EQ(groupsSent(*leafB, kUnsubscribe)[0][0]["token"], token);
  EXPECT_FALSE(routing.isTokenAllocated(token));
}

TEST_F(StreamSubscriptionsTest, BlockedTokenMakesTheFanOutSkipTheLinkUntilUnblockedOrUnsubscribed) {
  RefPtr<FakeLink> client = addLink(1);
  const uint16_t token = registerStream(1, "S")["serverToken"];
  RefPtr<FakeLink> blocked = unlinkedPeer(50, "ROUTER-B");
  RefPtr<FakeLink> open = unlinkedPeer(51, "ROUTER-C");
  subscribe(50, nlohmann::json::parse(R"([{"key": "S", "token": 700, "block": true}])"));
  subscribe(51, nlohmann::json::parse(R"([{"key": "S", "token": 701}])"));

  struct Step {
    const char* name;
    void (*act)(StreamSubscriptions& s);
    bool blockedGets;
  } steps[] = {
      {"blocked by the subscription", [](StreamSubscriptions&) {}, false},
      {"unblocked", [](StreamSubscriptions& s) { s.peerUnblockStreamsRequest(50, {{"tokens", {700}}}); }, true},
      {"blocked by op 5", [](StreamSubscriptions& s) { s.peerBlockStreamsRequest(50, {{"tokens", {700}}}); }, false},
      {"block of another token", [](StreamSubscriptions& s) { s.peerUnblockStreamsRequest(50, {{"tokens", {700}}});
                                                               s.peerBlockStreamsRequest(50, {{"tokens", {699}}}); },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(subscriptions);
    const size_t blockedBefore = dataMessages(*blocked);
    const size_t openBefore = dataMessages(*open);
    fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 1, streamMessage(token, 1), false, false, 0);
    EXPECT_EQ(dataMessages(*blocked), blockedBefore + (step.blockedGets ? 1 : 0));
    EXPECT_EQ(dataMessages(*open), openBefore + 1);
  }
  // An unsubscription lifts the block of its token.
  blocked->addBlockedToken(700);
  subscriptions.peerUnsubscriptionRequest(50, nlohmann::json::parse(R"({"groups": [{"key": "S", "token": 700}]})"));
  EXPECT_FALSE(blocked->isTokenBlocked(700));
  EXPECT_NE(client.get(), nullptr);
}

TEST_F(StreamSubscriptionsTest, FanOutHearsAPeerOnlyOnStreamsSubscribedEitherWay) {
  RefPtr<FakeLink> client = addLink(1);
  const uint16_t token = registerStream(1, "S")["serverToken"];
  RefPtr<FakeLink> subscriber = unlinkedPeer(50, "ROUTER-B");
  subscribe(50, nlohmann::json::parse(R"([{"key": "S", "token": 700}])"));
  RefPtr<FakeLink> asked = unlinkedPeer(51, "ROUTER-C");
  registration.registerStreamWithPeer("S", token, *asked);
  RefPtr<FakeLink> stranger = unlinkedPeer(52, "ROUTER-D");
  client->sent.clear();

  struct Case {
    const char* name;
    uint64_t from;
    bool heard;
  } cases[] = {
      {"the peer subscribed the stream here", 50, true},
      {"this router subscribed the stream there", 51, true},
      {"neither", 52, false},
      {"an unknown link", 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = dataMessages(*client);
    const uint64_t droppedBefore = host.counters.streamRxDropped.load();
    fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, c.from, streamMessage(token, 2), true, false, 0);
    EXPECT_EQ(dataMessages(*client), before + (c.heard ? 1 : 0));
    EXPECT_EQ(host.counters.streamRxDropped.load(), droppedBefore + (c.heard ? 0 : 1));
  }
  // Its own packet never came back, and C's did not go to it: core routers of one
  // domain do not relay to each other.
  EXPECT_EQ(dataMessages(*subscriber), 0u);
  EXPECT_EQ(stranger->sent.size(), 0u);
}

TEST_F(StreamSubscriptionsTest, RequestsFromALinkThatIsNoPeerAreIgnored) {
  CapturingLogger log;
  RefPtr<FakeLink> client = addLink(1);
  subscribe(1, nlohmann::json::parse(R"([{"key": "S", "token": 7}])"));
  subscriptions.peerBlockStreamsRequest(1, {{"tokens", {7}}});
  EXPECT_EQ(tokenOf("S"), 0);
  EXPECT_TRUE(client->getPeerSubscriptions().empty());
  EXPECT_TRUE(client->getBlockedTokens().empty());
  EXPECT_EQ(log.count("not a peer link, ignored"), 2u);
  // A link that is gone: nothing, no line.
  subscribe(77, nlohmann::json::parse(R"([{"key": "S", "token": 7}])"));
  EXPECT_EQ(log.count("not a peer link, ignored"), 2u);
  EXPECT_EQ(tokenOf("S"), 0);
}

// A reconnected peer's subscription takes the stream over from the peer's old link, and
// only from that: other peers and the local clients of the stream keep their places.
TEST_F(StreamSubscriptionsTest, SubscriptionOfAReconnectedPeerTakesOnlyItsOldLinksRouteOffTheStream) {
  RefPtr<FakeLink> client = addLink(1);
  RefPtr<FakeLink> oldLink = unlinkedPeer(50, "ROUTER-B");
  RefPtr<FakeLink> otherPeer = unlinkedPeer(51, "ROUTER-C");
  RefPtr<FakeLink> newLink = unlinkedPeer(52, "ROUTER-B");
  struct Case {
    const char* name;
    std::vector<uint64_t> before;  // the links on the stream before link 52 subscribes it
    std::multiset<uint64_t> after;
  } cases[] = {
      {"the old link of the same peer", {50}, {52}},
      {"another peer", {51}, {51, 52}},
      {"a local client", {1}, {1, 52}},
      {"all three", {1, 50, 51}, {1, 51, 52}},
      {"the new link itself", {52}, {52}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stream of its own per case: what the earlier cases left stays out of the way.
    const std::string key = "S-" + std::to_string(index++);
    for (uint64_t id : c.before) {
      if (id == 1) {
        ASSERT_EQ(registerStream(1, key)["result"], "OK");
      } else {
        subscribe(id, nlohmann::json::array({nlohmann::json{{"key", key}, {"token", 7}}}));
      }
    }
    subscribe(52, nlohmann::json::array({nlohmann::json{{"key", key}, {"token", 9}}}));
    const RoutingMapEntry* entry = routing.findEntry(tokenOf(key));
    ASSERT_NE(entry, nullptr);
    std::multiset<uint64_t> holders;
    for (const RefPtr<IConnection>& link : entry->clients) holders.insert(link->getId());
    for (const PeerRoute& route : entry->peerRoutes) holders.insert(route.link->getId());
    EXPECT_TRUE(holders == c.after) << holders.size() << " holders";
  }
}

// Each key of a peer's subscription list used to walk the whole routing map for the
// peer's duplicate routes: 64,000 keys held the main queue for over a minute, and new
// clients timed out. A key's duplicates are looked for in its own stream's entry only.
TEST_F(StreamSubscriptionsTest, LongSubscriptionListLooksOnlyAtTheStreamsOfItsOwnKeys) {
  constexpr int kKeys = 300;
  RefPtr<FakeLink> other = unlinkedPeer(51, "ROUTER-C");
  unlinkedPeer(50, "ROUTER-B");
  nlohmann::json held = nlohmann::json::array();
  nlohmann::json own = nlohmann::json::array();
  for (int i = 0; i < kKeys; ++i) {
    held.push_back({{"key", "C-" + std::to_string(i)}, {"token", i + 1}});
    own.push_back({{"key", "B-" + std::to_string(i)}, {"token", i + 1}});
  }
  subscribe(51, held);
  ASSERT_EQ(routing.entryCount(), static_cast<size_t>(kKeys));

  // Streams nobody else is on: the other peer's routes are never looked at.
  other->peerIdReads = 0;
  subscribe(50, own);
  EXPECT_EQ(routing.entryCount(), 2u * kKeys);
  EXPECT_EQ(other->peerIdReads.load(), 0u) << "the subscription walked the routes of other streams";

  // The other peer's streams: one look at its route on each.
  other->peerIdReads = 0;
  subscribe(50, held);
  EXPECT_LE(other->peerIdReads.load(), static_cast<uint64_t>(kKeys));
  for (const nlohmann::json& group : held) {
    const RoutingMapEntry* entry = routing.findEntry(tokenOf(group["key"]));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->peerRoutes.size(), 2u) << group.dump();
  }
}

// A link leaving the mesh copied its whole token set once per token it held: a client
// that had registered thousands of streams before its peer hello made the closure cost
// the square of their number.
TEST_F(StreamSubscriptionsTest, PeerLinkWithManyTokensGoesWithOneReadOfItsTokenSet) {
  constexpr int kStreams = 300;
  RefPtr<FakeLink> link = addLink(1);
  for (int i = 0; i < kStreams; ++i) ASSERT_EQ(registerStream(1, "S-" + std::to_string(i))["result"], "OK");
  link->setType(ctPeerInbound);
  link->peerId = "ROUTER-B";
  link->tokenSetReads = 0;

  subscriptions.unsubscribeAllPeerKeys(*link);
  const uint64_t reads = link->tokenSetReads.load();
  EXPECT_LE(reads, 2u) << "the token set was read once per token";
  EXPECT_TRUE(link->getStreamTokens().empty());
  EXPECT_EQ(routing.entryCount(), 0u);
  EXPECT_EQ(routing.allocatedTokenCount(), 0u);
}
