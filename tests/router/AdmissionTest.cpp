/*
 * Tests Admission, which decides whether an incoming TCP socket or QUIC connection becomes a link
 * and enters the connection map. A fake host supplies CPU load and queue depths, builds FakeLink
 * objects and records them. The fixture owns the configuration, the map and the id counter that
 * Admission works on. TCP links enter the map at once. A QUIC link is first admitted and only
 * enters when enterQuicConnection runs, and until then or until abandonQuicConnection it still
 * counts against the limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "FakeLink.h"
#include "router/Admission.h"
#include "support/CapturingLogger.h"

namespace {

// The fields set what the next admission sees: load, queue depths, whether building the link
// fails, and what start returns. built keeps a reference to every link made.
class FakeAdmissionHost : public IAdmissionHost {
 public:
  CpuLoad cpu;
  QueueDepths depths;
  bool startResult = true;
  bool buildFails = false;
  std::vector<RefPtr<FakeLink>> built;

  CpuLoad cpuLoad() const override { return cpu; }
  QueueDepths mainQueueDepths() const override { return depths; }
  // On success the fake closes the socket itself, standing in for the link taking ownership. When
  // building fails it leaves the socket open, so the test below can check that Admission closes
  // it.
  RefPtr<IConnection> makeInboundLink(uint64_t id, int socket) override {
    if (buildFails) return nullptr;
    RefPtr<FakeLink> link = makeRef<FakeLink>(id);
    link->startResult = startResult;
    built.push_back(link);
    // The link owns the socket from now on.
    ::close(socket);
    return link;
  }
  RefPtr<IConnection> makeInboundQuicLink(uint64_t id, Crypto::SslPtr connection, QuicListener&) override {
    // A null TLS object is treated as a failed build, like buildFails.
    if (buildFails || !connection) return nullptr;
    RefPtr<FakeLink> link = makeRef<FakeLink>(id);
    link->startResult = startResult;
    built.push_back(link);
    return link;
  }
};

// A listener host that admits nothing and refuses every entry, so the listener object can be built
// without side effects.
class IdleQuicListenerHost : public IQuicListenerHost {
 public:
  RefPtr<IConnection> admitQuicConnection(Crypto::SslPtr, QuicListener&) override { return nullptr; }
  bool postQuicConnectionEntry(RefPtr<IConnection>) override { return false; }
  void abandonQuicConnection(IConnection&) override {}
};

// A connection object to hand to QUIC admission (the fake host never uses it).
Crypto::SslPtr someConnection() {
  // The context is static, so it is made once for all calls, while each call returns a new OpenSSL
  // connection object from it.
  static Crypto::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  return Crypto::SslPtr(SSL_new(context.get()));
}

class AdmissionTest : public ::testing::Test {
 protected:
  // Admission is declared last, so every member it refers to is constructed before it and
  // destroyed after it.
  AdmissionTest() : admission(configuration, connections, nextId, admissionHost, host) {}

  // One end of a fresh socket pair (the other end is closed at once).
  static int socketEnd() {
    int pair[2];
    // Returns -1 if the pair cannot be made, which Admission then treats as an invalid socket.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    ::close(pair[1]);
    return pair[0];
  }
  // fcntl fails with EBADF only on a closed descriptor, so any other result counts as open.
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

  ConfigurationObjects::ZentrailServer configuration;
  ConnectionMap connections;
  std::atomic<uint64_t> nextId{0};
  FakeAdmissionHost admissionHost;
  FakeRoutingHost host;
  Admission admission;
};

}  // namespace

TEST_F(AdmissionTest, AdmittedConnectionsTakeIdsFromOneAndEnterTheMap) {
  configuration.tls.verifyPeers = true;
  IConnection* first = admission.processIncomingConnection(socketEnd());
  IConnection* second = admission.processIncomingConnection(socketEnd());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The counter starts at 0, and each admitted link gets the next value, starting at 1.
  EXPECT_EQ(first->getId(), 1u);
  EXPECT_EQ(second->getId(), 2u);
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections.find(1), first);
  EXPECT_EQ(first->getType(), ctClient);
  EXPECT_TRUE(admissionHost.built[0]->verifyPeer);
  EXPECT_TRUE(admissionHost.built[0]->allowsTrafficSet);
  EXPECT_EQ(admissionHost.built[0]->starts, 1);
  EXPECT_EQ(host.counters.connectionsTotal.load(), 2u);
  EXPECT_EQ(admissionHost.built[0]->referenceCount(), 2);  // map + test
}

// -1 is refused before any id is taken from the counter or any link is built.
TEST_F(AdmissionTest, InvalidSocketIsDeniedBeforeALinkIsBuilt) {
  CapturingLogger logger;
  EXPECT_EQ(admission.processIncomingConnection(-1), nullptr);
  EXPECT_TRUE(admissionHost.built.empty());
  EXPECT_EQ(host.counters.connectionsDenied.load(), 1u);
  EXPECT_EQ(nextId.load(), 0u);
  EXPECT_TRUE(logger.contains("denied due to an invalid socket"));
}

TEST_F(AdmissionTest, StartFailureIsADeniedRequestAndNothingEntersTheMap) {
  admissionHost.startResult = false;
  EXPECT_EQ(admission.processIncomingConnection(socketEnd()), nullptr);
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(host.counters.connectionsDenied.load(), 1u);
  ASSERT_EQ(admissionHost.built.size(), 1u);
  // Admission dropped its own reference after the failed start, so only the built vector still
  // holds the link.
  EXPECT_EQ(admissionHost.built[0]->referenceCount(), 1);  // only the test's

  admissionHost.buildFails = true;
  const int fd = socketEnd();
  EXPECT_EQ(admission.processIncomingConnection(fd), nullptr);
  // When building fails, Admission closes the descriptor itself.
  EXPECT_FALSE(isOpen(fd));  // closed by admission
  EXPECT_EQ(host.counters.connectionsDenied.load(), 2u);
}

// Thresholds: a smoothed CPU of 75.0 refuses and 74.99 passes, a low-priority depth of 64 refuses
// and 63 passes, and a normal depth of 256 refuses and 255 passes. The count limit is maxClients +
// maxPeers (10 + 5 = 15): 14 present connections admit one more, 15 do not, and both at zero means
// no count limit.
TEST_F(AdmissionTest, LimitsTable) {
  struct Case {
    double smoothedCpu;
    uint64_t low;
    uint64_t normal;
    uint32_t maxClients;
    uint32_t maxPeers;
    size_t present;
    bool admitted;
  } cases[] = {
      {74.99, 0, 0, 0, 0, 100, true},    // no connection-count limit
      {75.0, 0, 0, 0, 0, 0, false},      // at the CPU threshold
      {0, 63, 255, 0, 0, 0, true},
      {0, 64, 0, 0, 0, 0, false},        // low queue at its threshold
      {0, 0, 256, 0, 0, 0, false},       // normal queue at its threshold
      {0, 0, 0, 10, 5, 14, true},
      {0, 0, 0, 10, 5, 15, false},       // the sixteenth simultaneous connection
  };
  for (const Case& c : cases) {
    configuration.limits.maxClients = c.maxClients;
    configuration.limits.maxPeers = c.maxPeers;
    admissionHost.cpu.smoothed = c.smoothedCpu;
    admissionHost.depths = {c.low, c.normal};
    // takeAll empties the map so each case starts with exactly its own present links.
    ConnectionMap::Links ignored = connections.takeAll();
    for (size_t i = 0; i < c.present; ++i) connections.insert(1000 + i, makeRef<FakeLink>(1000 + i));
    EXPECT_EQ(admission.canAcceptConnection(), c.admitted)
        << c.smoothedCpu << " " << c.low << " " << c.normal << " " << c.maxClients << "+" << c.maxPeers << " with "
        << c.present;
  }
}

TEST_F(AdmissionTest, MaxClientsPlusMaxPeersIsSummedIn64Bits) {
  // Summed in 32 bits these two would wrap to 1 and refuse every second connection.
  configuration.limits.maxClients = 0xFFFFFFFFu;
  configuration.limits.maxPeers = 2;
  // With one connection present against a limit of 0x100000001, admission must still accept.
  ASSERT_NE(admission.processIncomingConnection(socketEnd()), nullptr);
  EXPECT_TRUE(admission.canAcceptConnection());
  EXPECT_NE(admission.processIncomingConnection(socketEnd()), nullptr);
}

TEST_F(AdmissionTest, RefusedConnectionIsCountedLoggedAndClosed) {
  CapturingLogger logger;
  admissionHost.depths.normal = 256;
  const int fd = socketEnd();
  EXPECT_EQ(admission.processIncomingConnection(fd), nullptr);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(host.counters.connectionsDenied.load(), 1u);
  EXPECT_TRUE(logger.contains("client connection request denied due to limits"));
  // The log gives the measured depth and the threshold, both 256 here, since equal to the
  // threshold already refuses.
  EXPECT_TRUE(logger.contains("queue normal priority depth of 256 exceeds threshold of 256"));
}

TEST_F(AdmissionTest, ChallengeIsSetAndSentAsPeerAuth) {
  const uint8_t challenge[] = {0xab, 0x01, 0xff};
  IConnection* link = admission.processIncomingConnection(socketEnd(), challenge, sizeof(challenge));
  ASSERT_NE(link, nullptr);
  auto payloads = admissionHost.built[0]->payloadsOf(24);
  ASSERT_EQ(payloads.size(), 1u);
  // The challenge bytes are hex-encoded in upper case into the peerAuth (op 24) payload, and the
  // send is counted as one outgoing message.
  EXPECT_EQ(nlohmann::json::parse(payloads[0])["material"], "AB01FF");
  EXPECT_EQ(host.counters.messagesOut.load(), 1u);
}

// Runs the limits table against both paths, with a fresh map for each, and requires the same
// decision and exactly one counted denial per refusal.
TEST_F(AdmissionTest, QuicConnectionsPassTheSameLimitsAsTcp) {
  IdleQuicListenerHost quicHost;
  RefPtr<QuicListener> listener = makeRef<QuicListener>(nullptr, quicHost);
  struct Case {
    double smoothedCpu;
    uint64_t low;
    uint64_t normal;
    uint32_t maxClients;
    uint32_t maxPeers;
    size_t present;
    bool admitted;
  } cases[] = {
      {74.99, 0, 0, 0, 0, 100, true},
      {75.0, 0, 0, 0, 0, 0, false},
      {0, 63, 255, 0, 0, 0, true},
      {0, 64, 0, 0, 0, 0, false},
      {0, 0, 256, 0, 0, 0, false},
      {0, 0, 0, 10, 5, 14, true},
      {0, 0, 0, 10, 5, 15, false},
  };
  for (const Case& c : cases) {
    configuration.limits.maxClients = c.maxClients;
    configuration.limits.maxPeers = c.maxPeers;
    admissionHost.cpu.smoothed = c.smoothedCpu;
    admissionHost.depths = {c.low, c.normal};
    const std::string label = std::to_string(c.smoothedCpu) + " " + std::to_string(c.low) + " " +
                              std::to_string(c.normal) + " " + std::to_string(c.maxClients) + "+" +
                              std::to_string(c.maxPeers) + " with " + std::to_string(c.present);
    for (bool quic : {false, true}) {
      ConnectionMap::Links ignored = connections.takeAll();
      for (size_t i = 0; i < c.present; ++i) connections.insert(1000 + i, makeRef<FakeLink>(1000 + i));
      const uint64_t deniedBefore = host.counters.connectionsDenied.load();
      bool admitted = false;
      if (quic) {
        RefPtr<IConnection> link = admission.admitQuicConnection(someConnection(), *listener);
        admitted = link != nullptr;
        // Its entry task, as the router runs it; the next case starts from an empty map.
        if (link) admission.enterQuicConnection(link);
      } else {
        admitted = admission.processIncomingConnection(socketEnd()) != nullptr;
      }
      EXPECT_EQ(admitted, c.admitted) << (quic ? "QUIC " : "TCP ") << label;
      // Each refusal adds exactly one to the denied counter, whichever path refused it.
      EXPECT_EQ(host.counters.connectionsDenied.load() - deniedBefore, c.admitted ? 0u : 1u) << label;
    }
  }
}

TEST_F(AdmissionTest, AdmittedQuicLinkIsStartedAsAClientAndEntersTheMapByItsTask) {
  CapturingLogger logger;
  IdleQuicListenerHost quicHost;
  RefPtr<QuicListener> listener = makeRef<QuicListener>(nullptr, quicHost);
  configuration.tls.verifyPeers = true;
  IConnection* tcp = admission.processIncomingConnection(socketEnd());
  ASSERT_NE(tcp, nullptr);
  RefPtr<IConnection> quic = admission.admitQuicConnection(someConnection(), *listener);
  ASSERT_TRUE(quic);
  // Both paths take ids from the one counter.
  EXPECT_EQ(quic->getId(), 2u);
  EXPECT_EQ(quic->getType(), ctClient);
  // The QUIC link gets the same peer-verification setting as TCP and is started exactly once.
  EXPECT_TRUE(admissionHost.built[1]->verifyPeer);
  EXPECT_EQ(admissionHost.built[1]->starts, 1);
  // Not in the map until its task runs.
  EXPECT_EQ(connections.find(2), nullptr);
  admission.enterQuicConnection(quic);
  EXPECT_EQ(connections.find(2), quic.get());
  EXPECT_TRUE(logger.contains("accepted QUIC connection id=2"));

  admissionHost.depths.normal = 256;
  EXPECT_FALSE(admission.admitQuicConnection(someConnection(), *listener));
  EXPECT_TRUE(logger.contains("QUIC client connection denied due to limits"));

  admissionHost.depths.normal = 0;
  // Start failure counts as a denial, as on the TCP path. Together with the limits refusal above
  // that makes two denials.
  admissionHost.startResult = false;
  EXPECT_FALSE(admission.admitQuicConnection(someConnection(), *listener));
  EXPECT_TRUE(logger.contains("QUIC client connection start failed"));
  EXPECT_EQ(host.counters.connectionsDenied.load(), 2u);
}

TEST_F(AdmissionTest, QuicLinksCountAgainstTheLimitBeforeTheirEntryTaskRuns) {
  IdleQuicListenerHost quicHost;
  RefPtr<QuicListener> listener = makeRef<QuicListener>(nullptr, quicHost);
  // With maxPeers left at 0, the limit is two connections.
  configuration.limits.maxClients = 2;
  // Two accepted in one pass of the listener: neither entry task has run yet.
  RefPtr<IConnection> first = admission.admitQuicConnection(someConnection(), *listener);
  RefPtr<IConnection> second = admission.admitQuicConnection(someConnection(), *listener);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(connections.empty());
  // Admitted QUIC links that have not entered the map still count, so both the QUIC and the TCP
  // path are refused here.
  EXPECT_FALSE(admission.admitQuicConnection(someConnection(), *listener)) << "a third QUIC link passed the limit";
  EXPECT_EQ(admission.processIncomingConnection(socketEnd()), nullptr) << "a TCP link passed the limit";

  admission.enterQuicConnection(first);
  EXPECT_EQ(connections.size(), 1u);
  // One link in the map plus one admitted but not entered reaches the limit of two.
  EXPECT_FALSE(admission.canAcceptConnection()) << "one entered and one waiting are two";
  // An abandoned one no longer counts.
  admission.abandonQuicConnection(*second);
  EXPECT_TRUE(admission.canAcceptConnection());
  EXPECT_EQ(host.counters.connectionsDenied.load(), 3u);
}
