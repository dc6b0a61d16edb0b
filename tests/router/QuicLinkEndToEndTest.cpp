// A started router with its QUIC listener on loopback, driven by the independent test
// client over OpenSSL's QUIC client API: a QUIC link behaves as a TLS link does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RouterTestSupport.h"
#include "net/Connection.h"
#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/Crypto/TlsContext.h"
#include "support/CapturingLogger.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
// What a client waits for an answer, a connect or a close: a loaded machine running a
// sanitizer build can take seconds for what is quick alone.
constexpr milliseconds kWait{20000};
constexpr uint16_t kOpStreamData = 9;

TestClient::Bytes patterned(size_t size, int seed) {
  TestClient::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seed * 17 + (i >> 8));
  return bytes;
}

std::chrono::nanoseconds cpuClock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CPU time the router has used so far: this process's less the calling thread's, on
// which the test's own clients do their handshakes. A sanitizer runtime's thread counts
// too, and costs little.
std::chrono::nanoseconds routerCpuTime() {
  return cpuClock(CLOCK_PROCESS_CPUTIME_ID) - cpuClock(CLOCK_THREAD_CPUTIME_ID);
}

// Completes `count` QUIC handshakes with 127.0.0.1:`port`, each from a UDP socket of its
// own (so from a port of its own), at most `parallel` at a time, and drops every client
// the moment its handshake is done: no close leaves, the far end is simply gone.
// Returns how many handshakes completed. However slow the machine, it goes on while
// handshakes end; it gives up only when none has ended for `stalled`.
int abandonQuicHandshakes(uint16_t port, int count, size_t parallel, milliseconds stalled) {
  Crypto::SslCtxPtr context = QuicZt::createClientCtx();
  if (!context) return 0;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  sockaddr_in router{};
  router.sin_family = AF_INET;
  router.sin_port = htons(port);
  router.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* target = reinterpret_cast<const sockaddr*>(&router);

  struct Client {
    Crypto::SslPtr ssl;
    int socket = -1;
  };
  // Freed before its socket closes, and freeing a QUIC connection sends nothing.
  auto vanish = [](Client& client) {
    client.ssl.reset();
    if (client.socket >= 0) ::close(client.socket);
    client.socket = -1;
  };
  auto begin = [&](Client& client) {
    client.socket = QuicZt::createUdpSocket(AF_INET);
    if (client.socket < 0 || !QuicZt::connectUdpSocket(client.socket, target) ||
        fcntl(client.socket, F_SETFL, fcntl(client.socket, F_GETFL) | O_NONBLOCK) != 0) {
      return false;
    }
    client.ssl.reset(SSL_new(context.get()));
    return client.ssl && QuicZt::setClientAlpn(client.ssl.get()) &&
           QuicZt::setInitialPeerAddress(client.ssl.get(), target) && SSL_set_fd(client.ssl.get(), client.socket) == 1 &&
           SSL_set_blocking_mode(client.ssl.get(), 0) == 1;
  };

  auto lastEnd = std::chrono::steady_clock::now();
  std::vector<Client> active;
  int started = 0;
  int completed = 0;
  while ((started < count || !active.empty()) && std::chrono::steady_clock::now() - lastEnd < stalled) {
    while (started < count && active.size() < parallel) {
      ++started;
      Client client;
      if (begin(client)) {
        active.push_back(std::move(client));
      } else {
        vanish(client);
      }
    }
    std::vector<pollfd> sockets;
    for (const Client& client : active) sockets.push_back({client.socket, POLLIN, 0});
    (void)::poll(sockets.data(), sockets.size(), 5);
    for (size_t i = 0; i < active.size();) {
      const int result = SSL_connect(active[i].ssl.get());
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(active[i].ssl.get(), result);
      if (result != 1 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)) {
        ++i;
        continue;
      }
      if (result == 1) ++completed;
      lastEnd = std::chrono::steady_clock::now();
      vanish(active[i]);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (Client& client : active) vanish(client);
  ERR_clear_error();
  return completed;
}

class QuicLinkEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_.tls.verifyPeers = false;
    configuration_.quic.enabled = true;
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    clients_.clear();
    if (router_) router_->stop();
  }

  // A router with the configuration as the test has it, its QUIC listener on a UDP port
  // the test holds until the router does.
  void start() {
    RouterTest::ClaimedUdpPort port;
    ASSERT_NE(port.port(), 0);
    configuration_.quic.listenPort = port.port();
    router_ = std::make_unique<Zentrail>(configuration_);
    ASSERT_TRUE(router_->start());
    ASSERT_EQ(router_->quicListenPort(), configuration_.quic.listenPort);
  }

  // A new router with the configuration as the test has changed it.
  void restart() {
    router_->stop();
    router_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  uint64_t denied() { return router_->trafficCounters().connectionsDenied.load(); }

  TestClient::ConnectOptions quicOptions() const {
    TestClient::ConnectOptions options;
    options.quic = true;
    options.port = static_cast<uint16_t>(router_->quicListenPort());
    options.timeout = kWait;
    return options;
  }
  TestClient::ConnectOptions tlsOptions() const {
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    options.timeout = kWait;
    return options;
  }

  TestClient::Client& connect(TestClient::ConnectOptions options) {
    auto client = std::make_unique<TestClient::Client>();
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    clients_.push_back(std::move(client));
    return *clients_.back();
  }
  TestClient::Client& connectQuic() { return connect(quicOptions()); }
  TestClient::Client& connectTls() { return connect(tlsOptions()); }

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
  // A packet sent once the QUIC client's have all arrived is the next it gets: one of its
  // own coming back would have been queued to it before.
  relay(tls, quic, token, {patterned(333, 7)});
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
  // Later events of the engine (the close, the listener's pumps) report nothing more:
  // looked at once a new QUIC client on the stream has been served by later passes.
  TestClient::Client& later = connectQuic();
  ASSERT_EQ(*registerStream(later, "ENDING", 3).serverToken, token);
  relay(tls, later, token, {patterned(64, 3)});
  EXPECT_EQ(log_.count("processCloseEvent: "), 1u);
  EXPECT_TRUE(log_.contains("QUIC stream finished"));
}

TEST_F(QuicLinkEndToEndTest, SilentQuicClientStaysLinkedPastTheIdleTime) {
  TestClient::ConnectOptions options = quicOptions();
  options.quicIdleTimeoutMs = 2000;
  TestClient::Client& quic = connect(options);
  TestClient::Client& tls = connectTls();
  const uint16_t token = *registerStream(quic, "QUIET", 1).serverToken;
  ASSERT_EQ(*registerStream(tls, "QUIET", 2).serverToken, token);

  // Two and a half idle times without a byte of application data either way: only the
  // router's keep-alives hold the connection. An idle time of two seconds leaves room for
  // a busy machine to be late with one.
  EXPECT_FALSE(quic.receive(milliseconds(5000)).has_value());
  ASSERT_FALSE(quic.isClosed()) << quic.lastError();
  ASSERT_EQ(links().size(), 2u);
  relay(tls, quic, token, {patterned(500, 1)});
  relay(quic, tls, token, {patterned(700, 2)});
}

TEST_F(QuicLinkEndToEndTest, ClientOfferingAnotherProtocolIsRefused) {
  TestClient::ConnectOptions options = quicOptions();
  options.quicAlpn = std::string("\x05other", 6);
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
  configuration_.limits.maxClients = 1;
  ASSERT_NO_FATAL_FAILURE(restart());
  log_.clear();
  TestClient::Client& first = connectTls();
  ASSERT_TRUE(registerStream(first, "LIMITED", 1).ok());
  TestClient::Client refused;
  // Refused: its connection is closed towards it, so it never gets an answer.
  if (refused.connect(quicOptions())) {
    EXPECT_FALSE(refused.registerStream(TestClient::RegisterStreamRequest{}, kWait).has_value());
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

TEST_F(QuicLinkEndToEndTest, RefusedQuicClientIsToldAtOnceAndCountedOnce) {
  configuration_.limits.maxClients = 1;
  ASSERT_NO_FATAL_FAILURE(restart());
  TestClient::Client& held = connectQuic();
  ASSERT_TRUE(registerStream(held, "HELD", 1).ok());
  log_.clear();
  const uint64_t deniedBefore = denied();

  TestClient::ConnectOptions options = quicOptions();
  options.timeout = milliseconds(60000);
  TestClient::Client refused;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.connect(options));
  const auto took = std::chrono::steady_clock::now() - began;
  // Closed by the router, not left to its own time-out (a far longer one than any
  // handshake takes, however busy the machine).
  EXPECT_LT(took, std::chrono::seconds(20)) << refused.lastError();
  EXPECT_NE(refused.lastError().find("closed by far end"), std::string::npos) << refused.lastError();
  // Its retransmissions reach the closing connection; none becomes a new attempt. The
  // refused client sends nothing more, and the held client's round trip comes through the
  // same socket after all it sent, so every attempt it could make is counted by then.
  EXPECT_TRUE(registerStream(held, "STILL-HELD", 2).ok());
  EXPECT_EQ(denied() - deniedBefore, 1u);
  EXPECT_EQ(log_.count("QUIC client connection denied due to limits"), 1u);
  EXPECT_EQ(links().size(), 1u);
}

TEST_F(QuicLinkEndToEndTest, BurstOfQuicClientsStaysWithinTheConnectionLimit) {
  configuration_.limits.maxClients = 3;
  ASSERT_NO_FATAL_FAILURE(restart());
  constexpr int kAttempts = 60;
  std::vector<std::unique_ptr<TestClient::Client>> clients(kAttempts);
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      clients[i] = std::make_unique<TestClient::Client>();
      TestClient::ConnectOptions options = quicOptions();
      options.timeout = milliseconds(60000);
      while (!go.load()) std::this_thread::yield();
      if (clients[i]->connect(options)) connected.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(connected.load(), 3);
  EXPECT_TRUE(waitUntil([&] { return links().size() == 3; })) << links().size() << " links";
  // One denial for each client turned away, and none for their retransmissions: the
  // clients have all ended, and an admitted one's round trip comes through the same
  // socket after everything they sent, so every attempt they could make is counted by then.
  const uint64_t refused = static_cast<uint64_t>(kAttempts - connected.load());
  EXPECT_TRUE(waitUntil([&] { return denied() >= refused; })) << denied();
  auto admitted = std::find_if(clients.begin(), clients.end(), [](const auto& c) { return c->isConnected(); });
  ASSERT_NE(admitted, clients.end());
  EXPECT_TRUE(registerStream(**admitted, "ADMITTED", 1).ok());
  EXPECT_EQ(denied(), refused);
  EXPECT_LE(links().size(), 3u);
}

TEST_F(QuicLinkEndToEndTest, QuicListenerOnIpv6LeavesTheIpv4PortFree) {
  configuration_.ipFamily = ConfigurationObjects::ipfIpv6;
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_GT(router_->quicListenPort(), 0);
  // Bound without address reuse, an IPv4 socket shares the port only with an IPv6-only one.
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(router_->quicListenPort()));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << "errno " << errno;
  ::close(socket);
}

TEST_F(QuicLinkEndToEndTest, AbandonedQuicHandshakesNeitherSpinTheListenerNorDelayTlsClients) {
  // One i/o pool: the TLS links share the QUIC listener's thread.
  configuration_.ioPools = 1;
  ASSERT_NO_FATAL_FAILURE(restart());
  constexpr int kAbandoned = 1000;
  ASSERT_EQ(abandonQuicHandshakes(static_cast<uint16_t>(router_->quicListenPort()), kAbandoned, 32,
                                  milliseconds(60000)),
            kAbandoned);

  // The dead connections stay until the engine's idle time-out (30 s): over the next 20 s
  // they must cost next to nothing, and TLS clients on the same thread get through.
  using std::chrono::steady_clock;
  const auto window = std::chrono::seconds(20);
  const auto cpuBefore = routerCpuTime();
  const auto began = steady_clock::now();
  std::vector<milliseconds> took;
  while (steady_clock::now() - began < window) {
    const auto attempt = steady_clock::now();
    {
      TestClient::Client tls;
      ASSERT_TRUE(tls.connect(tlsOptions())) << tls.lastError();
      ASSERT_TRUE(registerStream(tls, "ALONGSIDE", 7).ok());
    }
    took.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - attempt));
    std::this_thread::sleep_until(attempt + milliseconds(1000));
  }
  const auto cpuMs = std::chrono::duration_cast<milliseconds>(routerCpuTime() - cpuBefore).count();
  const auto wallMs = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();
  std::sort(took.begin(), took.end());
  const milliseconds median = took[took.size() / 2];
  // The same bounds for every build, far from what each fault costs and far above what a
  // sanitizer or a busy machine adds. A spinning listener keeps its thread busy: a whole
  // core, where the timer work for the dead connections takes a tenth of one (a fifth
  // under ThreadSanitizer). A pass that works through every dead connection holds the TLS
  // links of its thread for seconds each time, so that every registration takes seconds;
  // otherwise a registration takes tens of milliseconds, a few hundred under a sanitizer
  // on a busy machine, and now and then, as the machine's load comes and goes, seconds.
  EXPECT_LT(median, milliseconds(2000)) << "median of " << took.size() << " TLS registrations";
  EXPECT_LT(took.back(), milliseconds(15000)) << "slowest of " << took.size() << " TLS registrations";
  EXPECT_LT(cpuMs, wallMs / 2) << "ms of CPU the router used in " << wallMs << " ms";
}
