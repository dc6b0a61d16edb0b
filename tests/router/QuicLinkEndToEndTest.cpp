// A started router with its QUIC listener on loopback, driven by the independent test
// client over OpenSSL's QUIC client API: a QUIC link behaves as a TLS link does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RouterTestSupport.h"
#include "net/Connection.h"
#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};
constexpr milliseconds kQuiet{300};
constexpr uint16_t kOpStreamData = 9;

TestClient::Bytes patterned(size_t size, int seed) {
  TestClient::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seed * 17 + (i >> 8));
  return bytes;
}

class QuicLinkEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_.tls.verifyPeers = false;
    configuration_.quic.enabled = true;
    configuration_.quic.listenPort = freeUdpPort();
    router_ = std::make_unique<Zentrail>(configuration_);
    ASSERT_TRUE(router_->start());
    ASSERT_EQ(router_->quicListenPort(), configuration_.quic.listenPort);
  }
  void TearDown() override {
    clients_.clear();
    if (router_) router_->stop();
  }

  TestClient::ConnectOptions quicOptions() const {
    TestClient::ConnectOptions options;
    options.quic = true;
    options.port = static_cast<uint16_t>(router_->quicListenPort());
    return options;
  }

  TestClient::Client& connect(TestClient::ConnectOptions options) {
    auto client = std::make_unique<TestClient::Client>();
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    clients_.push_back(std::move(client));
    return *clients_.back();
  }
  TestClient::Client& connectQuic() { return connect(quicOptions()); }
  TestClient::Client& connectTls() {
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    return connect(options);
  }

  static TestClient::RegisterStreamAnswer registerStream(TestClient::Client& client, const std::string& streamId,
                                                         uint16_t clientToken) {
    EXPECT_TRUE(client.sendHello({})) << client.lastError();
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = streamId;
    request.clientToken = clientToken;
    std::optional<TestClient::RegisterStreamAnswer> answer = client.registerStream(request, kWait);
    EXPECT_TRUE(answer.has_value()) << client.lastError();
    return answer.value_or(TestClient::RegisterStreamAnswer{});
  }

  // Every link the router holds now (read on "ztMainQ").
  std::vector<RefPtr<IConnection>> links() {
    std::vector<RefPtr<IConnection>> all;
    router_->mainQueue().submitAndWait("testLinks", [&] {
      for (const auto& entry : router_->connectionMap().links()) all.push_back(entry.second);
    });
    return all;
  }

  // Sends `packets` from one client and checks that the other gets each whole, in order.
  static void relay(TestClient::Client& from, TestClient::Client& to, uint16_t token,
                    const std::vector<TestClient::Bytes>& packets) {
    for (const TestClient::Bytes& packet : packets) ASSERT_TRUE(from.sendStreamData(token, packet)) << from.lastError();
    for (size_t i = 0; i < packets.size(); ++i) {
      std::optional<TestClient::Message> got = to.receiveOp(kOpStreamData, kWait);
      ASSERT_TRUE(got.has_value()) << "packet " << i << " of " << packets.size() << ": " << to.lastError();
      EXPECT_EQ(got->streamToken(), token);
      ASSERT_EQ(got->streamPacket(), packets[i]) << "packet " << i;
    }
  }

  // First, so it is installed before the router's threads read processLogger and
  // removed after they end; a test clears it where its own lines begin.
  CapturingLogger log_;
  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::unique_ptr<Zentrail> router_;
  std::vector<std::unique_ptr<TestClient::Client>> clients_;
};

}  // namespace

TEST_F(QuicLinkEndToEndTest, QuicClientSaysHelloRegistersAndGetsASignatureOverItsKeyingMaterial) {
  TestClient::Client& client = connectQuic();
  const TestClient::KeyingMaterial zeros{};
  EXPECT_NE(client.keyingMaterial(), zeros);
  TestClient::RegisterStreamAnswer answer = registerStream(client, "QUIC-TALK", 41);
  ASSERT_TRUE(answer.ok()) << answer.raw.dump();
  ASSERT_TRUE(answer.serverToken.has_value());
  EXPECT_EQ(answer.clientToken, 41);
  EXPECT_FALSE(answer.sig.empty());
  EXPECT_TRUE(client.verifyRegisterSignature(answer)) << "sig over the tokens and the QUIC keying material";

  std::vector<RefPtr<IConnection>> held = links();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->getProtocol(), lpQuic);
  EXPECT_EQ(held[0]->getType(), ctClient);
  EXPECT_EQ(held[0]->getKeyingMaterial(), client.keyingMaterial());
}

TEST_F(QuicLinkEndToEndTest, StreamDataRelaysBetweenQuicAndTlsClientsByteForByte) {
  TestClient::Client& quic = connectQuic();
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "MIXED", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "MIXED", 2).serverToken, token);

  std::vector<TestClient::Bytes> packets;
  for (size_t size : {1u, 2u, 100u, 1199u, 1500u, 8190u, 31742u}) packets.push_back(patterned(size, int(size)));
  relay(tls, quic, token, packets);
  relay(quic, tls, token, packets);
  EXPECT_FALSE(quic.receiveOp(kOpStreamData, kQuiet).has_value()) << "a packet came back to its sender";
}

TEST_F(QuicLinkEndToEndTest, AHundredKilobytesThroughTheWriteJobArriveWholeAndInOrder) {
  TestClient::Client& quic = connectQuic();
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "BULK", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "BULK", 2).serverToken, token);
  // Large packets sent back to back: the stream takes them in parts, and what it does
  // not take at once must go out next time, in order.
  std::vector<TestClient::Bytes> packets;
  size_t total = 0;
  for (int i = 0; total < 100 * 1024; ++i) {
    packets.push_back(patterned(30000 + static_cast<size_t>(i) * 7, i));
    total += packets.back().size();
  }
  relay(tls, quic, token, packets);
  relay(quic, tls, token, packets);
}

TEST_F(QuicLinkEndToEndTest, ClientConcludingItsStreamGivesExactlyOneLoss) {
  log_.clear();
  TestClient::Client& quic = connectQuic();
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "ENDING", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "ENDING", 2).serverToken, token);
  ASSERT_EQ(links().size(), 2u);

  ASSERT_TRUE(quic.concludeStream());
  ASSERT_TRUE(waitUntil([&] { return links().size() == 1; })) << "the QUIC link was not taken off";
  EXPECT_TRUE(quic.waitForClose(kWait)) << "the router did not close the connection";
  // Later events of the engine (the close, the listener's pumps) report nothing more.
  tls.sendStreamData(token, {1, 2, 3});
  EXPECT_FALSE(tls.receiveOp(kOpStreamData, kQuiet).has_value());
  EXPECT_EQ(log_.count("processCloseEvent: "), 1u);
  EXPECT_TRUE(log_.contains("QUIC stream finished"));
}

TEST_F(QuicLinkEndToEndTest, SilentQuicClientStaysLinkedPastTheIdleTime) {
  TestClient::ConnectOptions options = quicOptions();
  options.quicIdleTimeoutMs = 1000;
  TestClient::Client& quic = connect(options);
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "QUIET", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "QUIET", 2).serverToken, token);

  // Three idle times without a byte of application data either way.
  EXPECT_FALSE(quic.receive(milliseconds(3500)).has_value());
  ASSERT_FALSE(quic.isClosed()) << quic.lastError();
  ASSERT_EQ(links().size(), 2u);
  relay(tls, quic, token, {patterned(500, 1)});
  relay(quic, tls, token, {patterned(700, 2)});
}

TEST_F(QuicLinkEndToEndTest, ClientOfferingAnotherProtocolIsRefused) {
  TestClient::ConnectOptions options = quicOptions();
  options.quicAlpn = std::string("\x05other", 6);
  options.timeout = milliseconds(3000);
  TestClient::Client client;
  EXPECT_FALSE(client.connect(options));
  EXPECT_NE(client.lastError().find("failed"), std::string::npos) << client.lastError();
  // A connection the engine handed over before its handshake failed is taken off again.
  EXPECT_TRUE(waitUntil([&] { return links().empty(); }));
}

TEST_F(QuicLinkEndToEndTest, RouterClosingAQuicLinkConcludesItAndReportsOneLoss) {
  log_.clear();
  TestClient::Client& quic = connectQuic();
  ASSERT_TRUE(registerStream(quic, "CLOSED-HERE", 1).ok());
  std::vector<RefPtr<IConnection>> held = links();
  ASSERT_EQ(held.size(), 1u);
  held[0]->closeSocket();
  EXPECT_TRUE(quic.waitForClose(kWait)) << "the client did not see the link end";
  ASSERT_TRUE(waitUntil([&] { return links().empty(); }));
  EXPECT_EQ(log_.count("processCloseEvent: "), 1u);
}

TEST_F(QuicLinkEndToEndTest, QuicAdmissionCountsAgainstTheConnectionLimit) {
  router_->stop();
  configuration_.limits.maxClients = 1;
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  log_.clear();
  TestClient::Client& first = connectTls();
  ASSERT_TRUE(registerStream(first, "LIMITED", 1).ok());
  TestClient::ConnectOptions options = quicOptions();
  options.timeout = milliseconds(3000);
  TestClient::Client refused;
  // Refused after its handshake: its connection is freed, so it never gets an answer.
  if (refused.connect(options)) {
    EXPECT_FALSE(refused.registerStream(TestClient::RegisterStreamRequest{}, milliseconds(1500)).has_value());
  }
  EXPECT_TRUE(waitUntil([&] { return log_.contains("QUIC client connection denied due to limits"); }));
  EXPECT_EQ(links().size(), 1u);
}
TEST_F(QuicLinkEndToEndTest, BytesTheStreamCannotTakeYetAreKeptNotDropped) {
  TestClient::Client& quic = connectQuic();
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "BACKLOG", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "BACKLOG", 2).serverToken, token);
  // Far more than the QUIC client's receive window while it reads nothing (and less
  // than the output bound past which stream data is dropped): the stream takes only
  // part, the rest waits in the link's backlog and must arrive whole and in order
  // once the client reads.
  std::vector<TestClient::Bytes> packets;
  for (int i = 0; i < 80; ++i) packets.push_back(patterned(31000 + static_cast<size_t>(i), i));
  relay(tls, quic, token, packets);
}


TEST_F(QuicLinkEndToEndTest, BacklogPastItsBoundClosesTheLinkOnce) {
  log_.clear();
  TestClient::Client& quic = connectQuic();
  ASSERT_TRUE(registerStream(quic, "FULL", 1).ok());
  std::vector<RefPtr<IConnection>> held = links();
  ASSERT_EQ(held.size(), 1u);
  auto* link = dynamic_cast<Connection*>(held[0].get());
  ASSERT_NE(link, nullptr);
  link->setMaxOutputBytes(32 * 1024);
  // Answers are never dropped like stream data: to a client that reads nothing they pile
  // up until the backlog passes its bound, and the link ends.
  const std::string filler(20000, 'x');
  for (int i = 0; i < 1000 && !log_.contains("past its bound"); ++i) {
    ProtocolUtils::OutboundMessage answer(router_->primaryBufferPool(), ProtocolUtils::Op::registerStream_Response,
                                          *link);
    answer.setString("filler", filler);
    answer.send(0);
    if (i % 20 == 19) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(waitUntil([&] { return log_.contains("past its bound"); }));
  ASSERT_TRUE(waitUntil([&] { return links().empty(); }));
  EXPECT_EQ(log_.count("processCloseEvent: "), 1u);
}
