/*
 * Tests the stream fan-out that copies one op-9 stream message to the other members of its routing
 * entry, to peer routers and to a reflector. Each test registers fake links in the routing
 * fixture, feeds one message through forwardStreamMessage, then checks what each link recorded,
 * the host counters and the entry's blob counts. The source kind and connection id name the
 * sender, and a link only sees its own copies when it asked for echo. The flags and trailing
 * number passed with each message tell fan-out whether it came from a peer and which domain it
 * came from.
 */
#include <gtest/gtest.h>

#include "RoutingTestFixture.h"
#include "router/FanOut.h"
#include "shared/BufferPool.h"

namespace {

class FanOutTest : public RoutingFixture {
 protected:
  // Signing is off for every test here, so a forwarded copy is exactly what wireBytes builds:
  // header, token and packet with nothing appended.
  FanOutTest() : fanOut(routing, host) { configuration.disableMessageSigning = true; }

  // An op-9 message as a link hands it on: host-order header, token, packet.
  RefPtr<ReferencedBuffer> streamMessage(uint16_t token, const std::vector<uint8_t>& packet) {
    // The token goes high byte first, so token 0x1234 becomes the two bytes 0x12, 0x34 ahead of
    // the packet.
    std::vector<uint8_t> payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token & 0xff)};
    payload.insert(payload.end(), packet.begin(), packet.end());
    return ProtocolUtils::makeMessage(host.pool, 9, 0, payload.data(), payload.size());
  }

  // What the wire carries for that message.
  static std::vector<uint8_t> wireBytes(uint16_t token, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> bytes(ProtocolUtils::kHeaderSize);
    ProtocolUtils::MessageHeader header;
    header.op = 9;
    // The payload counts the two token bytes as well, so a six-byte packet gives a payloadSize of
    // 8.
    header.payloadSize = static_cast<uint16_t>(packet.size() + 2);
    // Fills the first kHeaderSize bytes with the encoded header; the token and packet are appended
    // after it.
    ProtocolUtils::encodeHeader(header, bytes.data());
    bytes.push_back(static_cast<uint8_t>(token >> 8));
    bytes.push_back(static_cast<uint8_t>(token & 0xff));
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
  }

  FanOut fanOut;
};

// Keeps a byte-for-byte copy of every message handed to the reflector, so a test can count and
// compare them; stop and restart do nothing.
struct RecordingReflector : IReflectorSocket {
  void send(ReferencedBuffer* message) override { sent.emplace_back(message->data(), message->data() + message->length()); }
  void stop() override {}
  bool restart() override { return true; }
  std::vector<std::vector<uint8_t>> sent;
};

}  // namespace

TEST_F(FanOutTest, EveryOtherClientGetsTheBytesUnchangedAndTheSenderNothing) {
  constexpr int kClients = 12;
  std::vector<RefPtr<FakeLink>> links;
  uint16_t token = 0;
  for (int i = 1; i <= kClients; ++i) {
    links.push_back(addLink(static_cast<uint64_t>(i)));
    // All twelve links join the same key, so every registration answers with the same server token
    // and keeping the last one is enough.
    token = registerStream(static_cast<uint64_t>(i), "GROUP")["serverToken"];
  }
  for (auto& link : links) {
    // Registration answers were already sent to each link; clearing them leaves only the fan-out's
    // output to check.
    link->sent.clear();
    link->headerConversions = 0;  // the registration answers
  }

  const std::vector<uint8_t> packet = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  // Link 3 is the sender. It gets no copy because it did not ask for echo, so 12 members give 11
  // copies.
  const size_t copies = fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 3, streamMessage(token, packet),
                                                    false, false, 0);
  EXPECT_EQ(copies, static_cast<size_t>(kClients - 1));
  const std::vector<uint8_t> expected = wireBytes(token, packet);
  for (int i = 0; i < kClients; ++i) {
    // Link ids start at 1 and the vector at 0, so index 2 holds link 3, the sender.
    if (i + 1 == 3) {
      EXPECT_TRUE(links[i]->sent.empty()) << "echoed to the sender";
      continue;
    }
    ASSERT_EQ(links[i]->sent.size(), 1u) << i;
    EXPECT_EQ(links[i]->sent[0].bytes, expected) << i;
    // The header was already in network order: no link converted it (again).
    EXPECT_EQ(links[i]->headerConversions, 0) << i;
  }
  // One copy is the header plus 2 token bytes plus the 6-byte packet. Transmit bytes are that
  // length times 11, while receive counts the one incoming message.
  const uint64_t length = expected.size();
  EXPECT_EQ(host.counters.streamRxPackets.load(), 1u);
  EXPECT_EQ(host.counters.streamTxPackets.load(), static_cast<uint64_t>(kClients - 1));
  EXPECT_EQ(host.counters.streamTxBytes.load(), (kClients - 1) * length);
  const RoutingMapEntry* entry = routing.findEntry(token);
  EXPECT_EQ(entry->rxBlobs, 1u);
  EXPECT_EQ(entry->txBlobs, static_cast<uint64_t>(kClients - 1));
  EXPECT_EQ(entry->txBytes, (kClients - 1) * length);
}

TEST_F(FanOutTest, EchoOnlyForALinkThatAskedForIt) {
  RefPtr<FakeLink> a = addLink(1);
  RefPtr<FakeLink> b = addLink(2);
  const uint16_t token = registerStream(1, "G")["serverToken"];
  registerStream(2, "G");
  a->sent.clear();
  b->sent.clear();
  // With echo set, the sender receives its own message as well as the other member.
  a->echo = true;
  fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 1, streamMessage(token, {1, 2, 3}), false, false, 0);
  EXPECT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(b->sent.size(), 1u);
}

TEST_F(FanOutTest, UnknownTokenIsCountedAndDropped) {
  RefPtr<FakeLink> a = addLink(1);
  registerStream(1, "G");
  a->sent.clear();
  // Token 4242 was never allocated. The message still counts as received, but nothing is sent and
  // the call reports 0 copies.
  EXPECT_EQ(fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 9, streamMessage(4242, {1}), false, false, 0),
            0u);
  EXPECT_EQ(host.counters.streamRxPackets.load(), 1u);
  EXPECT_EQ(host.counters.streamTxPackets.load(), 0u);
  EXPECT_TRUE(a->sent.empty());
}

TEST_F(FanOutTest, PeerRoutesGetTheirOwnTokenOncePerPeerRouterAndNotAcrossCoreOfOneDomain) {
  RefPtr<FakeLink> client = addLink(1);
  const uint16_t token = registerStream(1, "G")["serverToken"];
  struct PeerSpec {
    uint64_t id;
    const char* peerId;
    uint64_t domain;
    bool leaf;
    uint16_t peerToken;
  } specs[] = {
      {10, "ROUTER-B", 5, false, 100},  // same domain as the source, core: skipped
      {11, "ROUTER-B", 5, false, 101},  // second link of ROUTER-B: skipped by peer id
      {12, "ROUTER-C", 5, true, 102},   // leaf of the same domain: gets it
      {13, "ROUTER-D", 6, false, 103},  // other domain: gets it
      {14, "ROUTER-E", 7, false, 104},  // blocked its token: skipped
      {15, "ROUTER-F", 5, false, 105},  // the source link itself
  };
  std::vector<RefPtr<FakeLink>> peersLinks;
  for (const PeerSpec& s : specs) {
    // Every peer link joins the same key with its own peer token, which is the token that peer's
    // copies must carry.
    RefPtr<FakeLink> link = addLink(s.id, ctPeerInbound);
    link->peerId = s.peerId;
    link->domainId = s.domain;
    link->meshLeaf = s.leaf;
    int scope = 0;
    registration.registerStreamToken("G", 0, link.get(), scope, "", 0, "", 0, s.peerToken);
    peersLinks.push_back(link);
  }
  // The second ROUTER-B link replaced the first one's route (a reconnected peer).
  EXPECT_EQ(routing.findEntry(token)->peerRoutes.size(), 5u);
  // Index 4 is ROUTER-E. Blocking its own token 104 keeps that peer from getting a copy.
  peersLinks[4]->addBlockedToken(104);

  // The message comes from peer link 15 in domain 5. Core routers of domain 5 are skipped, while
  // leaves of that domain and routers of other domains get a copy.
  fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 15, streamMessage(token, {9, 9}), true, false, 5);
  EXPECT_TRUE(peersLinks[0]->sent.empty());
  EXPECT_TRUE(peersLinks[1]->sent.empty());  // core router of the source's domain
  ASSERT_EQ(peersLinks[2]->sent.size(), 1u);
  // Each peer copy is rebuilt with that peer's token, so its bytes match wireBytes(102, ...) and
  // not the stream's own token.
  EXPECT_EQ(peersLinks[2]->sent[0].token, 102);
  EXPECT_EQ(peersLinks[2]->sent[0].bytes, wireBytes(102, {9, 9}));
  ASSERT_EQ(peersLinks[3]->sent.size(), 1u);
  EXPECT_EQ(peersLinks[3]->sent[0].token, 103);
  EXPECT_TRUE(peersLinks[4]->sent.empty());
  EXPECT_TRUE(peersLinks[5]->sent.empty());
  // The local client still gets the stream's own token. back() is used because its registration
  // answer was not cleared.
  EXPECT_EQ(client->sent.back().bytes, wireBytes(token, {9, 9}));
}

TEST_F(FanOutTest, ReflectorGetsClientDataButNeverItsOwnDatagramsBack) {
  RefPtr<FakeLink> a = addLink(1);
  RefPtr<FakeLink> b = addLink(2);
  const uint16_t token = registerStream(1, "G")["serverToken"];
  registerStream(2, "G");
  RecordingReflector reflector;
  // The entry holds a raw pointer to the local reflector, so the reset at the end of this test
  // must run before the reflector leaves scope.
  routing.findEntry(token)->reflector = &reflector;
  a->sent.clear();
  // Data from client link 2 reaches both the reflector and the other client.
  fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 2, streamMessage(token, {5}), false, false, 0);
  EXPECT_EQ(reflector.sent.size(), 1u);
  EXPECT_EQ(a->sent.size(), 1u);
  // A message that came from the reflector goes to the clients but is not sent back to the
  // reflector, so its count stays at 1.
  fanOut.forwardStreamMessage(IConnectionHost::kSourceReflector, 0, streamMessage(token, {6}), false, false, 0);
  EXPECT_EQ(reflector.sent.size(), 1u);
  EXPECT_EQ(a->sent.size(), 2u);
  routing.findEntry(token)->reflector = nullptr;
}

// Tokens are sequential: a client could send into any stream by guessing its token.
TEST_F(FanOutTest, ClientThatIsNoClientOfTheStreamIsDroppedAndCounted) {
  RefPtr<FakeLink> member = addLink(1);
  RefPtr<FakeLink> other = addLink(2);
  const uint16_t token = registerStream(1, "G")["serverToken"];
  const uint16_t otherToken = registerStream(2, "ELSEWHERE")["serverToken"];
  RefPtr<FakeLink> peer = addLink(3, ctPeerInbound);
  member->sent.clear();
  other->sent.clear();

  // relayed marks the only case that is accepted, the reflector. Every other sender is not a
  // client of the stream, and its message is dropped and counted in streamRxDropped.
  struct Case {
    const char* what;
    int sourceKind;
    uint64_t connectionId;
    bool fromPeer;
    bool relayed;
  } cases[] = {
      {"client of another stream", IConnectionHost::kSourceLink, 2, false, false},
      {"link that registered nothing", IConnectionHost::kSourceLink, 9, false, false},
      {"peer link that subscribed nothing either way", IConnectionHost::kSourceLink, 3, true, false},
      {"reflector", IConnectionHost::kSourceReflector, 0, false, true},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    const size_t before = member->sent.size();
    const size_t copies =
        fanOut.forwardStreamMessage(c.sourceKind, c.connectionId, streamMessage(token, {7, 7}), c.fromPeer, false, 0);
    EXPECT_EQ(copies, c.relayed ? 1u : 0u) << c.what;
    EXPECT_EQ(member->sent.size(), before + (c.relayed ? 1 : 0)) << c.what;
    if (!c.relayed) ++dropped;
    EXPECT_EQ(host.counters.streamRxDropped.load(), dropped) << c.what;
  }
  // Only the reflector's message reached the entry, so dropped messages leave rxBlobs at 1.
  EXPECT_EQ(routing.findEntry(token)->rxBlobs, 1u);  // only what was heard
  EXPECT_TRUE(other->sent.empty());

  // The client's own stream still carries its data; after unregistering, it is not heard.
  RefPtr<FakeLink> second = addLink(4);
  registerStream(4, "ELSEWHERE");
  second->sent.clear();
  // Link 2 is a client of its own stream, so one copy goes to the new member.
  EXPECT_EQ(fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 2, streamMessage(otherToken, {1}), false, false, 0),
            1u);
  registration.unregisterStream(2, 9, otherToken);
  // After unregistering, link 2 is no longer a client of that stream, and its message yields no
  // copies.
  EXPECT_EQ(fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 2, streamMessage(otherToken, {2}), false, false, 0),
            0u);
  // The member saw only the first of link 2's two messages.
  EXPECT_EQ(second->payloadsOf(9).size(), 1u);
}

// Under back-pressure the counters used to count copies a link's output bound dropped.
TEST_F(FanOutTest, CopiesRefusedByALinksOutputBoundAreNotCounted) {
  RefPtr<FakeLink> sender = addLink(1);
  RefPtr<FakeLink> reading = addLink(2);
  RefPtr<FakeLink> full = addLink(3);
  const uint16_t token = registerStream(1, "G")["serverToken"];
  registerStream(2, "G");
  registerStream(3, "G");
  RefPtr<FakeLink> fullPeer = addLink(10, ctPeerInbound);
  RefPtr<FakeLink> readingPeer = addLink(11, ctPeerInbound);
  fullPeer->peerId = "ROUTER-B";
  readingPeer->peerId = "ROUTER-C";
  int scope = 0;
  registration.registerStreamToken("G", 0, fullPeer.get(), scope, "", 0, "", 0, 100);
  registration.registerStreamToken("G", 0, readingPeer.get(), scope, "", 0, "", 0, 101);
  // These two links refuse stream data, so only the reading client and the reading peer take a
  // copy.
  full->acceptStreamData = false;
  fullPeer->acceptStreamData = false;
  const uint64_t messagesOutBefore = host.counters.messagesOut.load();
  const uint64_t bytesOutBefore = host.counters.bytesOut.load();

  const std::vector<uint8_t> packet = {1, 2, 3, 4};
  const uint64_t length = wireBytes(token, packet).size();
  // The call returns 2, the number of copies actually accepted, not the four members that were
  // tried.
  EXPECT_EQ(fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 1, streamMessage(token, packet), false, false, 0),
            2u);
  EXPECT_EQ(reading->payloadsOf(9).size(), 1u);
  EXPECT_EQ(readingPeer->sent.size(), 1u);
  EXPECT_EQ(host.counters.streamTxPackets.load(), 2u);
  EXPECT_EQ(host.counters.streamTxBytes.load(), 2 * length);
  // Both the router-wide output counters and the stream counters grow by two copies of one wire
  // length only.
  EXPECT_EQ(host.counters.messagesOut.load() - messagesOutBefore, 2u);
  EXPECT_EQ(host.counters.bytesOut.load() - bytesOutBefore, 2 * length);
  const RoutingMapEntry* entry = routing.findEntry(token);
  EXPECT_EQ(entry->txBlobs, 2u);
  EXPECT_EQ(entry->txBytes, 2 * length);
}
