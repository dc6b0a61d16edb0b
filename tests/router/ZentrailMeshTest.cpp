// The facade's mesh entry points on a started router: the peering command as source, the
// configuration settled at start, and an orderly stop while a peering command runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

class ZentrailMeshTest : public ::testing::Test {
 protected:
  ZentrailMeshTest() { configuration_.tls.verifyPeers = false; }
  std::vector<std::string> trackerIds(Zentrail& router) {
    std::vector<std::string> ids;
    router.mainQueue().submitAndWait("trackerIds", [&] {
      for (const auto& [id, tracker] : router.peerTrackers()) ids.push_back(id);
    });
    return ids;
  }

  CapturingLogger log_;
  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

TEST_F(ZentrailMeshTest, PeeringCommandOutputIsAppliedAndOutputStartingWithZeroIgnored) {
  const std::string document = pki_.writeFile(
      "peering.json", R"({"peers":[{"id":"far-router","host":{"address":"127.0.0.1","port":9}}]})");
  const std::string flag = pki_.directory() + "/use-zero";
  const std::string runs = pki_.directory() + "/runs";
  // Counts its runs; prints "0" while the flag file exists, else the document.
  configuration_.peeringConfigurationFileCommand = "echo run >> '" + runs + "'; if [ -e '" + flag +
                                                   "' ]; then echo 0; else cat '" + document + "'; fi";
  configuration_.peeringConfigurationFileCheckSecs = 1;
  pki_.writeFile("use-zero", "");
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(router.hasPeeringWatcher());
  // The watcher handles an output before it runs the command again, and hands a list
  // to the routing thread, which trackerIds() waits on: after the second run, the first
  // "0" has had every effect it could have.
  ASSERT_TRUE(waitUntil([&] {
    const std::string text = readWholeFile(runs);
    return std::count(text.begin(), text.end(), '\n') >= 2;
  }, 30s));
  EXPECT_TRUE(trackerIds(router).empty());
  EXPECT_EQ(0u, log_.count("loaded new peering configuration"));
  EXPECT_EQ(0u, log_.count("failed to deserialize peering configuration"));
  std::remove(flag.c_str());
  EXPECT_TRUE(waitUntil([&] { return trackerIds(router) == std::vector<std::string>{"FAR-ROUTER"}; }, 30s));
  // The same output every cycle: recognised, not applied again.
  EXPECT_TRUE(waitUntil([&] { return log_.contains("loaded peering configuration but no change"); }, 30s));
  EXPECT_EQ(1u, log_.count("loaded new peering configuration"));
  router.stop();
}

TEST_F(ZentrailMeshTest, PeeringTextsFromTwoThreadsAreAppliedInTheOrderTheyWereAccepted) {
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  // Two sources (the watcher's thread and the signal's) load new texts at once; whatever
  // the interleaving, the list applied last must be the text accepted last.
  auto feed = [&](const std::string& source) {
    for (int i = 0; i < 150; ++i) {
      const std::string path = pki_.writeFile(source + ".json", R"({"comments":")" + source + std::to_string(i) +
                                                                    R"(","peers":[]})");
      router.processPeeringFileChange(path.c_str());
    }
  };
  std::thread first(feed, "first");
  std::thread second(feed, "second");
  first.join();
  second.join();
  std::string applied;
  router.mainQueue().submitAndWait("appliedComments",
                                   [&] { applied = router.configuration().peeringConfiguration.comments; });
  const nlohmann::json accepted = nlohmann::json::parse(router.lastPeeringText());
  EXPECT_EQ(accepted["comments"], applied);
  router.stop();
}

TEST_F(ZentrailMeshTest, ZeroBackOffCeilingIsReplacedByTheDefaultWithAWarning) {
  configuration_.maxOutboundPeerConnectionIntervalDeltaSecs = 0;
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  EXPECT_TRUE(log_.contains("maxOutboundPeerConnectionIntervalDeltaSecs of 0 is not usable - defaulting to 15"));
  router.stop();
}

TEST_F(ZentrailMeshTest, StopCancelsASlowPeeringCommand) {
  const std::string started = pki_.directory() + "/started";
  configuration_.peeringConfigurationFileCommand = "touch '" + started + "'; sleep 30";
  configuration_.peeringConfigurationFileCheckSecs = 60;
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(waitUntil([&] { return std::ifstream(started).good(); }, 30s));
  const auto before = std::chrono::steady_clock::now();
  router.stop();
  // Not a speed check: without the cancel the stop would wait out the command's 15-second
  // limit, past the 10-second hung-shutdown abort.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_FALSE(router.isRunning());
}

// A client TLS context per entry cost tens of kilobytes and a logged certificate dump
// each: thousands of entries exhausted memory. Entries with the same transport and
// certificate pair share one context, described in the log once.
TEST_F(ZentrailMeshTest, PeersWithTheSameCertificateShareOneClientContextDescribedOnce) {
  const TestIdentity own = pki_.selfSigned();
  nlohmann::json peers = nlohmann::json::array();
  for (const char* id : {"ZZ-1", "ZZ-2", "ZZ-3"}) {
    peers.push_back({{"id", id}, {"host", {{"address", "127.0.0.1"}, {"port", 9}}}});
  }
  peers.push_back({{"id", "ZZ-OWN"},
                   {"host", {{"address", "127.0.0.1"}, {"port", 9}}},
                   {"certificate", {{"certificate", own.certificatePem}, {"key", own.keyPem}}}});
  peers.push_back({{"id", "ZZ-QUIC"}, {"host", {{"address", "127.0.0.1"}, {"port", 9}}}, {"protocol", 2}});
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  const std::string path = pki_.writeFile("peering.json", nlohmann::json{{"peers", peers}}.dump());
  router.processPeeringFileChange(path.c_str());

  std::map<std::string, SSL_CTX*> contexts;
  ASSERT_TRUE(waitUntil(
      [&] {
        router.mainQueue().submitAndWait("contexts", [&] {
          contexts.clear();
          for (const auto& [id, tracker] : router.peerTrackers()) contexts[id] = tracker->outboundLink->getSslCtx();
        });
        return contexts.size() == 5;
      },
      30s));
  EXPECT_EQ(contexts["ZZ-1"], contexts["ZZ-2"]);
  EXPECT_EQ(contexts["ZZ-1"], contexts["ZZ-3"]);
  EXPECT_NE(contexts["ZZ-1"], contexts["ZZ-OWN"]);
  EXPECT_NE(contexts["ZZ-1"], contexts["ZZ-QUIC"]);
  // Described in full once per context; the other entries name its fingerprint.
  EXPECT_EQ(3u, log_.count("sni='' with certificate\n"));
  EXPECT_EQ(2u, log_.count("(described before)"));

  // Dropping the entries drops the contexts with their links; the rest keep theirs.
  const std::string fewer =
      pki_.writeFile("peering.json", nlohmann::json{{"peers", {peers[0], peers[3]}}}.dump());
  router.processPeeringFileChange(fewer.c_str());
  ASSERT_TRUE(waitUntil(
      [&] {
        size_t count = 0;
        router.mainQueue().submitAndWait("count", [&] { count = router.peerTrackers().size(); });
        return count == 2;
      },
      30s));
  router.mainQueue().submitAndWait("contexts", [&] {
    EXPECT_EQ(contexts["ZZ-1"], router.peerTrackers().at("ZZ-1")->outboundLink->getSslCtx());
    EXPECT_EQ(contexts["ZZ-OWN"], router.peerTrackers().at("ZZ-OWN")->outboundLink->getSslCtx());
  });
  router.stop();
}

}  // namespace
