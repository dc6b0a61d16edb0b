// A started router on loopback, driven by independent test clients: stream data relayed
// between the clients of one stream, signed registration answers, bad headers and closes.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
// What a client waits for an answer, a connect or a close: a loaded machine running a
// sanitizer build can take seconds for what is quick alone.
constexpr milliseconds kWait{20000};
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
    options.timeout = kWait;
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

  // Five packets from each client in turn, then one more from the first and the second:
  // a packet coming back to its sender would be queued to it before any packet another
  // client sends after this one was relayed, so each client must get exactly the others'
  // packets, in order.
  const int senders[] = {0, 1, 2, 0, 1};
  for (size_t turn = 0; turn < std::size(senders); ++turn) {
    const int sender = senders[turn];
    for (int n = 0; n < (turn < 3 ? 5 : 1); ++n) {
      TestClient::Bytes packet(40 + n * 97 + sender + static_cast<int>(turn) * 3);
      for (size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<uint8_t>(b * 31 + n + sender * 7);
      ASSERT_TRUE(clients[sender]->sendStreamData(token, packet));
      for (int receiver = 0; receiver < 3; ++receiver) {
        if (receiver == sender) continue;
        std::optional<TestClient::Message> got = clients[receiver]->receiveOp(kOpStreamData, kWait);
        ASSERT_TRUE(got.has_value()) << "sender " << sender << " receiver " << receiver << " packet " << n;
        EXPECT_EQ(got->streamToken(), token);
        ASSERT_EQ(got->streamPacket(), packet) << "sender " << sender << " receiver " << receiver << " packet " << n
                                               << " (a packet came back to its sender?) " << got->describe();
      }
    }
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
  EXPECT_TRUE(waitUntil([&] { return router_->trafficCounters().streamRxDropped.load() >= droppedBefore + 2; }));

  // Sent once the strangers' packets have been dealt with: the first the member gets.
  ASSERT_TRUE(sender.sendStreamData(token, {0x60, 0x0D}));
  std::optional<TestClient::Message> got = member.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (TestClient::Bytes{0x60, 0x0D})) << "a stranger's packet was relayed";
  for (TestClient::Client* client : {&member, &sender, &refused, &elsewhere}) EXPECT_TRUE(client->isConnected());
}

}  // namespace
