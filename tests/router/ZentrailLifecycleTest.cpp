#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "RouterTestSupport.h"
#include "net/Connection.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/UnansweredPort.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

// What a client waits for a connect, an answer or a close: a loaded machine running a
// sanitizer build can take seconds for what is quick alone.
constexpr std::chrono::milliseconds kWait{20000};

class ZentrailLifecycleTest : public ::testing::Test {
 protected:
  TestPki pki_;
  CapturingLogger log_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

TEST_F(ZentrailLifecycleTest, StartAndStopWithDefaultsLeaveNoThreadBehindTwice) {
  const int before = RouterTest::threadCount();
  for (int round = 0; round < 2; ++round) {
    auto router = std::make_unique<Zentrail>(configuration_);
    ASSERT_TRUE(router->start()) << "round " << round;
    EXPECT_TRUE(router->isRunning());
    EXPECT_GT(router->listenPort(), 0);
    EXPECT_EQ(router->ioPools().size(), 2u);
    EXPECT_TRUE(router->mainQueue().isRunning());
    EXPECT_TRUE(router->isSignalListenerRunning());
    EXPECT_EQ(Zentrail::processRouter(), router.get());
    router->stop();
    EXPECT_FALSE(router->isRunning());
    EXPECT_FALSE(router->ioPools().isOpen());
    router.reset();
    EXPECT_EQ(Zentrail::processRouter(), nullptr);
    EXPECT_EQ(RouterTest::settledThreadCount(before), before) << "round " << round;
  }
  EXPECT_TRUE(log_.contains("zentrail 'ROUTER-TEST' () listening on ipv4 TCP port 0 with 2 i/o pools"));
  EXPECT_TRUE(log_.contains("stopped"));
}

// "QUIC listen enabled" is announced only for a port the router really holds while it runs.
TEST_F(ZentrailLifecycleTest, EnabledQuicListensOnItsUdpPortUntilStop) {
  configuration_.quic.enabled = true;
  RouterTest::ClaimedUdpPort claim;
  const uint16_t port = claim.port();
  ASSERT_NE(port, 0);
  configuration_.quic.listenPort = port;
  auto router = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router->start());
  claim.release();
  const auto portIsFree = [port] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
  };
  EXPECT_TRUE(log_.contains("QUIC listen enabled on UDP port " + std::to_string(port)));
  EXPECT_FALSE(portIsFree());
  router->stop();
  EXPECT_TRUE(portIsFree());
}

TEST_F(ZentrailLifecycleTest, StartTwiceStartsNothingMoreAndStopTwiceDoesNothing) {
  Zentrail router(configuration_);
  router.stop();  // never started
  ASSERT_TRUE(router.start());
  // Counted once the first housekeeping passes ran: what they start on first use (the
  // reporting and command workers) belongs to the running router, not to a second start.
  ASSERT_TRUE(waitUntil([&] { return router.taskKindCount(Zentrail::tkHousekeeping) >= 2; }));
  const int running = RouterTest::threadCount();
  EXPECT_TRUE(router.start());
  EXPECT_EQ(RouterTest::settledThreadCount(running), running);
  router.stop();
  router.stop();
  // Restartable in one object: the console's stop and start.
  ASSERT_TRUE(router.start());
  router.stop();
}

TEST_F(ZentrailLifecycleTest, StartAppliesDefaultsToItsOwnCopy) {
  configuration_.normalTaskQueueBias = 1;
  configuration_.limits.denyNewConnectionCpuThreshold = 0;
  configuration_.limits.maxInboundBacklog = 0;
  configuration_.tls.crlSerials = {"0a1b:2c"};
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  const auto& copy = router.configuration();
  EXPECT_EQ(copy.tuning.maxPooledBufferMb, 64u);
  EXPECT_EQ(copy.tuning.maxActiveBufferObjects, 8192u);
  EXPECT_EQ(copy.normalTaskQueueBias, 50u);  // 1 is out of range: the executor's bias is written back
  EXPECT_EQ(copy.limits.denyNewConnectionCpuThreshold, 75u);
  EXPECT_EQ(copy.limits.maxInboundBacklog, 64u);
  EXPECT_EQ(copy.tls.crlSerials, (std::vector<std::string>{"0A:1B:2C"}));
  auto statistics = router.primaryBufferPool().getStatistics();
  EXPECT_EQ(statistics.maxPooledBytes, 64ull * 1048576ull);
  EXPECT_EQ(statistics.maxActiveObjects, 8192u);
  EXPECT_EQ(log_.count("assigning default"), 6u);
  router.stop();
}

TEST_F(ZentrailLifecycleTest, FailedListenerBindLeavesNothingRunningAndALaterStartWorks) {
  // Take a port so the router's bind fails.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  configuration_.listenPort = ntohs(address.sin_port);

  const int before = RouterTest::threadCount();
  {
    Zentrail router(configuration_);
    EXPECT_FALSE(router.start());
    EXPECT_FALSE(router.isRunning());
    EXPECT_EQ(RouterTest::settledThreadCount(before), before);
    EXPECT_TRUE(log_.contains("evconnlistener_new_bind() for port"));
    close(blocker);
    EXPECT_TRUE(router.start());
    router.stop();
  }
  EXPECT_EQ(RouterTest::settledThreadCount(before), before);
}

struct RefusedStart {
  const char* name;
  std::function<void(ConfigurationObjects::ZentrailServer&)> change;
  const char* fatalLine;
};

TEST_F(ZentrailLifecycleTest, RefusedConfigurationsStopStartCleanly) {
  const RefusedStart cases[] = {
      {"group whitelist without groups",
       [](auto& c) { c.groupRestrictions.type = ConfigurationObjects::rtWhitelist; },
       "groupIdRestrictions is set to whitelist but none specified - cannot continue operation"},
      {"group list without type", [](auto& c) { c.groupRestrictions.elements = {"g1"}; },
       "a group restriction list was provided but with no type - cannot continue operation"},
      {"multicast list without type",
       [](auto& c) { c.multicastRestrictions.elements.resize(1); },
       "a multicast restriction list was provided but with no type - cannot continue operation"},
      {"igmp snooping", [](auto& c) { c.igmpSnooping.enabled = true; },
       "igmpSnooping has been enabled but is not available on this platform"},
      {"peering file and command",
       [](auto& c) {
         c.peeringConfigurationFileName = "/tmp/x";
         c.peeringConfigurationFileCommand = "cat /tmp/x";
       },
       "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand"},
      {"no certificate", [](auto& c) { c.certificate.certificate.clear(); },
       "createSslCtxForName() for '*' failed"},
  };
  const int before = RouterTest::threadCount();
  for (const RefusedStart& refused : cases) {
    auto configuration = configuration_;
    refused.change(configuration);
    log_.clear();
    Zentrail router(configuration);
    EXPECT_FALSE(router.start()) << refused.name;
    EXPECT_TRUE(log_.contains(refused.fatalLine)) << refused.name;
    EXPECT_FALSE(router.isRunning()) << refused.name;
    EXPECT_EQ(router.serverTls().contextCount(), 0u) << refused.name;
    EXPECT_EQ(RouterTest::settledThreadCount(before), before) << refused.name;
  }
}

// A pattern that does not compile used to match nothing, silently: a deny entry with a
// typo let every far end through. Start now compiles each pattern and refuses a bad one.
TEST_F(ZentrailLifecycleTest, ExtendedGroupRestrictionPatternsAreCompiledAtStart) {
  using namespace ConfigurationObjects;
  struct Case {
    std::vector<std::string> allowPatterns;
    std::vector<std::string> denyPatterns;
    const char* badPattern;  // null: start succeeds
  };
  const Case cases[] = {
      {{"^CN=router-[0-9]+,O=Acme$", "router"}, {"(client|guest)", "^0A:1B"}, nullptr},
      {{}, {}, nullptr},
      {{"CN=good"}, {"CN=(unclosed"}, "CN=(unclosed"},
      {{"[a-"}, {}, "[a-"},
      {{"ok"}, {"*leading"}, "*leading"},
  };
  const int before = RouterTest::threadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badPattern != nullptr ? c.badPattern : "good patterns");
    auto configuration = configuration_;
    StringRestrictionList allow;
    allow.type = rtWhitelist;
    allow.elementsType = retCertificateSubject;
    allow.elements = c.allowPatterns;
    StringRestrictionList deny;
    deny.type = rtBlacklist;
    deny.elementsType = retCertificateIssuer;
    deny.elements = c.denyPatterns;
    ZentrailExtendedGroupRestriction entry;
    entry.id = "secret";
    entry.restrictions = {allow, deny};
    configuration.extendedGroupRestrictions = {entry};
    log_.clear();
    Zentrail router(configuration);
    if (c.badPattern == nullptr) {
      EXPECT_TRUE(router.start());
      EXPECT_EQ(log_.count("regex string is invalid"), 0u);
      router.stop();
    } else {
      EXPECT_FALSE(router.start());
      EXPECT_FALSE(router.isRunning());
      EXPECT_EQ(log_.count(std::string("F/Zentrail: extendedGroupRestriction regex string is invalid [") +
                           c.badPattern + "] - cannot continue operation"),
                1u)
          << testing::PrintToString(log_.lines());
    }
    EXPECT_EQ(RouterTest::settledThreadCount(before), before);
  }
}

TEST_F(ZentrailLifecycleTest, TlsVersionFromTheEnvironment) {
  struct Case {
    const char* value;
    int maxVersion;
  };
  const Case cases[] = {{"1.2", TLS1_2_VERSION}, {"1.3", 0}, {"", 0}, {"1.2.1", 0}};
  for (const Case& c : cases) {
    setenv("OMBREL_TLS_VERSION", c.value, 1);
    Zentrail router(configuration_);
    ASSERT_TRUE(router.start()) << c.value;
    EXPECT_EQ(router.serverTls().maxProtocolVersion(), c.maxVersion) << c.value;
    EXPECT_EQ(SSL_CTX_get_max_proto_version(router.serverTls().lookupSslCtx(nullptr)), c.maxVersion) << c.value;
    router.stop();
  }
  unsetenv("OMBREL_TLS_VERSION");
}

}  // namespace

namespace {

// The listener and the DNS base live on pool bases; stop must free them first (the
// sanitizer build reports a use after free or a leak otherwise).
TEST_F(ZentrailLifecycleTest, StopFreesListenerAndDnsBaseBeforeThePoolBasesThatOwnThem) {
  configuration_.ioPools = 1;
  for (int round = 0; round < 2; ++round) {
    Zentrail router(configuration_);
    ASSERT_TRUE(router.start());
    EXPECT_NE(router.dnsBase(), nullptr);
    EXPECT_EQ(router.ioPools().userCounts(), (std::vector<int32_t>{2}));  // listener, DNS base
    router.stop();
    EXPECT_EQ(router.dnsBase(), nullptr);
    EXPECT_EQ(router.listenPort(), 0);
  }
}

}  // namespace

namespace {

// Connects to 127.0.0.1:port; true when the connection was accepted and then closed by
// the far end within five seconds.
bool probeIsAcceptedAndClosed(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte = 0;
    closed = recv(fd, &byte, 1, 0) == 0;
  }
  if (fd >= 0) close(fd);
  return closed;
}

TEST_F(ZentrailLifecycleTest, HealthCheckPortCountsProbesWhileRunningAndClosesWithTheRouter) {
  const uint16_t port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  configuration_.externalHealthCheckResponder.listenPort = port;
  const int before = RouterTest::threadCount();
  for (int round = 0; round < 2; ++round) {
    Zentrail router(configuration_);
    ASSERT_TRUE(router.start());
    // The acceptor may still be binding: a refused connect is retried.
    ASSERT_TRUE(waitUntil([&] { return probeIsAcceptedAndClosed(port); })) << "round " << round;
    EXPECT_TRUE(waitUntil([&] { return router.trafficCounters().healthChecks.load() >= 1; }));
    router.stop();
    EXPECT_FALSE(probeIsAcceptedAndClosed(port));
    EXPECT_EQ(RouterTest::settledThreadCount(before), before) << "round " << round;
  }
  EXPECT_FALSE(log_.contains("not available in this build"));
}

TEST_F(ZentrailLifecycleTest, HealthCheckPortOutsideTheTcpRangeIsRefusedWithoutStoppingTheRouter) {
  for (int port : {-1, 65536, 70000}) {
    configuration_.externalHealthCheckResponder.listenPort = port;
    log_.clear();
    const int before = RouterTest::threadCount();
    Zentrail router(configuration_);
    EXPECT_TRUE(router.start()) << port;
    EXPECT_TRUE(log_.contains("externalHealthCheckResponder listenPort " + std::to_string(port) +
                              " is not a TCP port - not started"))
        << port;
    router.stop();
    EXPECT_EQ(RouterTest::settledThreadCount(before), before) << port;
  }
}

// A plain TCP connection to the router's loopback listener; -1 on failure.
int connectPlainTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The far end closed the connection (end of stream or reset) within the wait.
bool closedByRouter(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class HandshakeBoundTest : public ZentrailLifecycleTest {
 protected:
  // Short, for a quick test; a client's handshake on a loaded machine may outlast it now
  // and then, and such a client tries again.
  void SetUp() override { Connection::setHandshakeBoundForTesting(std::chrono::milliseconds(1000)); }
  void TearDown() override { Connection::setHandshakeBoundForTesting(Connection::kDefaultHandshakeBound); }
};

// Sockets that never complete a TLS handshake cannot hold descriptors for ever: the
// router closes them after the bound and forgets their links; a client that completed
// its handshake stays.
TEST_F(HandshakeBoundTest, InboundLinkWithoutCompletedHandshakeIsClosedAfterTheBound) {
  configuration_.tls.verifyPeers = false;
  // One i/o thread: the bounds fall in the order the sockets came, so the client's has
  // passed once the later sockets' have.
  configuration_.ioPools = 1;
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  TestClient::ConnectOptions options;
  options.port = static_cast<uint16_t>(router.listenPort());
  options.timeout = kWait;
  auto registers = [](TestClient::Client& client, const std::string& streamId) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = streamId;
    request.clientToken = 1;
    const auto answer = client.registerStream(request, kWait);
    return answer.has_value() && answer->ok();
  };
  // A client whose handshake is done at both ends: its registration is answered.
  std::unique_ptr<TestClient::Client> client;
  for (int attempt = 0; attempt < 5 && !client; ++attempt) {
    auto candidate = std::make_unique<TestClient::Client>();
    if (candidate->connect(options) && candidate->sendHello({}) && registers(*candidate, "first")) {
      client = std::move(candidate);
    }
  }
  ASSERT_TRUE(client) << "no client got through its handshake within the bound";

  const uint64_t admitted = router.trafficCounters().connectionsTotal.load();
  const int silent = connectPlainTcp(router.listenPort());
  ASSERT_GE(silent, 0);
  const int partial = connectPlainTcp(router.listenPort());
  ASSERT_GE(partial, 0);
  // The first bytes of a TLS record, and then nothing more.
  const unsigned char start[] = {0x16, 0x03, 0x01};
  ASSERT_EQ(::send(partial, start, sizeof(start), 0), static_cast<ssize_t>(sizeof(start)));
  EXPECT_TRUE(waitUntil([&] { return router.trafficCounters().connectionsTotal.load() >= admitted + 2; }))
      << "the sockets did not become links";

  EXPECT_TRUE(closedByRouter(silent, kWait)) << "a socket that never starts TLS";
  EXPECT_TRUE(closedByRouter(partial, kWait)) << "a socket that stalls in the handshake";
  EXPECT_TRUE(waitUntil([&] { return router.connectionMap().size() == 1; })) << router.connectionMap().size();
  // The client with a completed handshake outlives the bound and is still served.
  EXPECT_TRUE(registers(*client, "stays"));
  EXPECT_FALSE(client->isClosed());
  ::close(silent);
  ::close(partial);
  router.stop();
  if (HasFailure()) for (const std::string& line : log_.lines()) std::cerr << line << "\n";
}

// A dial without a connection time-out of its own ends at the bound too: a far end that
// never answers a SYN would hold it for the kernel's retries (about 2 minutes), and one
// that accepts and never starts TLS for ever, each holding a place among the router's
// dials in progress. Each ends as a failed dial, and is dialled again after its back-off.
TEST_F(HandshakeBoundTest, OutboundDialWithoutATimeOutOfItsOwnEndsAfterTheBound) {
  configuration_.tls.verifyPeers = false;
  UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.ready());
  // The kernel accepts for it; nothing ever speaks.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(silent, 8));
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length));

  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  nlohmann::json peers = nlohmann::json::array();
  peers.push_back({{"id", "ZZ-UNANSWERED"}, {"host", {{"address", "127.0.0.1"}, {"port", unanswered.port()}}}});
  peers.push_back({{"id", "ZZ-SILENT"}, {"host", {{"address", "127.0.0.1"}, {"port", ntohs(address.sin_port)}}}});
  const std::string path = pki_.writeFile("peering.json", nlohmann::json{{"peers", peers}}.dump());
  router.processPeeringFileChange(path.c_str());

  // The silent end sees the dial and its TLS hello, then the router closing it.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 20000)) << "not dialled";
  const int accepted = ::accept(silent, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(waitUntil([&] {
    char bytes[4096];
    const ssize_t n = ::recv(accepted, bytes, sizeof(bytes), MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  })) << "the dial was not closed";
  auto failures = [&](const std::string& id) {
    uint64_t count = 0;
    router.mainQueue().submitAndWait("failures", [&] {
      auto it = router.peerTrackers().find(id);
      if (it != router.peerTrackers().end()) count = it->second->failedConnections;
    });
    return count;
  };
  EXPECT_TRUE(waitUntil([&] { return failures("ZZ-UNANSWERED") >= 2 && failures("ZZ-SILENT") >= 2; }))
      << "failed dials: unanswered " << failures("ZZ-UNANSWERED") << ", silent " << failures("ZZ-SILENT");
  ::close(accepted);
  ::close(silent);
  router.stop();
  if (HasFailure()) for (const std::string& line : log_.lines()) std::cerr << line << "\n";
}

}  // namespace
