// The built daemon with peers: links that a client turns into inbound peer links, and a
// peering file of 20,000 entries. Each test spawns zentraild on a free loopback port and
// always kills it in teardown; a failing test prints its output.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "support/FreePorts.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

nlohmann::json peerHello(const std::string& id) {
  return {{"id", id}, {"name", "not a router"}, {"domainName", ""}, {"capabilities", nlohmann::json::object()}};
}

// What a client does with op 12 before it goes; each leaves the daemon by its own path.
struct PeerHelloCase {
  const char* name;
  std::function<void(TestClient::Client&, const std::string& daemonId)> act;
};

TEST_F(DaemonProcessTest, LostAndRefusedPeerHelloLinksLeaveNoSocketAndNoSlotBehind) {
  nlohmann::json document = configuration();
  document["limits"]["maxClients"] = 2;
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());
  const int baseline = openDescriptorCount(daemon_.pid());
  ASSERT_GT(baseline, 0);

  const std::vector<PeerHelloCase> cases{
      // The answer to op 12 shows the link is an inbound peer link before it goes.
      {"op 12 then close",
       [](TestClient::Client& client, const std::string&) {
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello("SOME-PEER")));
         EXPECT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, kAnswerLimit).has_value());
         client.close();
       }},
      {"op 12 refused",
       [](TestClient::Client& client, const std::string& daemonId) {
         // A far end that names this daemon is refused and closed by the daemon.
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello(daemonId)));
         EXPECT_TRUE(client.waitForClose(kAnswerLimit));
       }},
      {"op 12 then op 9",
       [](TestClient::Client& client, const std::string&) {
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello("OTHER-PEER")));
         EXPECT_TRUE(client.sendStreamData(1, TestClient::Bytes(32, 0x5a)));
         EXPECT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, kAnswerLimit).has_value());
         client.close();
       }},
  };
  std::string daemonId = id_;
  for (char& c : daemonId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // More links than "maxClients" in all, one after another: each must leave its slot.
  for (int round = 0; round < 2; ++round) {
    for (const PeerHelloCase& c : cases) {
      SCOPED_TRACE(c.name);
      TestClient::Client client;
      ASSERT_TRUE(connect(client)) << client.lastError();
      c.act(client, daemonId);
    }
  }

  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount(daemon_.pid()) == baseline; }))
      << "descriptors: " << openDescriptorCount(daemon_.pid()) << ", at start " << baseline << daemonEnd();
  // The connection map is empty again: two clients at once fill "maxClients" exactly.
  TestClient::Client first;
  TestClient::Client second;
  ASSERT_TRUE(connect(first)) << first.lastError();
  ASSERT_TRUE(connect(second)) << second.lastError();
  const TestClient::RegisterStreamRequest request = streamRequest("leaf", "after-peer-hellos", 1);
  for (TestClient::Client* client : {&first, &second}) {
    const auto answer = client->registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer.has_value() && answer->ok()) << "a new client was not served" << daemonEnd();
  }
  EXPECT_EQ(daemon_.output().find("client connection request denied due to limits"), std::string::npos);
}

// Kilobytes of a process's resident set, current ("VmRSS") or peak ("VmHWM"); -1 when
// the status cannot be read.
long residentKb(pid_t pid, const std::string& field) {
  const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// Each peering entry had a client TLS context of its own and a logged certificate dump,
// about 75 KB and half a millisecond of "ztMainQ" each: 20,000 entries (a 1.2 MB file)
// exhausted memory and aborted the router. Entries with the same certificate share one.
TEST_F(DaemonProcessTest, PeeringFileOfTwentyThousandEntriesLoadsWhileAClientRelays) {
  constexpr int kEntries = 20000;
  nlohmann::json document = configuration();
  const std::string peeringPath = pki_.directory() + "/" + id_ + "-peering.json";
  document["peeringConfigurationFileName"] = peeringPath;
  document["peeringConfigurationFileCheckSecs"] = 1;
  pki_.writeFile(id_ + "-peering.json", R"({"peers":[]})");
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());

  TestClient::Client sender;
  TestClient::Client receiver;
  uint16_t tokens[2] = {};
  TestClient::Client* clients[2] = {&sender, &receiver};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connect(*clients[i])) << clients[i]->lastError();
    ASSERT_TRUE(clients[i]->sendHello({}));
    const TestClient::RegisterStreamRequest request =
        streamRequest("leaf-" + std::to_string(i), "relay-during-peering", static_cast<uint16_t>(10 + i));
    const auto answer = clients[i]->registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer && answer->ok() && answer->serverToken) << daemonEnd();
    tokens[i] = *answer->serverToken;
  }
  const long baselineKb = residentKb(daemon_.pid(), "VmRSS");
  ASSERT_GT(baselineKb, 0);

  // Peers that all sort after this router's id, so it waits before dialling them; no
  // one listens on their port.
  nlohmann::json peers = nlohmann::json::array();
  for (int i = 0; i < kEntries; ++i) {
    char id[24];
    std::snprintf(id, sizeof(id), "PEER-%05d", i);
    peers.push_back({{"id", id}, {"host", {{"address", "127.0.0.1"}, {"port", 9}}}});
  }
  pki_.writeFile(id_ + "-peering.json", nlohmann::json{{"peers", peers}}.dump());

  // The client relays throughout: every packet arrives while the list is loaded. Stream
  // data goes through "ztMainQ", so a packet sent once the apply step has begun (its
  // first entry is logged) arrives only after it.
  auto relay = [&](uint8_t fill) {
    const TestClient::Bytes packet(100, fill);
    if (!sender.sendStreamData(tokens[0], packet)) return false;
    const auto message = receiver.receiveOp(9, kAnswerLimit);
    return message.has_value() && message->streamPacket() == packet;
  };
  const std::string first = "adding peer connection [PEER-00000 @";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int relayed = 0;
  while (daemon_.output().find(first) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(relay(static_cast<uint8_t>(relayed))) << "packet " << relayed << " was not relayed" << daemonEnd();
    ++relayed;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(daemon_.output().find(first), std::string::npos) << "the list was not applied" << daemonEnd();
  ASSERT_TRUE(relay(0xab)) << "nothing relayed after the list" << daemonEnd();
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
  // Read before the first dials (3 s after the list).
  const long peakKb = residentKb(daemon_.pid(), "VmHWM");
  const std::string output = daemon_.output();
  // The certificate is described once (and once more as the listener's identity), not
  // once per entry.
  size_t descriptions = 0;
  for (size_t at = output.find("subject....."); at != std::string::npos; at = output.find("subject.....", at + 1)) {
    ++descriptions;
  }
  EXPECT_LE(descriptions, 2u);
  // A context per entry cost about 40 to 75 KB each; a shared one leaves about 11 KB
  // (about 30 KB under the sanitizers, which the daemon is then built with too).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kBoundKbPerEntry = 60;
#else
  constexpr long kBoundKbPerEntry = 25;
#endif
  EXPECT_LT(peakKb - baselineKb, kEntries * kBoundKbPerEntry)
      << "baseline " << baselineKb << " KB, peak " << peakKb << " KB";

  // The dials begin 3 s after the list, a bounded number per second: the client's
  // packets keep getting through while they run. With every peer dialled in one pass
  // none got through for over a minute. The packets go on for 8 s, and at least until
  // the outcome of a dial is logged, however slow the machine.
  const std::string dialFailed = "onOutboundPeerConnectionLost";
  const auto dialling = std::chrono::steady_clock::now() + 8s;
  bool dialled = false;
  for (int i = 0; std::chrono::steady_clock::now() < dialling || !dialled; ++i) {
    ASSERT_TRUE(relay(static_cast<uint8_t>(i))) << "packet " << i << " was not relayed while dialling" << daemonEnd();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no dial was made";
    dialled = dialled || daemon_.output().find(dialFailed) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
}

}  // namespace
