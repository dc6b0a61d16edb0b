// A started router on loopback, driven by independent test clients: stream data relayed
// between the clients of one stream, signed registration answers, bad headers and closes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};
constexpr milliseconds kQuiet{300};
constexpr uint16_t kOpStreamData = 9;

class RelayEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_.tls.verifyPeers = false;
    router_ = std::make_unique<Zentrail>(configuration_);
    ASSERT_TRUE(router_->start());
    ASSERT_GT(router_->listenPort(), 0);
  }
  void TearDown() override {
    clients_.clear();
    if (router_) router_->stop();
  }

  TestClient::Client& connect() {
    auto client = std::make_unique<TestClient::Client>();
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  static TestClient::RegisterStreamAnswer registerStream(TestClient::Client& client, const std::string& streamId,
                                                         uint16_t clientToken) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = streamId;
    request.clientToken = clientToken;
    std::optional<TestClient::RegisterStreamAnswer> answer = client.registerStream(request, kWait);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(TestClient::RegisterStreamAnswer{});
  }

  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::unique_ptr<Zentrail> router_;
  std::vector<std::unique_ptr<TestClient::Client>> clients_;
};

}  // namespace

TEST_F(RelayEndToEndTest, EachPacketReachesTheTwoOtherClientsByteForByteAndNeverEchoes) {
  TestClient::Client* clients[3] = {&connect(), &connect(), &connect()};
  uint16_t token = 0;
  for (int i = 0; i < 3; ++i) {
    TestClient::RegisterStreamAnswer answer = registerStream(*clients[i], i == 1 ? "talk-group" : "TALK-GROUP",
                                                             static_cast<uint16_t>(100 + i));
    ASSERT_TRUE(answer.ok()) << answer.result;
    ASSERT_TRUE(answer.serverToken.has_value());
    EXPECT_EQ(answer.clientToken, 100 + i);
    EXPECT_TRUE(clients[i]->verifyRegisterSignature(answer)) << "sig of client " << i;
    if (i == 0) token = *answer.serverToken;
    EXPECT_EQ(*answer.serverToken, token);  // letter case gives one stream
  }

  for (int sender = 0; sender < 3; ++sender) {
    for (int n = 0; n < 5; ++n) {
      TestClient::Bytes packet(40 + n * 97 + sender);
      for (size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<uint8_t>(b * 31 + n + sender * 7);
      ASSERT_TRUE(clients[sender]->sendStreamData(token, packet));
      for (int receiver = 0; receiver < 3; ++receiver) {
        if (receiver == sender) continue;
        std::optional<TestClient::Message> got = clients[receiver]->receiveOp(kOpStreamData, kWait);
        ASSERT_TRUE(got.has_value()) << "sender " << sender << " receiver " << receiver << " packet " << n;
        EXPECT_EQ(got->streamToken(), token);
        EXPECT_EQ(got->streamPacket(), packet) << got->describe();
      }
    }
  }
  for (TestClient::Client* client : clients) {
    EXPECT_FALSE(client->receiveOp(kOpStreamData, kQuiet).has_value()) << "a packet came back to its sender";
  }
}

TEST_F(RelayEndToEndTest, BadHeaderClosesOnlyThatLink) {
  TestClient::Client& bad = connect();
  TestClient::Client& a = connect();
  TestClient::Client& b = connect();
  const uint16_t token = *registerStream(a, "S", 1).serverToken;
  ASSERT_EQ(*registerStream(b, "S", 2).serverToken, token);
  ASSERT_TRUE(registerStream(bad, "S", 3).ok());

  TestClient::Bytes garbage = {0x07, 0, 0, 9, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};  // version 7
  ASSERT_TRUE(bad.sendRaw(garbage));
  EXPECT_TRUE(bad.waitForClose(kWait));

  ASSERT_TRUE(a.sendStreamData(token, {1, 2, 3}));
  std::optional<TestClient::Message> got = b.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{1, 2, 3}));
}

TEST_F(RelayEndToEndTest, ClosingClientLosesItsStreams) {
  TestClient::Client& a = connect();
  TestClient::Client& b = connect();
  const uint16_t shared = *registerStream(a, "SHARED", 1).serverToken;
  ASSERT_EQ(*registerStream(b, "SHARED", 2).serverToken, shared);
  const uint16_t own = *registerStream(a, "ONLY-A", 3).serverToken;
  a.close();

  // Once the router has taken A off, A's own stream is free: registered again it gets a
  // new token. Until then C's registration shares A's token, so C leaves again and retries.
  TestClient::Client& c = connect();
  ASSERT_TRUE(waitUntil([&] {
    TestClient::RegisterStreamAnswer answer = registerStream(c, "ONLY-A", 4);
    if (!answer.serverToken) return false;
    if (*answer.serverToken != own) return true;
    const uint32_t transaction = c.sendUnregisterStream(own);
    c.receiveOp(4, kWait, transaction);
    return false;
  }));
  ASSERT_EQ(*registerStream(c, "SHARED", 5).serverToken, shared);
  ASSERT_TRUE(b.sendStreamData(shared, {9}));
  std::optional<TestClient::Message> got = c.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{9}));
}

namespace {

// Tokens are handed out in sequence, so one is easily guessed. Stream data used to be
// relayed for whoever named a token; now only the stream's own clients are heard.
TEST_F(RelayEndToEndTest, StreamDataFromALinkThatIsNoClientOfTheStreamIsDropped) {
  TestClient::Client& member = connect();
  TestClient::Client& sender = connect();
  TestClient::Client& refused = connect();
  TestClient::Client& elsewhere = connect();
  const TestClient::RegisterStreamAnswer joined = registerStream(member, "GUARDED", 1);
  ASSERT_TRUE(joined.ok() && joined.serverToken);
  const uint16_t token = *joined.serverToken;
  ASSERT_TRUE(registerStream(sender, "GUARDED", 2).ok());
  TestClient::RegisterStreamRequest tooHigh;
  tooHigh.leafId = "LEAF";
  tooHigh.streamId = "GUARDED";
  tooHigh.securityLevel = 1;  // above the default maximum of 0
  std::optional<TestClient::RegisterStreamAnswer> refusal = refused.registerStream(tooHigh, kWait);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->result, "SecurityClassificationLevelTooHigh");
  ASSERT_TRUE(registerStream(elsewhere, "OTHER", 3).ok());

  const uint64_t droppedBefore = router_->trafficCounters().streamRxDropped.load();
  ASSERT_TRUE(refused.sendStreamData(token, {0xBA, 0xD1}));
  ASSERT_TRUE(elsewhere.sendStreamData(token, {0xBA, 0xD2}));
  EXPECT_FALSE(member.receiveOp(kOpStreamData, kQuiet).has_value()) << "a stranger's packet was relayed";
  EXPECT_TRUE(waitUntil([&] { return router_->trafficCounters().streamRxDropped.load() >= droppedBefore + 2; }));

  ASSERT_TRUE(sender.sendStreamData(token, {0x60, 0x0D}));
  std::optional<TestClient::Message> got = member.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x60, 0x0D}));
  for (TestClient::Client* client : {&member, &sender, &refused, &elsewhere}) EXPECT_TRUE(client->isConnected());
}

}  // namespace
