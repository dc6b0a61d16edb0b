// Link life on real loopback sockets with real TLS: connect, keying material, close
// reports, closing the socket, authentication, outbound peer links.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ConnectionTestHarness.h"
#include "net/ProtocolMessages.h"
#include "support/CapturingLogger.h"
#include "support/WaitUntil.h"
#include "testclient/WireCodec.h"

using namespace std::chrono_literals;
using ProtocolUtils::Op;

namespace {

// Drives Connection objects over loopback sockets with TLS. The fixture holds a log capture, a
// fake host recording entry calls, a second host for the accepting end of link-to-link tests, an
// I/O loop and a listener with the server context. Inbound links come from connect, while outbound
// links are built directly, dialled with start and paired with an inbound Connection made on the
// accepted descriptor. Tests wait for host records, then run the loop once or twice more so late
// events can show before loss reports are counted. stillServes shows that a link is still up by
// sending a message and waiting for the host to record it.
class ConnectionLinkTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  FakeConnectionHost host;
  FakeConnectionHost peerHost;  // the far end of a link between two of our links
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();

  // Connects a test client through the listener and registers the accepted side as link id with
  // the fixture's host.
  ClientLink connect(uint64_t id, const ClientLinkOptions& options = {}) {
    return connectClient(loop, listener, serverContext.get(), host, id, options);
  }

  // The far end is still linked: a message sent now reaches the host.
  bool stillServes(TestClient::Client& client, uint16_t token) {
    // A closed or stalled link never delivers this message, so the wait fails and the result is
    // false. Callers pick a token that no other call in the test uses.
    client.sendMessage(ProtocolUtils::opNumber(Op::unregisterStream), 900, {{"serverToken", token}});
    return host.waitUntil([&](const std::vector<FakeConnectionHost::Call>& calls) {
      for (const auto& call : calls) {
        if (call.entry == "onUnregisterStream" && call.args["serverToken"] == token) return true;
      }
      return false;
    });
  }
};

// The hex of an ECDSA/SHA-256 signature of `text` with a PEM private key, made with
// OpenSSL directly.
std::string signHex(const std::string& keyPem, const std::string& text) {
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::vector<uint8_t> signature;
  // The first EVP_DigestSign call, with no output buffer, only reports a size bound. The second
  // writes the signature and sets its real length, which can be shorter, hence the second resize.
  // If loading or init fails, the signature stays empty and the result is an empty text.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1) {
    signature.resize(length);
    EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return TestClient::toHex(signature);
}

std::string upperHex(const std::vector<uint8_t>& bytes) {
  // For example, a byte 0xA2 becomes "A2", not "a2"; the challenge is signed as this upper-case
  // text.
  std::string hex = TestClient::toHex(bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST_F(ConnectionLinkTest, BothEndsExportTheSameKeyingMaterial) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  // Keying material is exported after the handshake, so the test polls until it differs from a
  // default KeyingMaterial.
  ASSERT_TRUE(waitUntil([&] { return c.link->getKeyingMaterial() != KeyingMaterial{}; }));
  const KeyingMaterial& clientSide = c.client->keyingMaterial();
  EXPECT_EQ(c.link->getKeyingMaterial(), KeyingMaterial(clientSide));
  // 32 bytes of material. The address is the loopback address plus the client's own port.
  EXPECT_EQ(c.link->getKeyingMaterialLength(), 32u);
  EXPECT_EQ(c.link->getAddress(), "127.0.0.1:" + std::to_string(c.clientPort));
  EXPECT_EQ(c.link->getAddressFamily(), AF_INET);
  EXPECT_EQ(host.lossReports(1), 0u) << "a bare connect event reports nothing";
}

TEST_F(ConnectionLinkTest, FarEndCertificateIsDescribedAtConnect) {
  ClientLinkOptions options;
  // The test client presents the test leaf certificate, whose subject holds CN=leaf.test.
  options.clientCertificate = true;
  ClientLink c = connect(1, options);
  ASSERT_TRUE(c.link);
  ASSERT_TRUE(waitUntil([&] { return !c.link->getCertificateDescriptor().subject.empty(); }));
  EXPECT_NE(c.link->getCertificateDescriptor().subject.find("CN=leaf.test"), std::string::npos);
}

TEST_F(ConnectionLinkTest, FarEndCloseGivesExactlyOneCloseReport) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  c.client->close();
  ASSERT_TRUE(host.waitFor("onConnectionClosed"));
  // Whatever else the transport says about the dead socket is not a second close.
  c.link->closeSocket();
  // Two empty loop passes drain whatever events are still queued before the reports are counted.
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(loop.run([] {}));
  EXPECT_EQ(host.lossReports(1), 1u);
}

TEST_F(ConnectionLinkTest, BadStreamThenCloseStillGivesOneCloseReport) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  // A bad header fails the read, then the far end's close ends the stream as well.
  c.client->sendRaw({2, 0, 0, 19, 0, 0, 0, 0, 0, 0});
  c.client->close();
  ASSERT_TRUE(host.waitFor("onConnectionClosed"));
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(loop.run([] {}));
  EXPECT_EQ(host.lossReports(1), 1u);
}

TEST_F(ConnectionLinkTest, BadHeaderClosesOnlyThatLink) {
  ClientLink bad = connect(1);
  ClientLink good = connect(2);
  ASSERT_TRUE(bad.link && good.link);
  bad.client->sendRaw({2, 0, 0, 19, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(host.waitFor("onConnectionClosed"));
  EXPECT_EQ(host.lossReports(1), 1u);
  EXPECT_TRUE(log.contains("invalid protocol version"));
  // The router stops the closed link; its far end then sees the connection end.
  bad.link->stop();
  EXPECT_TRUE(bad.client->waitForClose(kArrivalLimit));
  // The second link answers with its own token, and its id has no loss report.
  EXPECT_TRUE(stillServes(*good.client, 42));
  EXPECT_EQ(host.lossReports(2), 0u);
}

// closeSocket used to close the descriptor as well; the buffered event closed it again
// when it was freed, by then possibly another link's socket with the reused number.
TEST_F(ConnectionLinkTest, CloseSocketDoesNotCloseTheDescriptorTwice) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  int fd = -1;
  // The descriptor is read on the loop's thread, where the buffered event lives.
  ASSERT_TRUE(loop.run([&] { fd = bufferevent_getfd(c.link->bufferEvent()); }));
  ASSERT_GE(fd, 0);

  c.link->closeSocket();
  EXPECT_TRUE(c.client->waitForClose(kArrivalLimit)) << "the far end sees the shutdown";
  // F_GETFD returns -1 only for a descriptor that is not open, so the link's descriptor stays open
  // after closeSocket.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor stays with the transport";
  // A new socket takes the lowest free number, so it differs from fd only while fd is still open.
  const int sentinel = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sentinel, 0);
  EXPECT_NE(sentinel, fd);

  ASSERT_TRUE(host.waitFor("onConnectionClosed"));
  c.link->stop();
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(loop.run([] {}));
  // After stop and two loop passes the teardown has run, and the unrelated socket must still be
  // open.
  EXPECT_NE(::fcntl(sentinel, F_GETFD), -1) << "another socket must survive the link's teardown";
  ::close(sentinel);
}

TEST_F(ConnectionLinkTest, ChallengeGatesEveryOpButPeerAuthResponse) {
  const std::vector<uint8_t> challenge{0x01, 0xA2, 0x5F, 0x10, 0xEE};
  ClientLinkOptions options;
  options.authChallenge = challenge;
  ClientLink c = connect(1, options);
  ASSERT_TRUE(c.link);
  // With a challenge set, the link starts unauthenticated.
  EXPECT_FALSE(c.link->isAuthenticated());
  c.client->sendHello({"peerRt"});
  ASSERT_TRUE(host.waitFor("onConnectionClosed"));
  EXPECT_TRUE(log.contains("unauthenticated client attempting to perform an operation"));
  // The hello was refused before being applied, so no capability was recorded.
  EXPECT_FALSE(c.link->supportsPeerRt());
}

TEST_F(ConnectionLinkTest, ValidPeerAuthResponseAuthenticates) {
  const std::vector<uint8_t> challenge{0x01, 0xA2, 0x5F, 0x10, 0xEE};
  ClientLinkOptions options;
  options.authChallenge = challenge;
  ClientLink c = connect(1, options);
  ASSERT_TRUE(c.link);
  const TestPki& pki = LinkTestEnvironment::get().pki();
  // The signature covers the upper-case hex of the challenge, made with the key that matches the
  // sent certificate.
  c.client->sendMessage(ProtocolUtils::opNumber(Op::peerAuth_Response), 0,
                        {{"cert", pki.leaf().certificatePem}, {"sig", signHex(pki.leaf().keyPem, upperHex(challenge))}});
  // stillServes sends an op other than peerAuth_Response, so its arrival shows the gate has
  // opened.
  EXPECT_TRUE(stillServes(*c.client, 7));
  EXPECT_TRUE(c.link->isAuthenticated());
  EXPECT_TRUE(log.contains("client has been authenticated"));
}

TEST_F(ConnectionLinkTest, PeerAuthResponseFailuresCloseTheLink) {
  const std::vector<uint8_t> challenge{0x01, 0xA2, 0x5F, 0x10, 0xEE};
  const TestPki& pki = LinkTestEnvironment::get().pki();
  const std::string goodSig = signHex(pki.leaf().keyPem, upperHex(challenge));
  struct Case {
    const char* name;
    nlohmann::json body;
    const char* line;
  };
  // Each body fails at a different check, and the number in the expected line shows which: 1 for
  // no signature, 2 for a certificate that does not load, 4 for a signature that does not verify.
  const Case cases[] = {
      {"no signature", {{"cert", pki.leaf().certificatePem}}, "invalid response(1)"},
      {"not a certificate", {{"cert", "hello"}, {"sig", goodSig}}, "invalid response(2)"},
      // A reference would make the router read its own files for the far end.
      {"file reference", {{"cert", "@" + pki.leaf().certificatePath}, {"sig", goodSig}}, "invalid response(2)"},
      {"wrong signer", {{"cert", pki.leaf().certificatePem}, {"sig", signHex(pki.rogueLeaf().keyPem, upperHex(challenge))}},
       "invalid response(4)"},
      {"signature too long", {{"cert", pki.leaf().certificatePem}, {"sig", std::string(2050, 'A')}},
       "invalid response(4)"},
  };
  // Each case gets a new link id, so waitForLoss sees only that case's link, and the cleared log
  // holds only that case's lines.
  uint64_t id = 1;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    log.clear();
    ClientLinkOptions options;
    options.authChallenge = challenge;
    ClientLink c = connect(id, options);
    ASSERT_TRUE(c.link);
    c.client->sendMessage(ProtocolUtils::opNumber(Op::peerAuth_Response), 0, testCase.body);
    EXPECT_TRUE(host.waitForLoss(id));
    EXPECT_TRUE(log.contains(testCase.line));
    EXPECT_FALSE(c.link->isAuthenticated());
    ++id;
  }
}

TEST_F(ConnectionLinkTest, OutboundPeerLinkDialsExchangesHellosAndReportsItsLossOnce) {
  // Built with the client context and no descriptor; it dials the listener's port when started.
  RefPtr<Connection> out = makeRef<Connection>(LinkTestEnvironment::get().clientContext(), 7, &host, loop.base());
  out->setHost("127.0.0.1");
  out->setPort(listener.port());
  out->setPeerId("ROUTER-B");
  ASSERT_EQ(out->getType(), ctPeerOutbound);
  ASSERT_TRUE(out->start());
  // The dial is accepted and wrapped as inbound link 8 on peerHost, so both ends are Connection
  // objects.
  const int fd = listener.accept();
  ASSERT_GE(fd, 0);
  RefPtr<Connection> in = makeRef<Connection>(serverContext.get(), 8, fd, &peerHost, loop.base());
  ASSERT_TRUE(in->start());

  ASSERT_TRUE(host.waitFor("onOutboundPeerConnectionEstablished"));
  ASSERT_TRUE(waitUntil([&] {
    return out->getKeyingMaterial() != KeyingMaterial{} && in->getKeyingMaterial() != KeyingMaterial{};
  }));
  // Both ends export from the same session, so the material matches.
  EXPECT_EQ(out->getKeyingMaterial(), in->getKeyingMaterial());

  {
    // The message is bound to out and sent with transaction 5; the block ends its life before the
    // next step.
    ProtocolUtils::OutboundMessage hello(host.primaryBufferPool(), Op::peerHello, *out);
    hello.setString("id", "router-c");
    hello.setString("name", "Router C");
    hello.setString("domainName", "Blue");
    hello.setBool("isMeshLeaf", false);
    hello.setJson("capabilities", nlohmann::json::array({"peerRt", "tokenBlocking"}));
    hello.setJson("groupRestrictions", {{"type", 1}, {"elements", {"G1"}}});
    ASSERT_GT(hello.send(5), 0u);
  }
  ASSERT_TRUE(peerHost.waitFor("onPeerHello"));
  const FakeConnectionHost::Call helloCall = peerHost.callsOf("onPeerHello").front();
  EXPECT_EQ(helloCall.connectionId, 8u);
  // The id arrives upper-cased. domainId is whatever peerHost assigns to "Blue". Type 1
  // restrictions listing G1 allow G1 and refuse G2.
  EXPECT_EQ(helloCall.args["peerId"], "ROUTER-C");
  EXPECT_EQ(helloCall.args["transaction"], 5);
  EXPECT_EQ(helloCall.args["name"], "Router C");
  EXPECT_EQ(helloCall.args["domainId"], peerHost.getDomainId("Blue"));
  EXPECT_EQ(in->getType(), ctPeerInbound);
  EXPECT_EQ(in->getDisplayName(), "ROUTER-C");
  EXPECT_TRUE(in->supportsPeerRt());
  EXPECT_TRUE(in->supportsTokenBlocking());
  EXPECT_TRUE(in->isGroupAllowed("G1"));
  EXPECT_FALSE(in->isGroupAllowed("G2"));

  {
    // The answer goes back over in and is applied to out: its name, mesh-leaf flag and the api
    // capability.
    ProtocolUtils::OutboundMessage answer(peerHost.primaryBufferPool(), Op::peerHello_Response, *in);
    answer.setString("result", "OK");
    answer.setString("name", "Router B");
    answer.setString("domainName", "Blue");
    answer.setBool("isMeshLeaf", true);
    answer.setJson("capabilities", nlohmann::json::array({"api"}));
    ASSERT_GT(answer.send(5), 0u);
  }
  ASSERT_TRUE(host.waitFor("onPeerHelloResponse"));
  const FakeConnectionHost::Call answerCall = host.callsOf("onPeerHelloResponse").front();
  EXPECT_EQ(answerCall.args["peerId"], "ROUTER-B");
  EXPECT_EQ(answerCall.args["transaction"], 0);
  EXPECT_EQ(answerCall.args["name"], "Router B");
  EXPECT_TRUE(out->supportsApi());
  EXPECT_TRUE(out->isMeshLeaf());
  EXPECT_EQ(out->getName(), "Router B");

  // The far router drops the link: the dialler reports the loss, once.
  in->stop();
  ASSERT_TRUE(host.waitFor("onOutboundPeerConnectionLost"));
  // One more loop pass lets a second report show up if there is one.
  ASSERT_TRUE(loop.run([] {}));
  EXPECT_EQ(host.lossReports(7), 1u);
  // The log names the peer id and the dialled address.
  EXPECT_TRUE(log.contains("outbound connection lost to [ROUTER-B @ 127.0.0.1:" + std::to_string(listener.port()) + "]"));
  out->stop();
}

TEST_F(ConnectionLinkTest, OutputQueuedOnAnOutboundLinkBeforeItsHandshakeGoesOutAfterIt) {
  // The hello is queued while the dial and the handshake are still to come: the output
  // waits for the session instead of being written into a socket that is not there yet.
  RefPtr<Connection> out = makeRef<Connection>(LinkTestEnvironment::get().clientContext(), 7, &host, loop.base());
  out->setHost("127.0.0.1");
  out->setPort(listener.port());
  out->setPeerId("ROUTER-B");
  ASSERT_TRUE(out->start());
  {
    // Sent right after start, before the listener accepts, so the message is queued ahead of the
    // handshake.
    ProtocolUtils::OutboundMessage hello(host.primaryBufferPool(), Op::peerHello, *out);
    hello.setString("id", "router-c");
    hello.setString("name", "Router C");
    hello.setString("domainName", "Blue");
    ASSERT_GT(hello.send(5), 0u);
  }
  const int fd = listener.accept();
  ASSERT_GE(fd, 0);
  RefPtr<Connection> in = makeRef<Connection>(serverContext.get(), 8, fd, &peerHost, loop.base());
  ASSERT_TRUE(in->start());

  ASSERT_TRUE(peerHost.waitFor("onPeerHello"));
  // The queued hello arrives intact with its transaction once the session is up.
  EXPECT_EQ(peerHost.callsOf("onPeerHello").front().args["transaction"], 5);
  EXPECT_EQ(host.lossReports(7), 0u);
  out->stop();
  in->stop();
}

TEST_F(ConnectionLinkTest, OutboundDialToAClosedPortReportsItsLossOnce) {
  // A port nobody listens on: bind one, read it back, close it.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the system pick a free one, getsockname reads it back, and closing leaves
  // that port with no listener.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);

  RefPtr<Connection> out = makeRef<Connection>(LinkTestEnvironment::get().clientContext(), 9, &host, loop.base());
  out->setHost("127.0.0.1");
  out->setPort(ntohs(address.sin_port));
  out->setPeerId("ROUTER-X");
  // The dial is refused, so the link reports one loss and never reports an established connection.
  ASSERT_TRUE(out->start());
  ASSERT_TRUE(host.waitFor("onOutboundPeerConnectionLost"));
  ASSERT_TRUE(loop.run([] {}));
  EXPECT_EQ(host.lossReports(9), 1u);
  EXPECT_EQ(host.count("onOutboundPeerConnectionEstablished"), 0u);
  out->stop();
}

TEST_F(ConnectionLinkTest, OutboundLinkObjectRedialledAfterALossReportsEveryLossOnce) {
  // The router keeps one outbound object per peer and starts it again for every dial.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);

  RefPtr<Connection> out = makeRef<Connection>(LinkTestEnvironment::get().clientContext(), 11, &host, loop.base());
  out->setHost("127.0.0.1");
  out->setPort(ntohs(address.sin_port));
  out->setPeerId("ROUTER-X");
  // Each round waits for the report count to reach the round number (1, 2, 3), stops the link,
  // then runs the loop so teardown finishes before the next start.
  for (size_t dial = 1; dial <= 3; ++dial) {
    ASSERT_TRUE(out->start()) << dial;
    ASSERT_TRUE(::waitUntil([&] { return host.lossReports(11) == dial; })) << dial;
    out->stop();
    ASSERT_TRUE(loop.run([] {}));  // the teardown has run on the i/o thread
  }
  EXPECT_EQ(host.count("onOutboundPeerConnectionEstablished"), 0u);
}

TEST_F(ConnectionLinkTest, OutboundWebSocketLinksAndQuicLinksWithoutAContextAreRefusedAtStart) {
  RefPtr<Connection> ws = makeRef<Connection>(LinkTestEnvironment::get().clientContext(), 3, &host, loop.base());
  ws->setHost("127.0.0.1");
  ws->setPort(listener.port());
  ws->setUseWebSocket(true);
  // start returns false, logs why and leaves the link not started.
  EXPECT_FALSE(ws->start());
  EXPECT_TRUE(log.contains("WebSocket support not compiled in"));
  EXPECT_FALSE(ws->isStarted());

  // Refused before any name is resolved.
  RefPtr<Connection> quic = makeRef<Connection>(static_cast<SSL_CTX*>(nullptr), 4, -1, &host, loop.base());
  quic->setType(ctPeerOutbound);
  quic->setHost("127.0.0.1");
  quic->setPort(listener.port());
  quic->setProtocol(lpQuic);
  EXPECT_FALSE(quic->start());
  EXPECT_TRUE(log.contains("missing SSL_CTX or event_base for QUIC outbound"));
  EXPECT_FALSE(quic->isStarted());
}

TEST_F(ConnectionLinkTest, StateOfALinkWithoutTransport) {
  RefPtr<Connection> link = makeRef<Connection>(static_cast<SSL_CTX*>(nullptr), 5, -1, &host, loop.base());
  // The display name falls back from "Client" to "Peer" by type, then to the peer id once one is
  // set.
  EXPECT_EQ(link->getDisplayName(), "Client");
  link->setType(ctPeerInbound);
  EXPECT_EQ(link->getDisplayName(), "Peer");
  link->setPeerId("ROUTER-Q");
  EXPECT_EQ(link->getDisplayName(), "ROUTER-Q");
  link->setAllowsTraffic(false);
  // The link still allows traffic after setAllowsTraffic(false).
  EXPECT_TRUE(link->allowsTraffic());
  EXPECT_EQ(link->getFirstStreamToken(), 0);
  link->addStreamToken(9);
  link->addStreamToken(4);
  // Tokens 9 then 4 are added, and the first token reported is 4. Before any are added, it reports
  // 0.
  EXPECT_EQ(link->getFirstStreamToken(), 4);
  std::string key;
  EXPECT_FALSE(link->getFirstPeerSubscription(key));
  link->addPeerSubscription("k1");
  EXPECT_TRUE(link->getFirstPeerSubscription(key));
  EXPECT_EQ(key, "k1");
  // A null SNI reads back as an empty text.
  link->setSni(nullptr);
  EXPECT_EQ(link->getSni(), "");

  sockaddr_storage address{};
  address.ss_family = AF_INET6;
  link->setUdpRemoteAddress(address);
  // The stored length follows the family: 28 bytes for AF_INET6 and 16 for AF_INET. AF_UNIX leaves
  // the link with no UDP remote address.
  EXPECT_EQ(link->getUdpRemoteAddressLength(), 28u);
  address.ss_family = AF_INET;
  link->setUdpRemoteAddress(address);
  EXPECT_EQ(link->getUdpRemoteAddressLength(), 16u);
  address.ss_family = AF_UNIX;
  link->setUdpRemoteAddress(address);
  EXPECT_FALSE(link->hasUdpRemoteAddress());

  // Never started: stop does nothing; stopAndRelease still releases.
  link->stop();
  // The extra reference keeps the RefPtr's own hold, so stopAndRelease lowers the count by exactly
  // one.
  link->addRef();
  const int32_t before = link->referenceCount();
  link->stopAndRelease();
  EXPECT_EQ(link->referenceCount(), before - 1);

  // Without a transport the link still deframes what it is given.
  ASSERT_TRUE(link->start());
  const TestClient::Bytes hello = TestClient::encodeJsonMessage(19, 0, {{"capabilities", {"api"}}});
  EXPECT_TRUE(link->processReceivedData(hello.data(), hello.size()));
  EXPECT_TRUE(link->supportsApi());
  link->stop();
}

}  // namespace

TEST_F(ConnectionLinkTest, CloseNowOfAnInboundPeerReportsAPeerLossNotAClientClose) {
  struct Case {
    ConnectionType type;
    const char* entry;
  } cases[] = {
      {ctClient, "onConnectionClosed"},
      {ctPeerInbound, "onInboundPeerConnectionLost"},
      {ctPeerOutbound, "onOutboundPeerConnectionLost"},
  };
  uint64_t id = 60;
  // Ids run 61, 62, 63, and the host is cleared per case. Calling closeNow twice must still give
  // one report, sent to the entry that matches the link's type.
  for (const Case& c : cases) {
    host.clear();
    RefPtr<Connection> link = makeRef<Connection>(static_cast<SSL_CTX*>(nullptr), ++id, -1, &host, loop.base());
    link->setType(c.type);
    link->closeNow();
    link->closeNow();
    EXPECT_EQ(host.count(c.entry), 1u) << c.entry;
    EXPECT_EQ(host.lossReports(id), 1u) << c.entry;
  }
}
