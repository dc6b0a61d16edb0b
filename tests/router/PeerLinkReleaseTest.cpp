// A started router driven by test clients that speak as peer routers (op 12): every
// inbound peer link that is refused or lost leaves no link behind in the connection map,
// and a peer known only from its hello loses its tracker with its link.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
// Generous: each wait returns as soon as its condition holds.
constexpr milliseconds kWait{20000};

class PeerLinkReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_.tls.verifyPeers = false;
    router_ = std::make_unique<Zentrail>(configuration_);
    ASSERT_TRUE(router_->start());
  }
  void TearDown() override {
    if (router_) router_->stop();
  }
  std::unique_ptr<TestClient::Client> connect() {
    auto client = std::make_unique<TestClient::Client>();
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    return client;
  }
  static bool sendHello(TestClient::Client& client, const std::string& id) {
    return client.sendMessage(TestClient::opPeerHello, 7,
                              {{"id", id}, {"name", "far"}, {"domainName", ""}, {"capabilities", {"peerRt"}}});
  }
  size_t trackerCount() {
    size_t count = 0;
    router_->mainQueue().submitAndWait("countTrackers", [&] { count = router_->peerTrackers().size(); });
    return count;
  }

  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::unique_ptr<Zentrail> router_;
};

TEST_F(PeerLinkReleaseTest, LostInboundPeerLeavesNoLinkAndNoTracker) {
  std::unique_ptr<TestClient::Client> client = connect();
  ASSERT_TRUE(sendHello(*client, "far-router"));
  std::optional<TestClient::Message> answer = client->receive(kWait);
  while (answer && answer->op != TestClient::opPeerHelloResponse) answer = client->receive(kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ("OK", answer->json().value_or(nlohmann::json())["result"]);
  EXPECT_EQ(1u, trackerCount());
  EXPECT_EQ(1u, router_->connectionMap().size());

  client->close();
  EXPECT_TRUE(waitUntil([&] { return router_->connectionMap().size() == 0; }, kWait));
  EXPECT_EQ(0u, trackerCount());
}

TEST_F(PeerLinkReleaseTest, RefusedPeerHellosLeaveNoLinkBehind) {
  // The router itself, in either letter case.
  for (const std::string& id : {configuration_.id, std::string("ROUTER-TEST")}) {
    std::unique_ptr<TestClient::Client> client = connect();
    ASSERT_TRUE(sendHello(*client, id));
    EXPECT_TRUE(client->waitForClose(kWait)) << id;
    EXPECT_TRUE(waitUntil([&] { return router_->connectionMap().size() == 0; }, kWait)) << id;
  }
  EXPECT_EQ(0u, trackerCount());
}

TEST_F(PeerLinkReleaseTest, DuplicateInboundLinkOfALinkedPeerIsDroppedAndReleased) {
  std::unique_ptr<TestClient::Client> first = connect();
  ASSERT_TRUE(sendHello(*first, "far-router"));
  ASSERT_TRUE(waitUntil([&] { return trackerCount() == 1; }, kWait));
  std::unique_ptr<TestClient::Client> second = connect();
  ASSERT_TRUE(sendHello(*second, "FAR-ROUTER"));
  // A peer known only from its hello reconnects: the newer link replaces the older one.
  EXPECT_TRUE(first->waitForClose(kWait));
  EXPECT_TRUE(waitUntil([&] { return router_->connectionMap().size() == 1; }, kWait));
  second->close();
  EXPECT_TRUE(waitUntil([&] { return router_->connectionMap().size() == 0; }, kWait));
  EXPECT_EQ(0u, trackerCount());
}

}  // namespace
