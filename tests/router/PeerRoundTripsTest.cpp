// Peer round trips on fake links under a fake clock: which peers are asked and when, and
// the reaction to a measured time (log level, closing the link, the behaviour's command
// with its substitutions, and the peer ids that must never reach a command line).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeLink.h"
#include "net/WireMessage.h"
#include "router/mesh/PeerRoundTrips.h"
#include "support/CapturingLogger.h"

namespace {

using ConfigurationObjects::ZentrailZtRtTimingBehavior;

// Op code under which the tests pick out round-trip requests from the payloads a fake link has
// sent.
constexpr uint16_t kRoundtripOp = 10;

// Clock that moves only when a test adds to `now`, so every interval check in these tests depends
// on explicit steps alone.
class SetClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return now; }
  // The start is above zero so that a fresh link, whose last request is 0, is already due. With an
  // interval of 1000, 5000 - 0 >= 1000.
  int64_t now = 5000;
};

// Builds one timing entry. The code is cast straight to the enum, so a test can pass a value with
// no named enumerator, such as 7, to reach the undefined-behaviour branch.
ZentrailZtRtTimingBehavior behavior(uint32_t atOrAboveMs, int32_t code, const std::string& command = "") {
  ZentrailZtRtTimingBehavior entry;
  entry.atOrAboveMs = atOrAboveMs;
  entry.behavior = static_cast<ConfigurationObjects::PeerRtBehaviorCode>(code);
  entry.runCmd = command;
  return entry;
}

class PeerRoundTripsTest : public ::testing::Test {
 protected:
  // A peer tracker in `state` with a live link `id` that does or does not announce "peerRt".
  RefPtr<FakeLink> addPeer(const std::string& peerId, uint64_t id, bool peerRt,
                           PeerConnectionState state = pcsLinkedOutbound) {
    // The id is the key in connections_, and onResponse looks links up by it. An answer for an id
    // that is not there is ignored, as the last test shows.
    RefPtr<FakeLink> link = makeRef<FakeLink>(id, ctPeerOutbound);
    link->peerId = peerId;
    link->peerRt = peerRt;
    connections_.insert(id, link);
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = peerId;
    tracker->state = state;
    // The tracker points at this link as its live one; requests and reactions reach the link
    // through it.
    tracker->setLiveLink(link.get());
    trackers_[peerId] = std::move(tracker);
    return link;
  }
  // The command callback records each finished command line instead of running it, so tests can
  // compare the exact text after substitution.
  std::unique_ptr<PeerRoundTrips> make() {
    return std::make_unique<PeerRoundTrips>(configuration_, connections_, trackers_, routing_, clock_,
                                            [this](const std::string& line) { commands_.push_back(line); });
  }

  // Tests clear it after setup, so its counts cover only the call under test.
  CapturingLogger log_;
  ConfigurationObjects::ZentrailServer configuration_;
  ConnectionMap connections_;
  PeerTrackerMap trackers_;
  FakeRoutingHost routing_;
  SetClock clock_;
  std::vector<std::string> commands_;
};

// Traced from 5000: asked (due since 0); 5999 not (999 < 1000); 6000 asked (the interval is
// inclusive); 6500 not; 8000 asked. Only linked peers that announce peerRt are asked, whether the
// link is inbound or outbound.
TEST_F(PeerRoundTripsTest, RequestsGoToLinkedPeerRtPeersOncePerInterval) {
  configuration_.peerRtTestIntervalMs = 1000;
  RefPtr<FakeLink> asked = addPeer("PEER-B", 12, true);
  RefPtr<FakeLink> inbound = addPeer("PEER-I", 14, true, pcsLinkedInbound);
  RefPtr<FakeLink> silent = addPeer("PEER-C", 13, false);
  RefPtr<FakeLink> linking = addPeer("PEER-D", 15, true, pcsInprogress);
  std::unique_ptr<PeerRoundTrips> roundTrips = make();

  struct Step {
    int64_t advanceMs;
    size_t requestsEach;  // requests on each asked link so far
  };
  // A new link's last request is 0: it is asked at the first pass.
  const Step steps[] = {{0, 1}, {999, 1}, {1, 2}, {500, 2}, {1500, 3}};
  for (const Step& step : steps) {
    clock_.now += step.advanceMs;
    roundTrips->sendRequests();
    SCOPED_TRACE(clock_.now);
    EXPECT_EQ(asked->payloadsOf(kRoundtripOp).size(), step.requestsEach);
    EXPECT_EQ(inbound->payloadsOf(kRoundtripOp).size(), step.requestsEach);
    EXPECT_TRUE(silent->sent.empty());
    EXPECT_TRUE(linking->sent.empty());
  }
  // Three requests on each of the two asked links.
  EXPECT_EQ(routing_.counters.messagesOut.load(), 6u);
  EXPECT_EQ(trackers_.at("PEER-B")->lastRoundtripRequestMs, static_cast<uint64_t>(clock_.now));
  // A request body holds exactly one field, an unsigned clientTs, and its header carries
  // transaction 0.
  const nlohmann::json request = nlohmann::json::parse(asked->payloadsOf(kRoundtripOp).back());
  EXPECT_TRUE(request["clientTs"].is_number_unsigned()) << request.dump();
  EXPECT_EQ(request.size(), 1u) << request.dump();
  EXPECT_EQ(ProtocolUtils::decodeHeader(asked->sent.back().bytes.data()).transaction, 0u);
  EXPECT_EQ(log_.count("D/Zentrail: sending roundtrip request ts="), 6u);
  // Only PEER-B's three request lines match, so each debug line names its peer.
  EXPECT_EQ(log_.count(" to peer PEER-B"), 3u);
}

TEST_F(PeerRoundTripsTest, NoIntervalMeansNoRequestButAnswersAreStillHandled) {
  // Zero and negative intervals both turn requests off.
  for (int32_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    configuration_.peerRtTestIntervalMs = interval;
    configuration_.peerRtBehaviors = {behavior(0, 1)};
    trackers_.clear();
    RefPtr<FakeLink> peer = addPeer("PEER-B", 12, true);
    std::unique_ptr<PeerRoundTrips> roundTrips = make();
    log_.clear();
    roundTrips->sendRequests();
    // A jump far beyond any interval, so a request would be due if requests were on.
    clock_.now += 100000;
    roundTrips->sendRequests();
    EXPECT_TRUE(peer->sent.empty());
    // Answers are still judged against the behaviours: rtMs 40 meets the 0 threshold and logs at
    // info level.
    roundTrips->onResponse(12, 40, 1);
    EXPECT_EQ(log_.count("I/Zentrail: PEER-B : rtMs of 40 info level report"), 1u);
  }
}

TEST_F(PeerRoundTripsTest, ReactionFollowsTheLargestThresholdAtOrBelowTheTime) {
  setenv("ZT_RT_TEST_WHERE", "ops-room", 1);
  struct Case {
    const char* name;
    std::vector<ZentrailZtRtTimingBehavior> behaviors;  // in file order
    uint32_t rtMs;
    std::string line;     // "" for no reaction line
    std::string command;  // "" for none
    int socketCloses;
  };
  // The entries are deliberately out of order, so the pick is the largest threshold at or below
  // rtMs, not the first match in the list. 200 picks the 200 entry because thresholds are
  // inclusive. 150 with thresholds 200 and 500 matches none and only logs "no action". Code 99
  // closes the socket, and the command replaces every ${ms}, ${peer} and $@{NAME} (an environment
  // variable). An undefined code still runs its command.
  const std::vector<Case> cases = {
      {"150 ms: the 0 entry",
       {behavior(0, 1, "low ${ms}"), behavior(500, 3, "high ${ms}"), behavior(200, 2, "mid ${ms}")},
       150, "I/Zentrail: PEER-B : rtMs of 150 info level report", "low 150", 0},
      {"200 ms: the 200 entry",
       {behavior(0, 1, "low ${ms}"), behavior(500, 3, "high ${ms}"), behavior(200, 2, "mid ${ms}")},
       200, "W/Zentrail: PEER-B : rtMs of 200 warn level report", "mid 200", 0},
      {"900 ms: the 500 entry",
       {behavior(0, 1, "low ${ms}"), behavior(500, 3, "high ${ms}"), behavior(200, 2, "mid ${ms}")},
       900, "E/Zentrail: PEER-B : rtMs of 900 error level report", "high 900", 0},
      {"below every threshold: no action, no command",
       {behavior(500, 3, "high"), behavior(200, 2, "mid")},
       150, "D/Zentrail: PEER-B : rtMs of 150 no action", "", 0},
      {"99 drops the link and runs the command with peer, time and environment",
       {behavior(100, 99, "alert '${peer}' ${ms} ${ms} $@{ZT_RT_TEST_WHERE}")},
       700, "F/Zentrail: PEER-B : rtMs of 700 drop & fatal level report", "alert 'PEER-B' 700 700 ops-room", 1},
      {"an undefined code is an error report", {behavior(0, 7, "odd")}, 5,
       "E/Zentrail: PEER-B : rtMs of 5 has undefined behavior", "odd", 0},
      {"no behaviours: nothing but the answer's debug line", {}, 5000, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_.peerRtBehaviors = c.behaviors;
    // Each case starts from a fresh tracker, so no reaction carries over from the case before.
    trackers_.clear();
    RefPtr<FakeLink> peer = addPeer("PEER-B", 12, true);
    std::unique_ptr<PeerRoundTrips> roundTrips = make();
    log_.clear();
    commands_.clear();
    // The rating is passed through and shows up only in the debug line.
    roundTrips->onResponse(12, c.rtMs, 3);
    EXPECT_EQ(log_.count("D/Zentrail: onRoundtripResponse(12, peer=PEER-B, rtMs=" + std::to_string(c.rtMs) +
                         ", rtRating=3)"),
              1u);
    // Counted at every level, so a second reaction line at any level would be caught.
    const size_t reactionLines = log_.count("PEER-B : rtMs of");
    if (c.line.empty()) {
      EXPECT_EQ(reactionLines, 0u) << ::testing::PrintToString(log_.lines());
    } else {
      EXPECT_EQ(reactionLines, 1u) << ::testing::PrintToString(log_.lines());
      EXPECT_EQ(log_.count(c.line), 1u) << ::testing::PrintToString(log_.lines());
    }
    EXPECT_EQ(commands_, c.command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.command});
    if (!c.command.empty()) {
      // Each command that runs is first logged at debug level, in quotes.
      EXPECT_EQ(log_.count("D/Zentrail: launching '" + c.command + "'"), 1u);
    }
    EXPECT_EQ(peer->socketCloses, c.socketCloses);
    // Code 99 ends the link with a socket close, never an immediate close.
    EXPECT_EQ(peer->immediateCloses, 0);
  }
  // Removes the variable so later tests do not see it.
  unsetenv("ZT_RT_TEST_WHERE");
}

TEST_F(PeerRoundTripsTest, PeerIdThatIsNotSafeInACommandLineSkipsTheCommand) {
  struct Case {
    std::string peerId;
    std::string command;   // the behaviour's
    std::string expected;  // what runs; "" when skipped
  };
  // Ids made of letters, digits and '.', '_', ':', '@' or an inner '-' pass. Shell characters,
  // whitespace, quotes, '$', non-ASCII bytes, NUL, an empty id or a leading '-' stop the command.
  const std::vector<Case> cases = {
      {"PEER-B.mesh_1:2@x", "notify ${peer}", "notify PEER-B.mesh_1:2@x"},
      {"EVIL;touch /tmp/owned", "notify ${peer}", ""},
      {"A B", "notify ${peer}", ""},
      {"$(reboot)", "notify ${peer}", ""},
      {"EVIL`id`", "notify ${peer} ${ms}", ""},
      {"quote'd", "notify '${peer}'", ""},
      {"new\nline", "notify ${peer}", ""},
      {"$@{HOME}", "notify ${peer}", ""},
      {"caf\xC3\xA9", "notify ${peer}", ""},
      {"", "notify ${peer}", ""},
      // A NUL would cut the command line short at the id, dropping what follows it.
      {std::string("PEER-B\0rest", 11), "notify ${peer} --ms ${ms}", ""},
      // A leading '-' would read as an option of the operator's command.
      {"-rf", "notify ${peer}", ""},
      {"--help", "notify ${peer}", ""},
      {"PEER-B-2", "notify ${peer}", "notify PEER-B-2"},
      // The id is not asked for: the command runs.
      {"EVIL;x", "notify ${ms}", "notify 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerId);
    configuration_.peerRtBehaviors = {behavior(0, 99, c.command)};
    trackers_.clear();
    RefPtr<FakeLink> peer = addPeer(c.peerId, 12, true);
    std::unique_ptr<PeerRoundTrips> roundTrips = make();
    log_.clear();
    commands_.clear();
    roundTrips->onResponse(12, 300, 2);
    // A rejected id stops only the command; the fatal log line and the socket close still happen.
    EXPECT_EQ(log_.countLevel('F'), 1u);  // the reaction itself stands
    EXPECT_EQ(peer->socketCloses, 1);
    if (c.expected.empty()) {
      EXPECT_TRUE(commands_.empty()) << ::testing::PrintToString(commands_);
      // A skipped command is reported at error level and never reaches the "launching" debug line.
      EXPECT_EQ(log_.count("E/Zentrail: not launching the round-trip command for peer"), 1u)
          << ::testing::PrintToString(log_.lines());
      EXPECT_EQ(log_.count("launching '"), 0u);
    } else {
      EXPECT_EQ(commands_, std::vector<std::string>{c.expected});
      EXPECT_EQ(log_.countLevel('E'), 0u);
    }
  }
}

TEST_F(PeerRoundTripsTest, AnswerForALinkThatIsGoneIsIgnored) {
  configuration_.peerRtBehaviors = {behavior(0, 99, "never")};
  std::unique_ptr<PeerRoundTrips> roundTrips = make();
  // No link has id 77: nothing is logged, not even the debug line, and the command never runs.
  roundTrips->onResponse(77, 900, 4);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
