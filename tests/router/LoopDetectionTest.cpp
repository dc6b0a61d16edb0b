// Loop probes on fake peer links: detection of this router on the path, relaying to every
// other linked peer one hop longer, and the probes that are dropped (malformed, too long,
// too large). The clock is a fake, so the hop times are known.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeLink.h"
#include "RouterTestSupport.h"
#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "router/Zentrail.h"
#include "router/mesh/LoopDetection.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "testclient/WireCodec.h"

namespace {

// Op code that every probe here is encoded with, and that copiesSent and the relay checks count on
// each link.
constexpr uint16_t kProbeOp = 23;
// Every probe enters on this link, which is PEER-A's: the stop lines name "connection 11", and the
// relay test expects no copy back on it.
constexpr uint64_t kSenderLink = 11;

// Returns whatever `now` holds, so the "ts" the router stamps on its own hop is known in advance:
// 424242 unless a test changes it.
class FixedClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return now; }
  int64_t now = 424242;
};

class LoopDetectionTest : public ::testing::Test {
 protected:
  // Three peers are linked, on links 11, 12 and 13, and PEER-D has no live link, so a relayed
  // probe should leave only on 12 and 13.
  LoopDetectionTest() {
    settings_.ownId = "ROUTER-M";
    addPeer("PEER-A", kSenderLink);
    addPeer("PEER-B", 12);
    addPeer("PEER-C", 13);
    // Configured but not linked: no live link, never sent a copy.
    auto idle = std::make_unique<PeerConnectionTracker>();
    idle->id = "PEER-D";
    trackers_.emplace("PEER-D", std::move(idle));
  }

  // The tracker gets only the raw pointer from link.get(), while links_ keeps the RefPtr for the
  // fixture's lifetime.
  void addPeer(const std::string& id, uint64_t linkId) {
    RefPtr<FakeLink> link = makeRef<FakeLink>(linkId, ctPeerOutbound);
    link->peerId = id;
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = id;
    tracker->state = pcsLinkedOutbound;
    tracker->setLiveLink(link.get());
    trackers_.emplace(id, std::move(tracker));
    links_.push_back(link);
  }
  // Linear search over links_. It throws for an unknown id, so a test naming a wrong link fails
  // instead of touching nothing.
  FakeLink& link(uint64_t id) {
    for (const RefPtr<FakeLink>& l : links_) {
      if (l->getId() == id) return *l;
    }
    throw std::runtime_error("no such link");
  }
  // Counts probe payloads on every link, the sender's included, so zero means no copy went
  // anywhere.
  size_t copiesSent() const {
    size_t count = 0;
    for (const RefPtr<FakeLink>& l : links_) count += l->payloadsOf(kProbeOp).size();
    return count;
  }

  // The probe as the link's handler hands it over: parsed, the buffer dropped.
  static std::unique_ptr<ProtocolUtils::InboundMessage> probe(const std::string& payloadText) {
    // Static, so one pool serves every call of probe across all tests.
    static BufferPool pool;
    const TestClient::Bytes bytes = TestClient::encodeMessage(
        kProbeOp, 0, reinterpret_cast<const uint8_t*>(payloadText.data()), payloadText.size());
    RefPtr<ReferencedBuffer> buffer = pool.acquire(bytes.data(), bytes.size());
    buffer->setFlags(ReferencedBuffer::kFlagNetworkOrder);
    auto message = std::make_unique<ProtocolUtils::InboundMessage>(std::move(buffer));
    // Even the malformed cases must frame and parse as messages, so what they test is the JSON
    // handling in LoopDetection, not the framing.
    EXPECT_TRUE(message->parse()) << payloadText;
    message->dropBuffer();
    return message;
  }
  // Filler hop with the same four keys the router writes for its own hop; the defaults c=1, p="X",
  // ts=2 only make the hop complete.
  static nlohmann::json hop(const std::string& id, uint64_t c = 1, const std::string& p = "X", uint64_t ts = 2) {
    return {{"i", id}, {"c", c}, {"p", p}, {"ts", ts}};
  }
  // A vector, not a json: a braced json of one element would be that element itself.
  static std::string pathOf(const std::vector<nlohmann::json>& hops) {
    return nlohmann::json{{"path", hops}}.dump();
  }

  // Always passes kSenderLink as the link the probe arrived on.
  void check(const std::string& payload) { detection_.check(kSenderLink, *probe(payload)); }

  CapturingLogger log_;
  MeshSettings settings_;
  PeerTrackerMap trackers_;
  std::vector<RefPtr<FakeLink>> links_;
  FakeRoutingHost routing_;
  FixedClock clock_;
  // Declared last because members are constructed in declaration order, so the settings, trackers,
  // routing host and clock it takes already exist.
  LoopDetection detection_{settings_, trackers_, routing_, clock_};
};

TEST_F(LoopDetectionTest, ProbesThatStopHere) {
  struct Case {
    const char* name;
    std::string payload;
    std::string line;  // the one line the probe leaves
  };
  std::vector<nlohmann::json> longPath;
  // Exactly kMaxHops hops, so relaying would make kMaxHops + 1; the expected line assumes that
  // limit is 64.
  for (size_t i = 0; i < LoopDetection::kMaxHops; ++i) longPath.push_back(hop("R" + std::to_string(i)));
  // In the first case only the own hop's values (connection 12, PEER-B, 777) appear in the line,
  // not the hops around it.
  const std::vector<Case> cases = {
      {"own id on the second hop",
       pathOf({hop("PEER-X", 5, "PEER-Y", 6), hop("ROUTER-M", 12, "PEER-B", 777), hop("PEER-B", 9, "PEER-A", 8)}),
       "F/Zentrail: onPeerLoopDetectionCheck path contains my id on connection 11.  the message was sent via "
       "connection 12 to peer PEER-B at 777"},
      {"path given as an object", R"({"path":{"i":"PEER-A"}})",
       "D/Zentrail: onPeerLoopDetectionCheck did not receive a path array"},
      {"no path at all", R"({"route":[]})", "D/Zentrail: onPeerLoopDetectionCheck did not receive a path array"},
      {"a hop without a text id", pathOf({hop("PEER-X"), {{"i", 7}, {"c", 1}, {"p", "X"}, {"ts", 2}}}),
       "E/Zentrail: onPeerLoopDetectionCheck failed to process message"},
      {"a hop that is not an object", pathOf({hop("PEER-X"), "ROUTER-M"}),
       "E/Zentrail: onPeerLoopDetectionCheck failed to process message"},
      {"own hop with a text connection id",
       pathOf({{{"i", "ROUTER-M"}, {"c", "12"}, {"p", "PEER-B"}, {"ts", 2}}}),
       "E/Zentrail: onPeerLoopDetectionCheck failed to process message"},
      {"own hop without a time", pathOf({{{"i", "ROUTER-M"}, {"c", 12}, {"p", "PEER-B"}}}),
       "E/Zentrail: onPeerLoopDetectionCheck failed to process message"},
      {"a path already at the hop limit", pathOf(longPath), "D/Zentrail: onPeerLoopDetectionCheck dropped a path of 64 hops on connection 11"},
      // The far end's text is cut in the line: one probe must not write 30 KB of log.
      {"own hop naming a peer of 30 KB", pathOf({hop("ROUTER-M", 12, std::string(30000, 'p'), 777)}),
       "F/Zentrail: onPeerLoopDetectionCheck path contains my id on connection 11.  the message was sent via "
       "connection 12 to peer " + std::string(Utils::kMaxLoggedTextLength, 'p') + "... at 777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so each count below is that case's alone.
    log_.clear();
    check(c.payload);
    EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(log_.count(c.line), 1u) << ::testing::PrintToString(log_.lines());
    // Bounds every line at twice the logged-text limit; the 30 KB case is the one that would break
    // this without the cut.
    for (const std::string& line : log_.lines()) EXPECT_LE(line.size(), 2 * Utils::kMaxLoggedTextLength);
    // The links' sent lists are never cleared in this loop, so zero here means no case up to now
    // sent a copy.
    EXPECT_EQ(copiesSent(), 0u);
  }
  EXPECT_EQ(routing_.counters.messagesOut.load(), 0u);
}

TEST_F(LoopDetectionTest, ProbeIsRelayedToEveryOtherLinkedPeerOneHopLonger) {
  struct Case {
    const char* name;
    nlohmann::json received;
  };
  std::vector<nlohmann::json> justShort;
  // Written as i + 1 < kMaxHops to build kMaxHops - 1 hops; with the router's hop the copy reaches
  // exactly kMaxHops and is still relayed.
  for (size_t i = 0; i + 1 < LoopDetection::kMaxHops; ++i) justShort.push_back(hop("R" + std::to_string(i)));
  const std::vector<Case> cases = {
      {"one hop before", nlohmann::json::array({hop("PEER-A", 3, "ROUTER-M", 99)})},
      {"empty path", nlohmann::json::array()},
      {"own id in other letter case", nlohmann::json::array({hop("router-m", 3, "ROUTER-M", 99)})},
      {"one hop short of the limit", justShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent frames and counters build up across cases, so they are reset before each one.
    for (const RefPtr<FakeLink>& l : links_) l->sent.clear();
    routing_.counters.messagesOut = 0;
    log_.clear();
    // Converted to a vector because pathOf takes one; see the note on pathOf.
    check(pathOf(c.received.get<std::vector<nlohmann::json>>()));
    // Only fatal and error lines are counted, so debug lines are allowed here.
    EXPECT_EQ(log_.countLevel('F') + log_.countLevel('E'), 0u) << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(link(kSenderLink).payloadsOf(kProbeOp).empty());
    // Links 12 and 13 belong to PEER-B and PEER-C.
    for (uint64_t id : {12u, 13u}) {
      const std::vector<std::string> copies = link(id).payloadsOf(kProbeOp);
      ASSERT_EQ(copies.size(), 1u) << id;
      const nlohmann::json path = nlohmann::json::parse(copies[0])["path"];
      ASSERT_EQ(path.size(), c.received.size() + 1);
      // Earlier hops must come back unchanged and in the same order.
      for (size_t i = 0; i < c.received.size(); ++i) EXPECT_EQ(path[i], c.received[i]);
      // For link 13 this is {"i":"ROUTER-M","c":13,"p":"PEER-C","ts":424242}: the outgoing link's
      // id, that link's peer and the fake clock's time.
      const nlohmann::json expected = {{"i", "ROUTER-M"}, {"c", id}, {"p", link(id).peerId}, {"ts", clock_.now}};
      EXPECT_EQ(path.back(), expected);
      EXPECT_EQ(ProtocolUtils::decodeHeader(link(id).sent[0].bytes.data()).transaction, 0u);
    }
    EXPECT_EQ(routing_.counters.messagesOut.load(), 2u);
    // bytesOut must equal the sum of the two frames' full encoded sizes. It is reset at the end of
    // the case because the top of the loop resets only messagesOut.
    EXPECT_EQ(routing_.counters.bytesOut.load(), link(12).sent[0].bytes.size() + link(13).sent[0].bytes.size());
    routing_.counters.bytesOut = 0;
  }
}

TEST_F(LoopDetectionTest, CopyThatWouldNotFitInOneMessageIsDroppedWithADebugLine) {
  // Received within the limit; the hop this router adds pushes every copy over it.
  const size_t pad = ProtocolUtils::kMaxPayloadSize - 80;
  const std::string payload = pathOf({hop("PEER-A", 3, std::string(pad, 'x'), 99)});
  ASSERT_LE(payload.size(), ProtocolUtils::kMaxPayloadSize);
  check(payload);
  EXPECT_EQ(copiesSent(), 0u);
  // One debug line for each peer that would have received a copy.
  EXPECT_EQ(log_.count("D/Zentrail: onPeerLoopDetectionCheck dropped a copy for peer PEER-B"), 1u);
  EXPECT_EQ(log_.count("D/Zentrail: onPeerLoopDetectionCheck dropped a copy for peer PEER-C"), 1u);
  EXPECT_EQ(log_.countLevel('E'), 0u);
}

// Builds a whole Zentrail from the default configuration instead of a bare LoopDetection.
class LoopDetectionEntryTest : public ::testing::Test {
 protected:
  TestPki pki_;
  CapturingLogger log_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

TEST_F(LoopDetectionEntryTest, DisabledProbesAreDroppedWithoutATaskOrALine) {
  configuration_.disableLoopDetection = true;
  // Never started: a task that were posted would be refused with a fatal line.
  Zentrail router(configuration_);
  // The message is default-constructed and never parsed, so with detection disabled the router
  // must return true without reading it.
  EXPECT_TRUE(router.onPeerLoopDetectionCheck(1, std::make_unique<ProtocolUtils::InboundMessage>()));
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  // No loop-detection task may be queued at all.
  EXPECT_EQ(router.taskKindCount(Zentrail::tkLoopDetection), 0u);
}

}  // namespace
