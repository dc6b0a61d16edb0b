// The built daemon under a long stream subscription list from a link that says it is a
// peer (with "verifyPeers" off any TLS client may): the list is worked through while new
// clients are served, and the daemon still stops in order. The daemon runs on a free
// loopback port, is driven by the independent test client and is always killed in
// teardown; a failing test prints its output.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "support/ChildProcess.h"
#include "support/ThreadCpuTime.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kOpUnregisterStreamAnswer = 4;

class DaemonPeerSubscriptionTest : public DaemonProcessTest {
 protected:
  // Peers not verified, as the fault needs; log level info, so the log does not grow
  // with the keys; signing off, which is not what this is about.
  bool start() {
    nlohmann::json document = configuration();
    document["disableMessageSigning"] = true;
    return startWith(document, {"-ll:3"}) && waitUntilRunning();
  }

  TestClient::ConnectOptions options(std::chrono::milliseconds timeout) const {
    TestClient::ConnectOptions result;
    result.port = port_;
    result.timeout = timeout;
    return result;
  }
};

}  // namespace

// Each key of a peer's subscription list used to walk the whole routing map: 64,000 keys
// held the main queue for over a minute, new clients timed out in their handshake, the
// watchdog reported a hang and SIGTERM ended in the abort of a hung shutdown.
TEST_F(DaemonPeerSubscriptionTest, LongPeerSubscriptionListLeavesNewClientsServedAndTheStopClean) {
  constexpr int kKeys = 64000;
  constexpr int kGroupsPerMessage = 800;  // about 29 kB: within one message's payload
  // A probe waits behind what the queue holds of the list. Worked through linearly the
  // whole list takes well under a second alone and a few seconds in a sanitizer build
  // on a busy machine; the walk over the map per key held the queue for tens of seconds.
  constexpr auto kStepLimit = 20s;
  // The list's cost to "ztMainQ" in CPU time, which a busy machine hardly changes: linear,
  // it is under two seconds even under ThreadSanitizer; quadratic, it was tens of seconds
  // without a sanitizer.
  constexpr auto kListCpuLimit = 10s;
  ASSERT_TRUE(start());

  TestClient::Client peer;
  ASSERT_TRUE(peer.connect(options(30s))) << peer.lastError();
  ASSERT_TRUE(peer.sendMessage(TestClient::opPeerHello, 1,
                               {{"id", "FLOOD-PEER"}, {"name", "not a router"}, {"domainName", ""},
                                {"capabilities", nlohmann::json::object()}}));
  ASSERT_TRUE(peer.receiveOp(TestClient::opPeerHelloResponse, 20s).has_value())
      << "no peer hello answer" << daemonEnd();
  const std::optional<std::chrono::milliseconds> cpuBefore = threadCpuTime(daemon_.pid(), "ztMainQ");
  ASSERT_TRUE(cpuBefore.has_value()) << "the daemon's \"ztMainQ\" thread cannot be read";
  const auto listCpu = [&] {
    return threadCpuTime(daemon_.pid(), "ztMainQ").value_or(*cpuBefore) - *cpuBefore;
  };

  // The list goes out from a thread of its own while new clients come and go. An
  // unregistration after it (answered on the same queue, in order) marks its end.
  std::atomic<bool> sent{false};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    for (int first = 0; first < kKeys; first += kGroupsPerMessage) {
      nlohmann::json groups = nlohmann::json::array();
      for (int i = first; i < std::min(kKeys, first + kGroupsPerMessage); ++i) {
        groups.push_back({{"key", "FLOOD-" + std::to_string(i)}, {"token", i % 65535 + 1}});
      }
      if (!peer.sendMessage(14, 0, {{"groups", groups}})) {
        sendFailed = true;
        break;
      }
    }
    if (!sendFailed && peer.sendUnregisterStream(1) == 0) sendFailed = true;
    sent = true;
  });

  const Clock::time_point deadline = Clock::now() + 60s;
  bool listDone = false;
  int probes = 0;
  std::string failure;
  while (failure.empty() && Clock::now() < deadline && (probes < 3 || !listDone)) {
    ++probes;
    const std::string round = "client " + std::to_string(probes);
    TestClient::Client client;
    if (!client.connect(options(kStepLimit))) {
      failure = round + ": connect: " + client.lastError();
      break;
    }
    if (!client.sendHello({})) {
      failure = round + ": hello not sent";
      break;
    }
    const TestClient::RegisterStreamRequest request = streamRequest("leaf", "probe-" + std::to_string(probes), 1);
    const Clock::time_point began = Clock::now();
    const auto answer = client.registerStream(request, kStepLimit);
    if (!answer || !answer->ok()) {
      failure = round + ": no registration answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
                " ms";
      break;
    }
    client.close();
    // A quadratic walk fails here before the list is through.
    if (listCpu() >= kListCpuLimit) break;
    if (!listDone && sent) {
      if (sendFailed) break;
      listDone = peer.receiveOp(kOpUnregisterStreamAnswer, 10ms).has_value();
    }
  }
  sender.join();
  ASSERT_TRUE(failure.empty()) << failure << " (while the list was "
                               << (listDone ? "done)" : "still being worked through)") << daemonEnd();
  ASSERT_FALSE(sendFailed) << peer.lastError() << daemonEnd();
  const std::chrono::milliseconds cpu = listCpu();
  EXPECT_LT(cpu, kListCpuLimit) << "\"ztMainQ\" used " << cpu.count() << " ms of CPU time on "
                                << (listDone ? "the list" : "part of the list");
  ASSERT_TRUE(listDone) << "the list was not worked through in time" << daemonEnd();
  const std::string log = daemon_.output();
  EXPECT_EQ(log.find("- exception"), std::string::npos) << "an element of the list failed";
  EXPECT_EQ(log.find("detected hang"), std::string::npos);

  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const std::optional<int> status = daemon_.waitForExit(20s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeExitStatus(status);
  EXPECT_EQ(daemon_.output().find("killing process due to hung shutdown"), std::string::npos);
}
