/*
 * Tests ServerTlsContexts through real loopback handshakes. LoopbackTlsServer accepts one
 * connection on its own thread with a given SSL_CTX while a test client connects; finish() joins
 * that thread and reports whether the server's handshake succeeded. One test shows the SNI name
 * choosing between the default identity and an extra one, ignoring case. A parameterised table
 * runs far-end certificates against verification settings and expects either acceptance or a
 * logged reason. Further tests cover CRL serial normalisation and the verification store being
 * built at start and freed at stop.
 */
#include "router/ServerTlsContexts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Certificates.h"
#include "support/CapturingLogger.h"
#include "testclient/TlsStream.h"

namespace {

// Accepts one TLS connection on loopback with `context` on its own thread and records
// whether the server side of the handshake succeeded.
class LoopbackTlsServer {
 public:
  // Binds port 0 on loopback so the kernel picks a port, then reads it back with getsockname. The
  // accept thread starts only after listen, so a client may connect as soon as port() is known.
  explicit LoopbackTlsServer(SSL_CTX* context) : context_(context) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 1);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~LoopbackTlsServer() {
    // Joins before closing the listener, so the thread never uses a closed descriptor.
    finish();
    close(listener_);
  }

  uint16_t port() const { return port_; }
  // Waits for the server side to end; true when its handshake succeeded.
  bool finish() {
    // The joinable check lets finish run from a test and again from the destructor.
    if (thread_.joinable()) thread_.join();
    // accepted_ is read only after the join, once the thread has written it.
    return accepted_;
  }

 private:
  void serveOne() {
    // Long enough for a loaded machine running a sanitizer build; a refused handshake
    // ends at once.
    timeval timeout{20, 0};
    // The receive timeout on the listener bounds accept, so if no client comes the thread ends
    // with accepted_ false.
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // SSL_accept returns 1 only for a completed handshake; a refusal by verification gives another
    // value.
    accepted_ = SSL_accept(ssl) == 1;
    if (accepted_) {
      // Let the client's first read see the session tickets, then end cleanly.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  // Not freed by this class.
  SSL_CTX* context_;
  int listener_ = -1;
  uint16_t port_ = 0;
  bool accepted_ = false;
  std::thread thread_;
};

std::string peerCommonName(SSL* ssl) {
  // SSL_get1_peer_certificate adds a reference, hence the X509_free after the CN is read.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  std::string name = Crypto::certificateSubjectValue(certificate, "CN");
  X509_free(certificate);
  return name;
}

TEST(ServerTlsTest, ServerNameSelectsTheIdentityOverALoopbackHandshake) {
  TestPki pki;
  CapturingLogger log;
  TestCertificateOptions options;
  options.commonName = "server.example";
  TestIdentity named = pki.issue("server-example", options, pki.intermediate());

  auto configuration = RouterTest::defaultConfiguration(pki);
  configuration.tls.verifyPeers = false;
  ConfigurationObjects::NamedIdentity identity;
  // The name is given in upper case to show that SNI matching ignores case.
  identity.name = "SERVER.EXAMPLE";
  identity.certificate.certificate = named.certificatePem;
  identity.certificate.key = named.keyPem;
  configuration.additionalIdentities.push_back(identity);

  Zentrail router(configuration);
  ASSERT_TRUE(router.start());
  // Two contexts: the default identity and the named one.
  EXPECT_EQ(router.serverTls().contextCount(), 2u);

  struct Case {
    const char* sni;
    const char* servedName;
  };
  // An exact or differently cased SNI gets server.example; an unknown name or no SNI falls back to
  // the default leaf, leaf.test.
  const Case cases[] = {{"server.example", "server.example"}, {"Server.Example", "server.example"},
                        {"other.example", "leaf.test"}, {"", "leaf.test"}};
  for (const Case& c : cases) {
    // Starts from the default context; the SNI callback switches to the named context during the
    // handshake, as the log lines checked below show.
    LoopbackTlsServer server(router.serverTls().lookupSslCtx(nullptr));
    TestClient::TlsOptions client;
    client.port = server.port();
    client.timeout = std::chrono::milliseconds(20000);
    client.sni = c.sni;
    std::string error;
    auto stream = TestClient::TlsStream::connect(client, error);
    ASSERT_TRUE(stream) << c.sni << ": " << error;
    EXPECT_EQ(peerCommonName(stream->ssl()), c.servedName) << "sni '" << c.sni << "'";
    EXPECT_TRUE(server.finish()) << c.sni;
  }
  // The empty-SNI case and the matched case each leave their own callback line.
  EXPECT_TRUE(log.contains("cb_SslSniCallback no servername"));
  EXPECT_TRUE(log.contains("cb_SslSniCallback set SSL_CTX for server.example"));
  router.stop();
}

// One far end presenting a certificate to a router with verification on.
struct VerificationCase {
  const char* name;
  std::function<std::string(const TestPki&)> clientChain;  // empty: no certificate
  std::function<std::string(const TestPki&)> clientKey;
  // Copied into tls.allowSelfSignedCertificates.
  bool allowSelfSigned;
  // Puts the default leaf's serial on the CRL.
  bool crlHoldsLeaf;
  // Whether the server side of the handshake should succeed.
  bool accepted;
  const char* logLine;  // expected in the log when refused ("" for none)
};

class ServerVerificationTest : public ::testing::TestWithParam<VerificationCase> {};

TEST_P(ServerVerificationTest, FarEndCertificateTable) {
  const VerificationCase& c = GetParam();
  TestPki pki;
  CapturingLogger log;
  // Crypto is initialised here because this test builds its contexts without defaultConfiguration.
  Crypto::initialize(nullptr, nullptr);

  ConfigurationObjects::Tls tls;
  tls.verifyPeers = true;
  tls.allowSelfSignedCertificates = c.allowSelfSigned;
  tls.caCertificates = {pki.root().certificatePem};
  if (c.crlHoldsLeaf) {
    Crypto::X509Ptr leaf = Crypto::loadCertificateFromPem(pki.leaf().certificatePem);
    // The leaf's serial, read in hex, is handed to loadCaCertificatesAndCrl like a configured
    // entry.
    tls.crlSerials = {Crypto::certificateSerialHex(leaf.get(), "")};
  }

  ServerTlsContexts contexts;
  contexts.setVerification(tls.verifyPeers, tls.allowSelfSignedCertificates);
  // Builds a single wildcard context, then loads the CA and CRL, then prepares verification, which
  // must report success.
  ASSERT_TRUE(contexts.createSslCtxForName("*", TLS_server_method(), pki.leaf().certificatePem, pki.leaf().keyPem));
  contexts.loadCaCertificatesAndCrl(tls);
  ASSERT_TRUE(contexts.prepareVerification());

  LoopbackTlsServer server(contexts.lookupSslCtx(nullptr));
  TestClient::TlsOptions client;
  client.port = server.port();
  client.timeout = std::chrono::milliseconds(20000);
  if (c.clientChain) {
    client.certificatePem = c.clientChain(pki);
    client.privateKeyPem = c.clientKey(pki);
  }
  std::string error;
  auto stream = TestClient::TlsStream::connect(client, error);
  // The client's own result is ignored; acceptance is judged only on the server side.
  EXPECT_EQ(server.finish(), c.accepted) << c.name;
  // An empty logLine means no particular reason is checked, as in the missing-certificate case.
  if (!c.accepted && c.logLine[0] != '\0') {
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
  }
}

// Columns: name, client chain, client key, allow self-signed, CRL holds leaf, accepted, expected
// log line.
const VerificationCase kVerificationCases[] = {
    {"ChainToConfiguredCa", [](const TestPki& p) { return TestPki::chainPem({&p.leaf(), &p.intermediate()}); },
     [](const TestPki& p) { return p.leaf().keyPem; }, false, false, true, ""},
    // The far end's own CA travels in its chain: it must stay an untrusted intermediate.
    {"FarEndChainCertificatesAreNeverTrusted",
     [](const TestPki& p) { return TestPki::chainPem({&p.rogueLeaf(), &p.rogueCa()}); },
     [](const TestPki& p) { return p.rogueLeaf().keyPem; }, false, false, false, "isCertVerifiedByCollection failed"},
    {"UnknownIssuerWithoutChain", [](const TestPki& p) { return p.rogueLeaf().certificatePem; },
     [](const TestPki& p) { return p.rogueLeaf().keyPem; }, false, false, false, "isCertVerifiedByCollection failed"},
    {"SelfSignedRefusedByDefault", [](const TestPki& p) { return p.selfSigned().certificatePem; },
     [](const TestPki& p) { return p.selfSigned().keyPem; }, false, false, false,
     "far-end presented a self-signed certificate"},
    {"SelfSignedAcceptedWhenAllowed", [](const TestPki& p) { return p.selfSigned().certificatePem; },
     [](const TestPki& p) { return p.selfSigned().keyPem; }, true, false, true, ""},
    {"ExpiredRefused",
     [](const TestPki& p) { return TestPki::chainPem({&p.expiredLeaf(), &p.intermediate()}); },
     [](const TestPki& p) { return p.expiredLeaf().keyPem; }, false, false, false,
     "far-end's certificate has expired"},
    {"NotYetValidRefused",
     [](const TestPki& p) { return TestPki::chainPem({&p.notYetValidLeaf(), &p.intermediate()}); },
     [](const TestPki& p) { return p.notYetValidLeaf().keyPem; }, false, false, false,
     "far-end's certificate is not yet valid"},
    {"OnTheCrlRefused", [](const TestPki& p) { return TestPki::chainPem({&p.leaf(), &p.intermediate()}); },
     [](const TestPki& p) { return p.leaf().keyPem; }, false, true, false, "far-end's certificate is on our CRL"},
    {"NoCertificateRefused", nullptr, nullptr, false, false, false, ""},
};

// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Router, ServerVerificationTest, ::testing::ValuesIn(kVerificationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerTlsTest, CrlSerialsAreNormalisedAndInvalidOnesSkipped) {
  CapturingLogger log;
  ConfigurationObjects::Tls tls;
  // Entries are upper-cased and split into colon-separated byte pairs: "0a1b" gives "0A:1B" and
  // "aabb:cc" gives "AA:BB:CC". "abc" has odd length and "zz" is not hex, so both are skipped.
  tls.crlSerials = {"0a1b", "aabb:cc", "abc", "zz"};
  ServerTlsContexts contexts;
  contexts.loadCaCertificatesAndCrl(tls);
  EXPECT_EQ(contexts.crlSerials(), (std::vector<std::string>{"0A:1B", "AA:BB:CC"}));
  // The normalised form is also written back into the configuration passed in.
  EXPECT_EQ(tls.crlSerials[1], "AA:BB:CC");
  // The invalid value is logged already normalised: "abc" shows as "AB:C".
  EXPECT_TRUE(log.contains("Invalid CRL serial 'AB:C', must be valid even-length hex (as xx:xx:...)"));
  EXPECT_TRUE(log.contains("Invalid CRL serial 'ZZ'"));
}

TEST(ServerTlsTest, VerificationStoreIsBuiltAtStartNotByTheFirstHandshake) {
  TestPki pki;
  auto configuration = RouterTest::defaultConfiguration(pki);
  configuration.tls.caCertificates = {pki.root().certificatePem};
  Zentrail router(configuration);
  ASSERT_TRUE(router.start());
  // A far end chained to the configured root is verified straight from the kept store.
  Crypto::X509Ptr leaf = Crypto::loadCertificateFromPem(pki.leaf().certificatePem);
  Crypto::X509Ptr intermediate = Crypto::loadCertificateFromPem(pki.intermediate().certificatePem);
  Crypto::X509StackPtr chain(sk_X509_new_null());
  sk_X509_push(chain.get(), intermediate.get());
  // The store context gets an empty store, so a successful verify can come only from the router's
  // kept store.
  Crypto::X509StorePtr emptyStore(X509_STORE_new());
  Crypto::X509StoreCtxPtr context(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(context.get(), emptyStore.get(), leaf.get(), chain.get()), 1);
  // With the chain's intermediate available through the context, the leaf verifies to 1.
  EXPECT_EQ(router.serverTls().verifyCertificate(leaf.get(), context.get()), 1);
  EXPECT_EQ(router.serverTls().verifyCertificate(leaf.get(), nullptr), 0);  // intermediate unknown
  router.stop();
  EXPECT_EQ(router.serverTls().verifyCertificate(leaf.get(), context.get()), 0);  // freed at stop
  sk_X509_pop(chain.get());  // the stack does not own the borrowed intermediate
}

}  // namespace
