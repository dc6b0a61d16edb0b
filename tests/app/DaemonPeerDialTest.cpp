// The built daemon dialling a peering file of peers whose address never answers a SYN
// (a loop-back listener with its accept queue full): its connecting sockets, counted
// among its own descriptors, stay within the bound of dials in progress, and a peer that
// answers, added to the file later, still links. The daemon runs on a free loopback
// port and is always killed in teardown; a failing test prints its output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "fakepeer/FakePeer.h"
#include "router/mesh/PeerMesh.h"
#include "support/TestPki.h"
#include "support/UnansweredPort.h"

namespace {

using namespace std::chrono_literals;

class DaemonPeerDialTest : public DaemonProcessTest {
 protected:
  void SetUp() override {
    DaemonProcessTest::SetUp();
    peeringPath_ = pki_.directory() + "/" + id_ + "-peering.json";
  }

  // Peers not verified (the fake peer's certificate is the daemon's own); the debug log,
  // which names each answered hello; the peering file read every second.
  bool start() {
    nlohmann::json document = configuration();
    document["peeringConfigurationFileName"] = peeringPath_;
    document["peeringConfigurationFileCheckSecs"] = 1;
    writePeering(nlohmann::json::array());
    return startWith(document, {"-ll:4"}) && waitUntilRunning();
  }

  void writePeering(const nlohmann::json& peers) const {
    pki_.writeFile(id_ + "-peering.json", nlohmann::json{{"peers", peers}}.dump());
  }

  // Polls `condition` every 50 ms until it holds or `limit` has passed, counting the
  // daemon's connecting sockets to `port` at each poll (the most seen in `most`).
  bool watchUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, uint16_t port,
                  size_t& most) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      most = std::max(most, connectingSocketsOf(daemon_.pid(), port));
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string peeringPath_;
};

}  // namespace

// A peering file of 20,000 entries whose address dropped SYNs held thousands of
// connecting sockets: 64 more dials every second, each held for the kernel's retries.
TEST_F(DaemonPeerDialTest, DialsToPeersThatNeverAnswerStayWithinTheBoundAndAPeerAddedLaterLinks) {
  constexpr size_t kBound = PeerMesh::kMaxDialsInProgress;
  // More than the bound: a pass beyond it would dial them.
  constexpr size_t kEntries = kBound + PeerMesh::kMaxDialsPerPass;
  UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.ready());
  ASSERT_TRUE(start());

  // Ids that sort after the daemon's: it dials each one 3 s after it read the file.
  nlohmann::json peers = nlohmann::json::array();
  for (size_t i = 0; i < kEntries; ++i) {
    char id[24];
    std::snprintf(id, sizeof(id), "PEER-%05zu", i);
    peers.push_back({{"id", id}, {"host", {{"address", "127.0.0.1"}, {"port", unanswered.port()}}}});
  }
  writePeering(peers);
  size_t most = 0;
  // The dials fill the bound.
  ASSERT_TRUE(watchUntil([&] { return connectingSocketsOf(daemon_.pid(), unanswered.port()) >= kBound; }, 60s,
                         unanswered.port(), most))
      << "connecting sockets: " << connectingSocketsOf(daemon_.pid(), unanswered.port());

  // A peer that answers, added behind them, gets a place once the dials ahead of it end
  // (their own time-out), and links; meanwhile the dials never pass the bound.
  FakePeerOptions options;
  options.certificatePem = TestPki::chainPem({&pki_.leaf(), &pki_.intermediate()});
  options.keyPem = pki_.leaf().keyPem;
  options.script = FakePeerScript::answerHello;
  options.id = "REACHABLE-PEER";
  FakePeer reachable(options);
  ASSERT_TRUE(reachable.listening()) << reachable.lastError();
  peers.push_back({{"id", options.id}, {"host", {{"address", "127.0.0.1"}, {"port", reachable.port()}}}});
  writePeering(peers);
  const std::string answered = "id=" + options.id + ", mn=";
  EXPECT_TRUE(watchUntil([&] { return daemon_.output().find(answered) != std::string::npos; }, 75s,
                         unanswered.port(), most))
      << "the peer added later did not link; hellos it received: " << reachable.hellos().size();
  EXPECT_LE(most, kBound);
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value());
}
