// A started router with UDP streaming on a free loopback port, driven by the independent
// test client: it takes the offer, derives the key from the offered password on its own,
// and talks datagrams. One row per crypto type (1 to 4).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BuildInfo.h"
#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "shared/UtilsProcess.h"
#include "support/CapturingLogger.h"
#include "support/TestPki.h"
#include "testclient/Client.h"
#include "testclient/UdpStreamingClient.h"

namespace {

using std::chrono::milliseconds;
using TestClient::Bytes;
// What a client waits for an answer, a datagram or a connect: a loaded machine running a
// sanitizer build can take seconds for what is quick alone.
constexpr milliseconds kWait{20000};
// What a client looks for once a marker has shown that anything the router sent before
// has arrived: a moment, only so that the look itself is never cut short.
constexpr milliseconds kAlreadyThere{50};
constexpr uint16_t kOpStreamData = 9;
constexpr uint16_t kOpRoundtrip = 10;
constexpr uint16_t kOpRoundtripResponse = 11;
constexpr uint16_t kOpOffer = 16;
constexpr uint16_t kOpRxOk = 17;
constexpr uint16_t kOpUnavailable = 18;

const char* const kCryptoNames[] = {"", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv",
                                    "sharedKeyChaCha20IdxIv"};

// Holds "ztMainQ" busy from construction until release (at the latest when it goes out
// of scope, so the router's stop never waits on a blocked queue): a test sees what other
// threads do while the main queue cannot run.
class MainQueueBlock {
 public:
  explicit MainQueueBlock(TaskExecutor& queue) : state_(std::make_shared<State>()) {
    std::shared_future<void> released = state_->release.get_future().share();
    // The task holds the state: it may still run after a failed wait has ended the test.
    if (queue.submit("block", [state = state_, released] {
          state->blocking.store(true);
          released.wait();
        })) {
      waitUntil([this] { return isBlocking(); });
    }
  }
  ~MainQueueBlock() { release(); }
  MainQueueBlock(const MainQueueBlock&) = delete;
  MainQueueBlock& operator=(const MainQueueBlock&) = delete;

  bool isBlocking() const { return state_->blocking.load(); }
  void release() {
    if (!state_->released.exchange(true)) state_->release.set_value();
  }

 private:
  struct State {
    std::promise<void> release;
    std::atomic<bool> blocking{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_;
};

// The real steady clock moved on by what a test adds: the links stamp their times with
// the real clock, the router judges them by this one.
class ShiftedClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return Utils::steadyNowMs() + shiftMs.load(); }
  std::atomic<int64_t> shiftMs{0};
};

// One client with its link and its datagram side.
struct StreamingPeer {
  TestClient::Client link;
  TestClient::UdpStreamingClient udp;
  TestClient::StreamingOffer offer;
  uint16_t token = 0;
};

class UdpStreamingTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    configuration_.tls.verifyPeers = false;
    configuration_.udpStreaming.enabled = true;
    configuration_.udpStreaming.cryptoType =
        static_cast<ConfigurationObjects::UdpStreamingCryptoType>(GetParam());
    configuration_.udpStreaming.ipv4.external.address = "127.0.0.1";
    RouterTest::ClaimedUdpPort port;
    ASSERT_NE(port.port(), 0);
    configuration_.udpStreaming.listenPort = port.port();
    router_ = std::make_unique<Zentrail>(configuration_, clock_);
    ASSERT_TRUE(router_->start());
    ASSERT_TRUE(router_->isUdpStreamingAccepting());
    ASSERT_EQ(router_->udpStreamingPort(), configuration_.udpStreaming.listenPort);
  }
  void TearDown() override {
    peers_.clear();
    if (router_) router_->stop();
  }

  // A connected client; with `streaming` it says hello with UDP streaming and its crypto
  // type, waits for the offer and starts its datagram side.
  StreamingPeer& connect(bool streaming) {
    auto peer = std::make_unique<StreamingPeer>();
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    options.timeout = kWait;
    EXPECT_TRUE(peer->link.connect(options)) << peer->link.lastError();
    if (streaming) {
      EXPECT_TRUE(peer->link.sendHello({"UDPSTREAMING", kCryptoNames[GetParam()]}));
      std::optional<TestClient::Message> offer = peer->link.receiveOp(kOpOffer, kWait);
      EXPECT_TRUE(offer.has_value());
      if (offer) {
        peer->offer = TestClient::StreamingOffer::fromMessage(*offer).value_or(TestClient::StreamingOffer{});
        EXPECT_TRUE(peer->udp.start(peer->offer, "127.0.0.1")) << peer->udp.lastError();
      }
    }
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  static void registerStream(StreamingPeer& peer, const std::string& streamId) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = streamId;
    request.clientToken = 1;
    std::optional<TestClient::RegisterStreamAnswer> answer = peer.link.registerStream(request, kWait);
    ASSERT_TRUE(answer && answer->ok());
    peer.token = *answer->serverToken;
  }

  // A round trip on the peer's link answered by "ztMainQ" as a low-priority task: the
  // tasks queued before it have run, and what they sent the link has arrived. The marker
  // a test waits for before it looks for what must not have come.
  static void roundTrip(StreamingPeer& peer) {
    static uint32_t transaction = 1000;
    ++transaction;
    ASSERT_TRUE(peer.link.sendMessage(kOpRoundtrip, transaction, TestClient::roundtripBody(0, false)));
    ASSERT_TRUE(peer.link.receiveOp(kOpRoundtripResponse, kWait, transaction).has_value()) << peer.link.lastError();
  }

  // Keep-alive, its answer and op 17 from the router; then the client confirms on its
  // link that it receives datagrams (op 17, and op 10 with "skuUdpRxOk"). The router
  // stamps the confirmation between confirmStartMs_ and confirmEndMs_ (steady clock).
  void goLive(StreamingPeer& peer) {
    ASSERT_TRUE(peer.udp.sendKeepAlive({1, 2, 3}));
    std::optional<TestClient::StreamingDatagram> reply = peer.udp.receive(kWait);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->kind, TestClient::kDatagramKeepAliveReply);
    std::optional<TestClient::Message> rxOk = peer.link.receiveOp(kOpRxOk, kWait);
    ASSERT_TRUE(rxOk.has_value());
    peer.udp.onLinkMessage(*rxOk);
    ASSERT_TRUE(peer.link.sendMessage(kOpRxOk, 0, nullptr));
    confirmStartMs_ = Utils::steadyNowMs();
    ASSERT_TRUE(peer.link.sendMessage(kOpRoundtrip, 77, TestClient::roundtripBody(1, true)));
    std::optional<TestClient::Message> answer = peer.link.receiveOp(kOpRoundtripResponse, kWait, 77);
    confirmEndMs_ = Utils::steadyNowMs();
    ASSERT_TRUE(answer.has_value());
    const nlohmann::json body = answer->json().value_or(nlohmann::json());
    EXPECT_EQ(body.value("clientTs", 0u), 1u);
    EXPECT_GT(body.value("serverIoTxTsNs", uint64_t{0}), 0u);
    EXPECT_GE(body.value("serverIoTxTsNs", uint64_t{0}), body.value("serverIoRxTsNs", uint64_t{0}));
  }

  // The link's fan-out mode as its last fan-out line tells: "UDP (SKU)", "TCP (...)" or
  // "" before the first.
  std::string fanOutMode(const StreamingPeer& peer) const {
    const std::string prefix = "stream fan-out for ci=" + std::to_string(peer.offer.sessionId) + " ";
    std::string mode;
    for (const std::string& line : log_.lines()) {
      if (line.find(prefix) == std::string::npos) continue;
      const size_t at = line.rfind(" to ") != std::string::npos ? line.rfind(" to ") + 4 : line.rfind(" using ") + 7;
      mode = line.substr(at);
    }
    return mode;
  }
  bool usesUdp(const StreamingPeer& peer) const { return fanOutMode(peer) == "UDP (SKU)"; }
  bool usesTcp(const StreamingPeer& peer) const {
    return fanOutMode(peer) == "TCP (multiplexed forwardStreamMessage)";
  }

  // The next stream packet a peer gets over UDP.
  static std::optional<Bytes> udpPacket(StreamingPeer& peer, uint16_t token) {
    for (;;) {
      std::optional<TestClient::StreamingDatagram> datagram = peer.udp.receive(kWait);
      if (!datagram) return std::nullopt;
      if (datagram->kind != TestClient::kDatagramMedia) continue;
      EXPECT_EQ(datagram->sessionId, peer.offer.sessionId);
      EXPECT_EQ(datagram->payload, TestClient::encodeStreamData(token, datagram->payload.data() + 12,
                                                                 datagram->payload.size() - 12));
      return Bytes(datagram->payload.begin() + 12, datagram->payload.end());
    }
  }

  CapturingLogger log_;
  TestPki pki_;
  std::shared_ptr<ShiftedClock> clock_ = std::make_shared<ShiftedClock>();
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::unique_ptr<Zentrail> router_;
  std::vector<std::unique_ptr<StreamingPeer>> peers_;
  int64_t confirmStartMs_ = 0;
  int64_t confirmEndMs_ = 0;
};

TEST_P(UdpStreamingTest, OfferCarriesTheRunsSettings) {
  StreamingPeer& peer = connect(true);
  const TestClient::StreamingOffer& offer = peer.offer;
  EXPECT_EQ(offer.cryptoType, GetParam());
  EXPECT_GT(offer.sessionId, 0u);
  EXPECT_EQ(offer.lastCtr, 0u);
  EXPECT_GE(offer.password.size(), 256u);
  EXPECT_LE(offer.password.size(), 510u);
  EXPECT_EQ(offer.password.find_first_not_of("0123456789ABCDEF"), std::string::npos) << offer.password;
  if (GetParam() == 2 || GetParam() == 4) {
    EXPECT_GE(offer.bytesInIvField, 8192u);
    EXPECT_LE(offer.bytesInIvField, 8192u + 32767u);
  } else {
    EXPECT_EQ(offer.bytesInIvField, 0u);
  }
  EXPECT_EQ(offer.address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(offer.port, std::optional<uint16_t>(static_cast<uint16_t>(router_->udpStreamingPort())));
  EXPECT_EQ(offer.keepaliveIntervalSecs, 15);
  // A client without the capability is not offered anything.
  StreamingPeer& plain = connect(false);
  ASSERT_TRUE(plain.link.sendHello({"peerRt"}));
  ASSERT_NO_FATAL_FAILURE(roundTrip(plain));
  EXPECT_FALSE(plain.link.receiveOp(kOpOffer, kAlreadyThere).has_value());
}

TEST_P(UdpStreamingTest, KeepAliveIsAnsweredAndTheFirstDatagramBringsOp17Once) {
  StreamingPeer& peer = connect(true);
  for (uint32_t n = 1; n <= 3; ++n) {
    const Bytes ping{static_cast<uint8_t>(n), 0xAB, 0xCD};
    ASSERT_TRUE(peer.udp.sendKeepAlive(ping));
    std::optional<TestClient::StreamingDatagram> reply = peer.udp.receive(kWait);
    ASSERT_TRUE(reply.has_value()) << "keep-alive " << n;
    EXPECT_EQ(reply->version, 1);
    EXPECT_EQ(reply->kind, TestClient::kDatagramKeepAliveReply);
    EXPECT_EQ(reply->sessionId, peer.offer.sessionId);
    EXPECT_EQ(reply->counter, n);  // the router's own send counter
    EXPECT_EQ(reply->payload, ping);
  }
  EXPECT_TRUE(peer.link.receiveOp(kOpRxOk, kWait).has_value());
  // Each datagram's op 17 goes out in the task that answers it.
  ASSERT_NO_FATAL_FAILURE(roundTrip(peer));
  EXPECT_FALSE(peer.link.receiveOp(kOpRxOk, kAlreadyThere).has_value()) << "op 17 sent twice";
  EXPECT_EQ(peer.udp.unreadableDatagrams(), 0u);
}

TEST_P(UdpStreamingTest, FanOutSwitchesToUdpOnceTheClientConfirmsWhileTcpClientsKeepTheirLink) {
  StreamingPeer& udp = connect(true);
  StreamingPeer& tcp = connect(false);
  registerStream(udp, "TALK");
  registerStream(tcp, "TALK");

  // Not confirmed yet: the stream comes over the link.
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, {1, 2, 3}));
  std::optional<TestClient::Message> overLink = udp.link.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(overLink.has_value());
  EXPECT_EQ(overLink->streamPacket(), (Bytes{1, 2, 3}));

  goLive(udp);
  ASSERT_TRUE(waitUntil([&] { return usesUdp(udp); })) << "no switch to UDP";

  const Bytes packet{9, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, packet));
  EXPECT_EQ(udpPacket(udp, udp.token), std::optional<Bytes>(packet));
  ASSERT_NO_FATAL_FAILURE(roundTrip(udp));
  EXPECT_FALSE(udp.link.receiveOp(kOpStreamData, kAlreadyThere).has_value()) << "the UDP client also got a TLS copy";

  // Its own stream data by datagram reaches the TCP client over TLS.
  const Bytes fromUdp{0x42, 0x43};
  ASSERT_TRUE(udp.udp.sendStreamData(udp.token, fromUdp));
  std::optional<TestClient::Message> got = tcp.link.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamToken(), tcp.token);
  EXPECT_EQ(got->streamPacket(), fromUdp);
}

// The stream datagram's header used to be left in wire order and swapped again by the
// fan-out, so every copy carried a broken header.
TEST_P(UdpStreamingTest, StreamDatagramHeaderIsSwappedOnceForEveryCopy) {
  StreamingPeer& sender = connect(true);
  StreamingPeer& udpReceiver = connect(true);
  StreamingPeer& tcpA = connect(false);
  StreamingPeer& tcpB = connect(false);
  for (StreamingPeer* peer : {&sender, &udpReceiver, &tcpA, &tcpB}) registerStream(*peer, "HEADERS");
  goLive(sender);
  goLive(udpReceiver);
  ASSERT_TRUE(waitUntil([&] { return usesUdp(udpReceiver); }));

  Bytes packet(300);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(sender.udp.sendStreamData(sender.token, packet));
  for (StreamingPeer* peer : {&tcpA, &tcpB}) {
    std::optional<TestClient::Message> got = peer->link.receiveOp(kOpStreamData, kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->version, 1);
    EXPECT_EQ(got->transaction, 0u);
    EXPECT_EQ(got->streamPacket(), packet) << got->describe();
  }
  EXPECT_EQ(udpPacket(udpReceiver, udpReceiver.token), std::optional<Bytes>(packet));
  EXPECT_TRUE(tcpA.link.isConnected() && tcpB.link.isConnected());
}

TEST_P(UdpStreamingTest, MediaDatagramThatIsNoSoundStreamMessageIsDropped) {
  StreamingPeer& sender = connect(true);
  StreamingPeer& receiver = connect(false);
  registerStream(sender, "CHECKED");
  registerStream(receiver, "CHECKED");
  const Bytes good = TestClient::encodeStreamData(sender.token, Bytes{5, 5}.data(), 2);
  struct Case {
    const char* what;
    Bytes payload;
  };
  std::vector<Case> cases;
  Bytes wrongSize = good;
  wrongSize[9] = static_cast<uint8_t>(wrongSize[9] + 1);
  cases.push_back({"size field one too large", wrongSize});
  Bytes wrongOp = good;
  wrongOp[3] = 10;
  cases.push_back({"op 10", wrongOp});
  Bytes wrongVersion = good;
  wrongVersion[0] = 2;
  cases.push_back({"version 2", wrongVersion});
  cases.push_back({"no token", Bytes(good.begin(), good.begin() + 11)});
  for (const Case& c : cases) {
    ASSERT_TRUE(sender.udp.sendDatagram(TestClient::kDatagramMedia, c.payload)) << c.what;
  }
  // Datagrams from one socket are handled in order: a bad one relayed would come first.
  ASSERT_TRUE(sender.udp.sendDatagram(TestClient::kDatagramMedia, good));
  std::optional<TestClient::Message> got = receiver.link.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (Bytes{5, 5})) << "a bad datagram was relayed";
  EXPECT_EQ(log_.count("but no sound stream message inside"), cases.size());
}

TEST_P(UdpStreamingTest, CounterRules) {
  struct Case {
    std::vector<uint32_t> counters;
    std::vector<bool> relayed;
    bool resyncWarning;
  };
  const Case cases[] = {
      {{5, 6, 6}, {true, true, false}, false},
      {{5, 40}, {true, true}, true},
      {{4294967295u, 3}, {true, true}, false},
      {{10, 6}, {true, false}, false},
  };
  StreamingPeer& receiver = connect(false);
  registerStream(receiver, "COUNTED");
  for (const Case& c : cases) {
    StreamingPeer& sender = connect(true);  // a new link: its counter starts afresh
    registerStream(sender, "COUNTED");
    log_.clear();
    // The packets, then one that follows the last relayed: datagrams from one socket are
    // handled in order, so the receiver gets exactly the relayed ones and then that one.
    std::vector<std::pair<uint32_t, Bytes>> sent;
    std::vector<Bytes> expected;
    uint32_t lastRelayed = 0;
    for (size_t i = 0; i < c.counters.size(); ++i) {
      sent.push_back({c.counters[i], Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(c.counters[i])}});
      if (c.relayed[i]) {
        expected.push_back(sent.back().second);
        lastRelayed = c.counters[i];
      }
    }
    sent.push_back({lastRelayed + 1, Bytes{0xEE, static_cast<uint8_t>(lastRelayed + 1)}});
    expected.push_back(sent.back().second);
    for (const auto& [counter, packet] : sent) {
      ASSERT_TRUE(sender.udp.sendStreamData(sender.token, packet, counter));
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      std::optional<TestClient::Message> got = receiver.link.receiveOp(kOpStreamData, kWait);
      ASSERT_TRUE(got.has_value()) << "relayed packet #" << i << " of counters " << testing::PrintToString(c.counters);
      EXPECT_EQ(got->streamPacket(), expected[i]) << "relayed packet #" << i << " of counters "
                                                  << testing::PrintToString(c.counters);
    }
    EXPECT_EQ(log_.contains("SKU UDP ctr resync ci=" + std::to_string(sender.offer.sessionId)), c.resyncWarning)
        << c.counters.back();
  }
  EXPECT_TRUE(log_.contains("duplicate/replayed or late packet ctr=6 lastCtr=10"));
}

TEST_P(UdpStreamingTest, ShortEncryptedDatagramIsDroppedWithoutALogLine) {
  StreamingPeer& peer = connect(true);
  log_.clear();
  ASSERT_TRUE(peer.udp.sendRaw(Bytes(16, 0x01)));
  // Still served afterwards, and the first answer is the keep-alive's: datagrams from one
  // socket are handled in order.
  ASSERT_TRUE(peer.udp.sendKeepAlive({0x5A}));
  std::optional<TestClient::StreamingDatagram> reply = peer.udp.receive(kWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, TestClient::kDatagramKeepAliveReply);
  EXPECT_EQ(reply->payload, Bytes{0x5A});
  EXPECT_FALSE(log_.contains("bytesRead=16")) << "the short datagram was logged";
}

TEST_P(UdpStreamingTest, UnknownSessionIsDroppedWithAWarning) {
  StreamingPeer& peer = connect(true);
  TestClient::StreamingOffer forged = peer.offer;
  forged.sessionId = 987654321;
  TestClient::UdpStreamingClient stranger;
  ASSERT_TRUE(stranger.start(forged, "127.0.0.1"));
  ASSERT_TRUE(stranger.sendKeepAlive({1}));
  EXPECT_TRUE(waitUntil([&] { return log_.contains("session/connection ID 987654321 not found"); }));
  // The datagram's task has ended once a later one has run.
  ASSERT_NO_FATAL_FAILURE(roundTrip(peer));
  EXPECT_FALSE(stranger.receive(kAlreadyThere).has_value());
}

TEST_P(UdpStreamingTest, LivenessExpiresAfterThreeKeepAliveIntervals) {
  StreamingPeer& udp = connect(true);
  StreamingPeer& tcp = connect(false);
  registerStream(udp, "EXPIRING");
  registerStream(tcp, "EXPIRING");
  goLive(udp);
  ASSERT_TRUE(waitUntil([&] { return usesUdp(udp); }));

  // The confirmation at most 44 s old on the router's clock: within 3 x 15 s, still live.
  clock_->shiftMs.store(44000 - (Utils::steadyNowMs() - confirmStartMs_));
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, {1}));
  EXPECT_EQ(udpPacket(udp, udp.token), std::optional<Bytes>(Bytes{1}));

  // At least 46 s old: the next housekeeping falls back to the link.
  clock_->shiftMs.store(46000 - (Utils::steadyNowMs() - confirmEndMs_));
  ASSERT_TRUE(waitUntil([&] { return usesTcp(udp); }));
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, {2}));
  std::optional<TestClient::Message> got = udp.link.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (Bytes{2}));

  // A new confirmation makes it live again.
  ASSERT_TRUE(udp.link.sendMessage(kOpRoundtrip, 78, TestClient::roundtripBody(2, true)));
  ASSERT_TRUE(udp.link.receiveOp(kOpRoundtripResponse, kWait, 78).has_value());
  clock_->shiftMs.store(0);
  ASSERT_TRUE(waitUntil([&] { return usesUdp(udp); }));
}

TEST_P(UdpStreamingTest, DevTestFourReopensTheSocketAndReoffersIt) {
  StreamingPeer& udp = connect(true);
  StreamingPeer& tcp = connect(false);
  registerStream(udp, "REOPEN");
  registerStream(tcp, "REOPEN");
  goLive(udp);
  const int port = router_->udpStreamingPort();

  router_->devTest(4);
  std::optional<TestClient::Message> unavailable = udp.link.receiveOp(kOpUnavailable, kWait);
  ASSERT_TRUE(unavailable.has_value());
  udp.udp.onLinkMessage(*unavailable);
  EXPECT_TRUE(udp.udp.unavailable());
  std::optional<TestClient::Message> offer = udp.link.receiveOp(kOpOffer, kWait);
  ASSERT_TRUE(offer.has_value()) << "no new offer after the reopen";
  EXPECT_TRUE(log_.contains("I/Zentrail: devTest(4): closing socket"));
  EXPECT_TRUE(log_.contains("E/Zentrail: cb_udpMediaSocket: recv failed bytesRead=-1 err="));
  EXPECT_TRUE(log_.contains("I/Zentrail: notifiying everyone that we're not accepting UDP streaming at this time"));
  EXPECT_TRUE(log_.contains("I/Zentrail: reopening udp streaming socket"));
  EXPECT_TRUE(router_->isUdpStreamingAccepting());
  EXPECT_EQ(router_->udpStreamingPort(), port);
  // The client that never confirmed receiving datagrams gets no op 18 (which goes out to
  // every link in one task, before the new offers).
  ASSERT_NO_FATAL_FAILURE(roundTrip(tcp));
  EXPECT_FALSE(tcp.link.receiveOp(kOpUnavailable, kAlreadyThere).has_value());

  // Back over the link until the client confirms again; then by datagram once more.
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, {3}));
  std::optional<TestClient::Message> got = udp.link.receiveOp(kOpStreamData, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streamPacket(), (Bytes{3}));
  udp.offer = TestClient::StreamingOffer::fromMessage(*offer).value();
  ASSERT_TRUE(udp.udp.start(udp.offer, "127.0.0.1"));
  goLive(udp);
  ASSERT_TRUE(tcp.link.sendStreamData(tcp.token, {4}));
  EXPECT_EQ(udpPacket(udp, udp.token), std::optional<Bytes>(Bytes{4}));
}

// A receive error used to close the socket on the i/o thread while "ztMainQ" might be
// sending on it; now the i/o thread only removes its read event and the main queue
// closes and reopens.
TEST_P(UdpStreamingTest, ReceiveErrorLeavesTheSocketToTheMainQueue) {
  StreamingPeer& peer = connect(true);
  const int port = router_->udpStreamingPort();
  MainQueueBlock block(router_->mainQueue());
  ASSERT_TRUE(block.isBlocking());

  router_->udpStreaming().failNextRead();
  ASSERT_TRUE(waitUntil([&] { return log_.contains("cb_udpMediaSocket: recv failed"); }));
  EXPECT_FALSE(router_->isUdpStreamingAccepting());
  EXPECT_EQ(router_->udpStreamingPort(), port) << "the i/o thread closed the socket";
  EXPECT_FALSE(log_.contains("reopening udp streaming socket"));

  block.release();
  ASSERT_TRUE(waitUntil([&] { return router_->isUdpStreamingAccepting(); }));
  EXPECT_TRUE(log_.contains("reopening udp streaming socket"));
  ASSERT_TRUE(peer.link.receiveOp(kOpOffer, kWait).has_value());
  ASSERT_TRUE(peer.udp.sendKeepAlive({7}));
  EXPECT_TRUE(peer.udp.receive(kWait).has_value());
}

// A link's i/o thread used to scan the routing map itself when its UDP state changed;
// now it posts the re-decision to "ztMainQ", which alone reads the map.
TEST_P(UdpStreamingTest, FanOutUpdateFromALinkThreadWaitsForTheMainQueue) {
  StreamingPeer& udp = connect(true);
  registerStream(udp, "POSTED");
  goLive(udp);
  ASSERT_TRUE(waitUntil([&] { return usesUdp(udp); }));

  MainQueueBlock block(router_->mainQueue());
  ASSERT_TRUE(block.isBlocking());

  // The far end stops receiving datagrams (op 18): its link handles that on its i/o
  // thread. Messages are counted there one by one as each is handled, so once the one
  // after it is counted, op 18's handling is over.
  const uint64_t before = router_->trafficCounters().messagesIn.load();
  ASSERT_TRUE(udp.link.sendMessage(kOpUnavailable, 0, nullptr));
  ASSERT_TRUE(udp.link.sendMessage(kOpRoundtrip, 79, TestClient::roundtripBody(0, false)));
  ASSERT_TRUE(waitUntil([&] { return router_->trafficCounters().messagesIn.load() >= before + 2; }));
  EXPECT_TRUE(usesUdp(udp)) << "the link thread decided the fan-out itself";

  block.release();
  EXPECT_TRUE(waitUntil([&] { return usesTcp(udp); }));
}

TEST_P(UdpStreamingTest, DevTestFiveIgnoresDatagramsUntilToggledBack) {
  StreamingPeer& peer = connect(true);
  router_->devTest(5);
  ASSERT_TRUE(waitUntil([&] { return log_.contains("devTest(5): will ignore udp traffic"); }));
  ASSERT_TRUE(peer.udp.sendKeepAlive({1}));
  EXPECT_TRUE(waitUntil([&] { return log_.contains("but ignoring traffic"); }));
  ASSERT_NO_FATAL_FAILURE(roundTrip(peer));
  EXPECT_FALSE(peer.udp.receive(kAlreadyThere).has_value());
  router_->devTest(5);
  ASSERT_TRUE(waitUntil([&] { return log_.contains("devTest(5): will accept udp traffic"); }));
  ASSERT_TRUE(peer.udp.sendKeepAlive({2}));
  EXPECT_TRUE(peer.udp.receive(kWait).has_value());
}

// A link that never agreed to UDP streaming used to be served on the streaming socket: a
// datagram naming its connection id was answered, relayed and brought op 17 to the link.
TEST_P(UdpStreamingTest, DatagramForALinkWithoutTheCapabilityIsDroppedWithoutOp17) {
  StreamingPeer& streaming = connect(true);
  StreamingPeer& plain = connect(false);
  ASSERT_TRUE(plain.link.sendHello({}));
  registerStream(streaming, "CAPABLE");
  registerStream(plain, "CAPABLE");
  // Connection ids count up by one per admitted link: the plain link's follows.
  TestClient::StreamingOffer forged = streaming.offer;
  forged.sessionId = streaming.offer.sessionId + 1;
  TestClient::UdpStreamingClient stranger;
  ASSERT_TRUE(stranger.start(forged, "127.0.0.1"));
  ASSERT_TRUE(stranger.sendKeepAlive({1}));
  ASSERT_TRUE(stranger.sendStreamData(plain.token, {0x77}));
  // Both datagrams' tasks have run once their lines are there and a later task has run.
  EXPECT_TRUE(waitUntil([&] { return log_.count("did not agree to UDP streaming") >= 2; }));
  ASSERT_NO_FATAL_FAILURE(roundTrip(plain));
  ASSERT_NO_FATAL_FAILURE(roundTrip(streaming));
  EXPECT_FALSE(stranger.receive(kAlreadyThere).has_value()) << "the keep-alive was answered";
  EXPECT_FALSE(plain.link.receiveOp(kOpRxOk, kAlreadyThere).has_value()) << "op 17 to a link without the capability";
  EXPECT_FALSE(streaming.link.receiveOp(kOpStreamData, kAlreadyThere).has_value()) << "the datagram was relayed";
  EXPECT_TRUE(plain.link.isConnected());
}

// Media datagrams are stream data: their task used to count no task kind at all.
TEST_P(UdpStreamingTest, DatagramsCountAsStreamDataTasks) {
  StreamingPeer& peer = connect(true);
  const uint64_t before = router_->taskKindCount(Zentrail::tkStreamData);
  for (uint8_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(peer.udp.sendKeepAlive({n}));
    ASSERT_TRUE(peer.udp.receive(kWait).has_value()) << "keep-alive " << static_cast<int>(n);
  }
  EXPECT_EQ(router_->taskKindCount(Zentrail::tkStreamData), before + 3);
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, UdpStreamingTest, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(kCryptoNames[info.param]);
                         });

// ---- Start, stop and the offer's entry point ---------------------------------------------------

class UdpStreamingLifecycleTest : public ::testing::Test {
 protected:
  CapturingLogger log_;
  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

TEST_F(UdpStreamingLifecycleTest, SettlingTable) {
  struct Case {
    const char* what;
    std::function<void(ConfigurationObjects::ZentrailServer&)> change;
    bool enabled;
    const char* line;
  };
  const Case cases[] = {
      {"port 0", [](auto& c) { c.udpStreaming.listenPort = 0; }, false,
       "W/Zentrail: Ombrel client UDP streaming disabled - media streams will not be optimized"},
      {"keep-alive 4", [](auto& c) { c.udpStreaming.keepaliveIntervalSecs = 4; }, true,
       "W/Zentrail: udpStreaming.keepaliveIntervalSecs invalid, defaulted to 15"},
      {"ipv6 on an ipv4 router", [](auto&) {}, true,
       "W/Zentrail: udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp streaming"},
      {"no family",
       [](auto& c) {
         c.udpStreaming.ipv4.enabled = false;
         c.udpStreaming.ipv6.enabled = false;
       },
       false, "W/Zentrail: udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp streaming"},
      {"crypto 5", [](auto& c) { c.udpStreaming.cryptoType = static_cast<ConfigurationObjects::UdpStreamingCryptoType>(5); },
       false, "W/Zentrail: udp streaming crypto not supported - disabling udp streaming"},
  };
  for (const Case& c : cases) {
    ConfigurationObjects::ZentrailServer configuration = configuration_;
    configuration.udpStreaming.enabled = true;
    RouterTest::ClaimedUdpPort port;
    configuration.udpStreaming.listenPort = port.port();
    c.change(configuration);
    log_.clear();
    Zentrail router(configuration);
    ASSERT_TRUE(router.start()) << c.what;
    EXPECT_TRUE(log_.contains(c.line)) << c.what;
    EXPECT_EQ(router.configuration().udpStreaming.enabled, c.enabled) << c.what;
    EXPECT_EQ(router.udpStreaming().isEnabled(), c.enabled) << c.what;
    if (c.enabled) {
      EXPECT_EQ(router.configuration().udpStreaming.keepaliveIntervalSecs, 15) << c.what;
      EXPECT_EQ(router.configuration().udpStreaming.ipv4.external.port, configuration.udpStreaming.listenPort);
      EXPECT_FALSE(router.configuration().udpStreaming.ipv6.enabled);
    }
    router.stop();
    EXPECT_FALSE(router.udpStreaming().isEncrypted()) << "stop left the streaming crypto";
    EXPECT_EQ(router.udpStreamingPort(), 0);
  }
}

TEST_F(UdpStreamingLifecycleTest, FailedStartFreesTheStreamingCrypto) {
  configuration_.udpStreaming.enabled = true;
  RouterTest::ClaimedUdpPort port;
  configuration_.udpStreaming.listenPort = port.port();
  struct Case {
    const char* what;
    std::function<void(ConfigurationObjects::ZentrailServer&)> change;
  };
  const Case cases[] = {
      {"no certificate (before the executors)", [](auto& c) { c.certificate.certificate = "not a certificate"; }},
      {"igmp snooping (after the executors)", [](auto& c) { c.igmpSnooping.enabled = true; }},
  };
  for (const Case& c : cases) {
    ConfigurationObjects::ZentrailServer configuration = configuration_;
    c.change(configuration);
    Zentrail router(configuration);
    EXPECT_FALSE(router.start()) << c.what;
    EXPECT_FALSE(router.udpStreaming().isEncrypted()) << c.what;
    EXPECT_EQ(router.udpStreamingPort(), 0) << c.what;
  }
}

TEST_F(UdpStreamingLifecycleTest, RefusedOfferLogsItsTaskName) {
  configuration_.udpStreaming.enabled = true;
  RouterTest::ClaimedUdpPort port;
  configuration_.udpStreaming.listenPort = port.port();
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  router.stop();  // streaming stays settled, "ztMainQ" refuses
  log_.clear();
  router.sendServerMediaStreamingInfo(1);
  EXPECT_EQ(log_.count("F/Zentrail: TaskExecutor enqueue failure for sendServerMediaStreamingInfo()"), 1u);
}

TEST_F(UdpStreamingLifecycleTest, DualStackSocketServesIpv6AndIpv4Clients) {
  configuration_.ipFamily = ConfigurationObjects::ipfIpv6;
  configuration_.tls.verifyPeers = false;
  configuration_.udpStreaming.enabled = true;
  configuration_.udpStreaming.ipv4.external.address = "127.0.0.1";
  configuration_.udpStreaming.ipv6.external.address = "::1";
  RouterTest::ClaimedUdpPort port;
  ASSERT_NE(port.port(), 0);
  configuration_.udpStreaming.listenPort = port.port();
  auto router = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router->start());
  ASSERT_TRUE(router->isUdpStreamingAccepting());
  port.release();
  EXPECT_TRUE(log_.contains("I/Zentrail: Ombrel client UDP streaming listening locally on " +
                            std::to_string(configuration_.udpStreaming.listenPort)));

  TestClient::Client link;
  TestClient::ConnectOptions options;
  options.host = "::1";
  options.port = static_cast<uint16_t>(router->listenPort());
  options.timeout = kWait;
  ASSERT_TRUE(link.connect(options)) << link.lastError();
  ASSERT_TRUE(link.sendHello({"udpStreaming", "sharedKeyAes256FullIv"}));
  std::optional<TestClient::Message> message = link.receiveOp(kOpOffer, kWait);
  ASSERT_TRUE(message.has_value());
  TestClient::StreamingOffer offer = TestClient::StreamingOffer::fromMessage(*message).value();
  EXPECT_EQ(offer.address, std::optional<std::string>("::1"));  // the link's family
  EXPECT_EQ(offer.port, std::optional<uint16_t>(static_cast<uint16_t>(configuration_.udpStreaming.listenPort)));

  uint32_t counter = 0;  // one session: the second socket goes on counting
  for (const char* host : {"::1", "127.0.0.1"}) {
    TestClient::StreamingOffer toHost = offer;
    toHost.address = host;
    TestClient::UdpStreamingClient udp;
    ASSERT_TRUE(udp.start(toHost, "")) << host << ": " << udp.lastError();
    ASSERT_TRUE(udp.sendDatagram(TestClient::kDatagramKeepAlive, {4, 2}, ++counter));
    std::optional<TestClient::StreamingDatagram> reply = udp.receive(kWait);
    ASSERT_TRUE(reply.has_value()) << host;
    EXPECT_EQ(reply->kind, TestClient::kDatagramKeepAliveReply) << host;
    EXPECT_EQ(reply->payload, (Bytes{4, 2})) << host;
  }
  router->stop();
}

// ChaCha20 is not a FIPS cipher. Streaming used to start anyway and fail every datagram;
// now start fails with an error. FIPS mode is once per process, so this runs in a child.
bool chaChaUnderFipsFailsStart() {
  TestPki pki;
  CapturingLogger log;
  ConfigurationObjects::ZentrailServer configuration = RouterTest::defaultConfiguration(pki);
  if (!Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, nullptr, nullptr)) return false;
  configuration.udpStreaming.enabled = true;
  RouterTest::ClaimedUdpPort port;
  configuration.udpStreaming.listenPort = port.port();
  configuration.udpStreaming.cryptoType = ConfigurationObjects::usctChaCha20FullIv;
  Zentrail router(configuration);
  if (router.start()) return false;
  if (!log.contains("E/Zentrail: failed to setup crypto for Ombrel client UDP streaming")) return false;
  if (router.udpStreaming().isEncrypted() || router.udpStreaming().isEnabled()) return false;
  // AES is a FIPS cipher: the same router starts with crypto type 1.
  configuration.udpStreaming.cryptoType = ConfigurationObjects::usctAes256FullIv;
  Zentrail aes(configuration);
  const bool started = aes.start() && aes.udpStreaming().isEncrypted();
  aes.stop();
  return started;
}

TEST(UdpStreamingFipsTest, ChaChaUnderFipsFailsStartWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (access((std::string(ZT_OPENSSL_MODULES_DIR) + "/" + Crypto::kFipsModuleFileName).c_str(), R_OK) != 0) {
    GTEST_SKIP() << "FIPS module not installed in " << ZT_OPENSSL_MODULES_DIR;
  }
  EXPECT_EXIT(_exit(chaChaUnderFipsFailsStart() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
