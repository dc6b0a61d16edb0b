/*
 * Exercises the Crypto layer's TLS helpers against real OpenSSL handshakes over a loopback TCP
 * pair. handshake() runs the server side on its own thread and the client on the calling thread,
 * and records what each side saw in a HandshakeResult. serverContext and clientContext build the
 * two SSL_CTX objects from PEM text and trust anchors. The client-certificate cases reach a
 * ClientJudge from the verify callback through an SSL_CTX ex-data slot, so the server's own store
 * judges the client's leaf. Each FIPS case runs in a death-test child, because FIPS mode, once
 * set, stays for the whole process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BuildInfo.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/Signatures.h"
#include "shared/Crypto/TlsContext.h"
#include "support/CapturingLogger.h"
#include "support/TestPki.h"
#include "support/TestPkiSuite.h"

namespace {

// A connected pair of TCP sockets on 127.0.0.1 with 20-second i/o time-outs, so a
// handshake that stalls ends by itself.
struct LoopbackPair {
  // Both ends stay -1 when any setup step fails, so callers must check both before use.
  int server = -1;
  int client = -1;
  LoopbackPair() {
    // The listener binds port 0 on loopback, so the kernel picks a free port; getsockname writes
    // that port back into address, which connect then reuses.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    // A blocking connect completes against the listen backlog of one before accept runs, so a
    // single thread can make both ends in turn.
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener is closed on this path too; the pair keeps only the two connected ends.
    close(listener);
    // The time-outs are set even on an end that stayed -1; setsockopt then just fails there.
    const timeval timeout{20, 0};
    for (int s : {server, client}) {
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
  }
  // Only ends that were actually opened are closed.
  ~LoopbackPair() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
};

// Every field defaults to a failed result, so an early return from handshake reports failure on
// both sides.
struct HandshakeResult {
  bool serverOk = false;
  bool clientOk = false;
  // Starts at -1 so it cannot be mistaken for X509_V_OK, which is 0.
  long clientVerifyResult = -1;
  std::string serverSubject;  // CN of the certificate the client saw
  std::string clientSubject;  // CN of the certificate the server saw
  // Version, cipher and group keep these defaults when the client handshake fails.
  int version = 0;
  std::string cipher;  // negotiated suite, seen by the client
  int group = 0;       // negotiated key-exchange group (NID), seen by the client
};

// Runs one blocking handshake over loopback and exchanges a byte each way.
HandshakeResult handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const char* serverName = nullptr) {
  HandshakeResult result;
  LoopbackPair pair;
  if (pair.server < 0 || pair.client < 0) return result;
  // The SslPtr objects are declared after pair, so they are freed before the sockets close;
  // SSL_set_fd does not take ownership of the descriptors.
  Crypto::SslPtr server(SSL_new(serverCtx));
  Crypto::SslPtr client(SSL_new(clientCtx));
  SSL_set_fd(server.get(), pair.server);
  SSL_set_fd(client.get(), pair.client);
  // SNI goes into the ClientHello only when a serverName is given.
  if (serverName != nullptr) SSL_set_tlsext_host_name(client.get(), serverName);
  // The server runs on its own thread because SSL_accept and SSL_connect each block until the
  // other side answers; the two threads write separate fields of result, and the join below makes
  // the server's writes visible before return.
  std::thread serverThread([&] {
    if (SSL_accept(server.get()) == 1) {
      char byte = 0;
      // The server reads the client's 'c' before writing 's', and the client writes first, so the
      // exchange cannot deadlock.
      result.serverOk = SSL_read(server.get(), &byte, 1) == 1 && byte == 'c' && SSL_write(server.get(), "s", 1) == 1;
      if (X509* peer = SSL_get0_peer_certificate(server.get()))
        result.clientSubject = Crypto::certificateSubjectValue(peer, "CN");
    } else {
      // Closing our end lets a waiting client see the failure at once.
      shutdown(pair.server, SHUT_RDWR);
    }
    // The OpenSSL error queue is per thread, so this thread clears its own before ending.
    ERR_clear_error();
  });
  if (SSL_connect(client.get()) == 1) {
    char byte = 0;
    result.clientOk = SSL_write(client.get(), "c", 1) == 1 && SSL_read(client.get(), &byte, 1) == 1 && byte == 's';
    // These are read only after a successful connect.
    result.version = SSL_version(client.get());
    result.cipher = SSL_get_cipher_name(client.get());
    result.group = SSL_get_negotiated_group(client.get());
  } else {
    // Shutting down the client end wakes a server still waiting in SSL_accept or SSL_read.
    shutdown(pair.client, SHUT_RDWR);
  }
  // Read whether or not connect succeeded, so a refused chain reports its X509 error code.
  result.clientVerifyResult = SSL_get_verify_result(client.get());
  if (X509* peer = SSL_get0_peer_certificate(client.get()))
    result.serverSubject = Crypto::certificateSubjectValue(peer, "CN");
  // Joined before returning, so result and the SSL objects are no longer in use by the server
  // thread.
  serverThread.join();
  ERR_clear_error();
  return result;
}

// Returns null and records a test failure when loading fails; a null from createSslCtx is passed
// on without a failure.
Crypto::SslCtxPtr serverContext(const std::string& certificateText, const std::string& keyText) {
  Crypto::SslCtxPtr ctx = Crypto::createSslCtx(TLS_server_method());
  std::string error;
  if (ctx && !Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), certificateText, keyText, error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return ctx;
}

// A client that trusts exactly `anchors` and verifies the server's certificate.
Crypto::SslCtxPtr clientContext(const std::vector<const TestIdentity*>& anchors) {
  // Each anchor goes into the context's store, which takes its own reference, so the certificate
  // can be freed at the end of each loop turn.
  Crypto::SslCtxPtr ctx = Crypto::createSslCtx(TLS_client_method());
  if (!ctx) return ctx;
  for (const TestIdentity* anchor : anchors) {
    Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(anchor->certificatePem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), certificate.get());
  }
  // With SSL_VERIFY_PEER and no callback, the client aborts the handshake when the server's chain
  // does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

class TlsContextTest : public TestPkiSuite {};

// Outside FIPS mode, createSslCtx must keep the minimum protocol version that a plain SSL_CTX_new
// context has, not raise it to TLS 1.3.
TEST_F(TlsContextTest, OutsideFipsContextsKeepLibraryDefaults) {
  if (Crypto::isFipsMode()) GTEST_SKIP();
  Crypto::SslCtxPtr ctx = Crypto::createSslCtx(TLS_method());
  ASSERT_TRUE(ctx);
  Crypto::SslCtxPtr plain(SSL_CTX_new(TLS_method()));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), SSL_CTX_get_min_proto_version(plain.get()));
  EXPECT_NE(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
  EXPECT_NE(Crypto::openSslVersion().find("3.5"), std::string::npos);
}

TEST_F(TlsContextTest, ChainCertificatesFollowTheLeafInTextOrder) {
  const TestPki& p = *pki_;
  Crypto::SslCtxPtr ctx = Crypto::createSslCtx(TLS_server_method());
  std::string error;
  ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(
      ctx.get(), TestPki::chainPem({&p.leaf(), &p.intermediate(), &p.root()}), "@file://" + p.leaf().keyPath, error))
      << error;
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(ctx.get(), &extra);
  ASSERT_EQ(sk_X509_num(extra), 2);
  EXPECT_EQ(Crypto::certificateSubjectValue(sk_X509_value(extra, 0), "CN"), "Test Intermediate CA");
  EXPECT_EQ(Crypto::certificateSubjectValue(sk_X509_value(extra, 1), "CN"), "Test Root CA");
  EXPECT_EQ(Crypto::certificateSubjectValue(SSL_CTX_get0_certificate(ctx.get()), "CN"), "leaf.test");
}

TEST_F(TlsContextTest, LoadingFailuresNameTheStep) {
  const TestPki& p = *pki_;
  // Each case pairs bad input with the step expected to name itself in error; a certificate and
  // key that do not belong together pass parsing and fail only at SSL_CTX_use_PrivateKey.
  const struct {
    std::string certificate, key, error;
  } cases[] = {
      {"", p.leaf().keyPem, ""},
      {"garbage", p.leaf().keyPem, "PEM_read_bio_X509() failed"},
      {p.leaf().certificatePem, "garbage", "PEM_read_bio_PrivateKey() failed"},
      {p.leaf().certificatePem, p.rogueLeaf().keyPem, "SSL_CTX_use_PrivateKey() failed"},
  };
  for (const auto& c : cases) {
    Crypto::SslCtxPtr ctx = Crypto::createSslCtx(TLS_server_method());
    // The "stale" starting text shows that error is overwritten on every failure, including the
    // empty-certificate case, where it ends up empty.
    std::string error = "stale";
    EXPECT_FALSE(Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), c.certificate, c.key, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(TlsContextTest, LoopbackHandshakeSendsTheConfiguredChain) {
  const TestPki& p = *pki_;
  // The client trusts only the anchors listed, so a leaf sent alone verifies only when the client
  // already trusts its intermediate, and an unrelated CA never links to the chain.
  const struct {
    const char* name;
    std::string certificateText;
    std::vector<const TestIdentity*> clientTrusts;
    bool expectOk;
  } cases[] = {
      {"leaf and intermediate, client trusts root",
       TestPki::chainPem({&p.leaf(), &p.intermediate()}),
       {&p.root()},
       true},
      {"leaf only, client trusts root", p.leaf().certificatePem, {&p.root()}, false},
      {"leaf only, client trusts intermediate and root", p.leaf().certificatePem, {&p.root(), &p.intermediate()}, true},
      {"leaf and intermediate, client trusts another CA",
       TestPki::chainPem({&p.leaf(), &p.intermediate()}),
       {&p.rogueCa()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto::SslCtxPtr server = serverContext(c.certificateText, p.leaf().keyPem);
    Crypto::SslCtxPtr client = clientContext(c.clientTrusts);
    ASSERT_TRUE(server && client);
    HandshakeResult result = handshake(server.get(), client.get());
    // Both sides fail together: a client that rejects the chain aborts and shuts its end, which
    // ends the server's accept.
    EXPECT_EQ(result.clientOk, c.expectOk);
    EXPECT_EQ(result.serverOk, c.expectOk);
    EXPECT_EQ(result.clientVerifyResult == X509_V_OK, c.expectOk);
    if (c.expectOk) {
      EXPECT_EQ(result.serverSubject, "leaf.test");
    }
  }
}

// The pattern a server uses to judge a client: its own collection decides, and the
// certificates the client sends only help to link its leaf to that collection.
struct ClientJudge {
  // Must hold a store before any handshake, because the callback dereferences it.
  std::optional<Crypto::VerifyStore> store;
  // Filled by isCertVerifiedByCollection with the reason a leaf was refused; cleared before each
  // case.
  std::string lastError;
};
// The slot is allocated once, on the first call; the static makes every later call return the same
// index.
int judgeIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// OpenSSL's own preverify result is ignored: certificates above the leaf pass outright, and the
// leaf's call, which comes last at depth 0, is judged against the judge's store, with the client's
// chain passed only as untrusted helpers.
int verifyClientWithCollection(int /*preverify*/, X509_STORE_CTX* context) {
  if (X509_STORE_CTX_get_error_depth(context) != 0) return 1;  // the leaf's turn decides
  // The SSL comes from the store context's ex data, and the ClientJudge from the slot this test
  // set on its SSL_CTX.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* judge = static_cast<ClientJudge*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), judgeIndex()));
  return Crypto::isCertVerifiedByCollection(X509_STORE_CTX_get_current_cert(context), nullptr, &judge->lastError,
                                            &*judge->store, X509_STORE_CTX_get0_untrusted(context))
             ? 1
             : 0;
}

// The server trusts the root alone, while the client trusts the server through that root and the
// intermediate the server sends.
TEST_F(TlsContextTest, ClientChainOnlyLinksToTheServersCollection) {
  const TestPki& p = *pki_;
  Crypto::CertificateCollection trusted;
  trusted.push_back(Crypto::loadCertificateFromPem(p.root().certificatePem));
  ClientJudge judge;
  judge.store = Crypto::buildVerifyStore(trusted, nullptr);
  ASSERT_TRUE(judge.store);

  const struct {
    const char* name;
    std::string clientCertificate;
    std::string clientKey;
    bool expectOk;
  } cases[] = {
      {"client sends leaf and intermediate", TestPki::chainPem({&p.leaf(), &p.intermediate()}), p.leaf().keyPem, true},
      {"client sends leaf and its self-made CA", TestPki::chainPem({&p.rogueLeaf(), &p.rogueCa()}),
       p.rogueLeaf().keyPem, false},
      {"client sends a self-signed certificate", p.selfSigned().certificatePem, p.selfSigned().keyPem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto::SslCtxPtr server = serverContext(TestPki::chainPem({&p.leaf(), &p.intermediate()}), p.leaf().keyPem);
    ASSERT_TRUE(server);
    // The slot points to the judge on the stack, which outlives every handshake in this loop.
    SSL_CTX_set_ex_data(server.get(), judgeIndex(), &judge);
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes a client that sends no certificate fail as well.
    SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyClientWithCollection);
    Crypto::SslCtxPtr client = clientContext({&p.root()});
    std::string error;
    // Loading the certificate into the client context means it is sent when the server asks for
    // one.
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(client.get(), c.clientCertificate, c.clientKey, error));
    judge.lastError.clear();
    HandshakeResult result = handshake(server.get(), client.get());
    // When the callback returns 0 the server's accept fails, so serverOk follows the judge's
    // verdict.
    EXPECT_EQ(result.serverOk, c.expectOk) << judge.lastError;
    if (c.expectOk) {
      EXPECT_EQ(result.clientSubject, "leaf.test");
    } else {
      EXPECT_NE(judge.lastError, "");
    }
  }
}

// fipsModulePath turns backslashes into forward slashes and appends the module file name; the
// configuration text carries the given module path and MAC as passed.
TEST(FipsSettingsTest, ModulePathAndConfigurationText) {
  EXPECT_EQ(Crypto::fipsModulePath("C:\\x\\y"), "C:/x/y/qvx-fips.so");
  EXPECT_EQ(Crypto::fipsModulePath("/opt/zt/modules"), "/opt/zt/modules/qvx-fips.so");
  EXPECT_EQ(Crypto::fipsConfigurationText("/m/qvx-fips.so", "AA:BB"),
            "openssl_conf = openssl_init\n"
            "config_diagnostics = 1\n"
            "[openssl_init]\n"
            "providers = provider_sect\n"
            "[provider_sect]\n"
            "fips = fips_sect\n"
            "[fips_sect]\n"
            "activate = 1\n"
            "conditional-errors = 1\n"
            "security-checks = 1\n"
            "module = /m/qvx-fips.so\n"
            "module-mac = AA:BB\n");
}

// FIPS mode is once per process and never undone, so each case runs in a child.
bool fipsModuleInstalled() {
  return access((std::string(ZT_OPENSSL_MODULES_DIR) + "/" + Crypto::kFipsModuleFileName).c_str(), R_OK) == 0;
}

bool fipsModeHardensEveryContext() {
  TestPki pki;  // made before FIPS mode, with the default provider
  CapturingLogger log;
  // initialize must run before initializeFips; fipsRefusedBeforeInitializeThenAllowed checks that
  // order.
  bool ok = Crypto::initialize(nullptr, nullptr);
  ok = ok && Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, nullptr, nullptr) && Crypto::isFipsMode();
  ok = ok && log.contains("loading fips module '" + Crypto::fipsModulePath(ZT_OPENSSL_MODULES_DIR) + "'");
  ok = ok && !Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, nullptr, nullptr);  // at most once
  if (!ok) return false;
  // Only FIPS algorithms are offered now.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ok = md5 == nullptr;
  EVP_MD_free(md5);
  // Drops the error that the failed MD5 fetch left on this thread's queue.
  ERR_clear_error();

  Crypto::SslCtxPtr server = serverContext(TestPki::chainPem({&pki.leaf(), &pki.intermediate()}), pki.leaf().keyPem);
  Crypto::SslCtxPtr client = clientContext({&pki.root()});
  // Contexts created after FIPS mode is on must start at TLS 1.3.
  ok = ok && server && client && SSL_CTX_get_min_proto_version(server.get()) == TLS1_3_VERSION;
  if (!ok) return false;
  HandshakeResult tls13 = handshake(server.get(), client.get());
  ok = tls13.clientOk && tls13.serverOk && tls13.version == TLS1_3_VERSION;
  // A client that stops at TLS 1.2 is refused.
  Crypto::SslCtxPtr oldClient = clientContext({&pki.root()});
  // A minimum of 0 lets this client offer any version up to TLS 1.2, none of which meets the
  // server's TLS 1.3 floor.
  SSL_CTX_set_min_proto_version(oldClient.get(), 0);
  SSL_CTX_set_max_proto_version(oldClient.get(), TLS1_2_VERSION);
  HandshakeResult tls12 = handshake(server.get(), oldClient.get());
  ok = ok && !tls12.clientOk && !tls12.serverOk;

  // Signatures still work with FIPS algorithms.
  auto identity = Crypto::loadCertificateAndKey(pki.leaf().certificatePem, pki.leaf().keyPem,
                                                Crypto::krPublicKey | Crypto::krPrivateKey, nullptr);
  ByteArray signature;
  std::string error;
  ok =
      ok && identity &&
      Crypto::signUsingCertificate("abc", 3, identity->certificate.get(), identity->privateKey.get(), signature, error);
  ok = ok && Crypto::verifySignature("abc", 3, identity->publicKey.get(), signature.data(), signature.size(), error);
  return ok;
}

bool fipsRefusedBeforeInitializeThenAllowed() {
  // Called before initialize, initializeFips must fail; after initialize, the same call must
  // succeed.
  if (Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, "", "")) return false;
  if (!Crypto::initialize(nullptr, nullptr)) return false;
  return Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, "", "") && Crypto::isFipsMode();
}

bool overlongModuleDirectoryRefused() {
  CapturingLogger log;
  Crypto::initialize(nullptr, nullptr);
  // Three hundred extra characters push the directory past the 260-character limit, and the log
  // must show that no load was attempted.
  const std::string directory = std::string(ZT_OPENSSL_MODULES_DIR) + "/" + std::string(300, 'x');
  return !Crypto::initializeFips(directory.c_str(), false, nullptr, nullptr) && !Crypto::isFipsMode() &&
         log.contains("F/Crypto: fips module directory is longer than 260 characters") &&
         !log.contains("loading fips module");
}

bool missingModuleLeavesFipsOff() {
  CapturingLogger log;
  Crypto::initialize(nullptr, nullptr);
  const bool ok = !Crypto::initializeFips("/nonexistent/zt-modules", false, nullptr, nullptr) &&
                  !Crypto::isFipsMode() && log.contains("F/Crypto: OSSL_PROVIDER_load (fips) failed");
  // On failure the captured log goes to the child's stderr, so it shows in the death-test output.
  if (!ok)
    for (const std::string& line : log.lines()) fprintf(stderr, "%s\n", line.c_str());
  return ok;
}

// A module whose bytes differ from the one the integrity value was made for.
bool tamperedModuleFailsIntegrityCheck() {
  TestPki pki;
  std::ifstream in(std::string(ZT_OPENSSL_MODULES_DIR) + "/" + Crypto::kFipsModuleFileName, std::ios::binary);
  std::string module((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file under 1024 bytes is taken as no real module, and the case fails.
  if (module.size() < 1024) return false;
  // Flipping one bit in the middle keeps the file's size but changes its bytes.
  module[module.size() / 2] ^= 0x01;
  // The altered copy is written into pki's directory, which is then passed as the modules
  // directory.
  pki.writeFile(Crypto::kFipsModuleFileName, module);
  CapturingLogger log;
  Crypto::initialize(nullptr, nullptr);
  return !Crypto::initializeFips(pki.directory().c_str(), false, nullptr, nullptr) && !Crypto::isFipsMode() &&
         log.contains("F/Crypto: ");
}

bool fipsModeUsesConfiguredCurvesAndSuites() {
  TestPki pki;
  Crypto::initialize(nullptr, nullptr);
  // Exactly one curve and one suite are configured, so the handshake must negotiate those two.
  if (!Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, "secp384r1", "TLS_AES_256_GCM_SHA384")) return false;
  Crypto::SslCtxPtr server = serverContext(pki.leaf().certificatePem, pki.leaf().keyPem);
  // The client also trusts the intermediate because this server sends its leaf alone.
  Crypto::SslCtxPtr client = clientContext({&pki.root(), &pki.intermediate()});
  if (!server || !client) return false;
  HandshakeResult result = handshake(server.get(), client.get());
  bool ok = result.clientOk && result.cipher == "TLS_AES_256_GCM_SHA384" && result.group == NID_secp384r1;
  // A client that offers only another suite finds nothing in common.
  Crypto::SslCtxPtr other = clientContext({&pki.root(), &pki.intermediate()});
  SSL_CTX_set_ciphersuites(other.get(), "TLS_AES_128_GCM_SHA256");
  // This client offers only TLS_AES_128_GCM_SHA256, which the server does not allow, so the
  // handshake must fail.
  ok = ok && !handshake(server.get(), other.get()).clientOk;
  return ok;
}

bool fipsContextWithUnknownCurveIsRefused() {
  CapturingLogger log;
  Crypto::initialize(nullptr, nullptr);
  if (!Crypto::initializeFips(ZT_OPENSSL_MODULES_DIR, false, "no-such-curve", nullptr)) return false;
  // initializeFips accepts the unknown curve; the refusal appears only when a context is created,
  // both through createSslCtx and through QuicZt::createServerCtx.
  return !Crypto::createSslCtx(TLS_method()) && log.contains("E/Crypto: SSL_CTX_set1_curves_list failed") &&
         !QuicZt::createServerCtx() && log.contains("E/QuicZt: createSslCtx(OSSL_QUIC_server_method) failed");
}

class FipsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe death-test style re-runs the test binary for each child, so every case starts
    // with FIPS mode off.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every case is skipped when the module file is not readable.
    if (!fipsModuleInstalled()) GTEST_SKIP() << "FIPS module not installed in " << ZT_OPENSSL_MODULES_DIR;
  }
};

TEST_F(FipsModeTest, FipsModeHardensEveryContext) {
  // _exit ends the child without running destructors or atexit handlers, so only the exit code
  // carries the result.
  EXPECT_EXIT(_exit(fipsModeHardensEveryContext() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, RefusedBeforeInitializeThenAllowedOnce) {
  EXPECT_EXIT(_exit(fipsRefusedBeforeInitializeThenAllowed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, OverlongModuleDirectoryIsRefusedNotTruncated) {
  EXPECT_EXIT(_exit(overlongModuleDirectoryRefused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, MissingModuleLeavesFipsOff) {
  EXPECT_EXIT(_exit(missingModuleLeavesFipsOff() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, ConfiguredCurvesAndSuitesAreTheOnlyOnesOffered) {
  EXPECT_EXIT(_exit(fipsModeUsesConfiguredCurvesAndSuites() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, UnknownCurveRefusesContexts) {
  EXPECT_EXIT(_exit(fipsContextWithUnknownCurveIsRefused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, TamperedModuleFailsIntegrityCheck) {
  EXPECT_EXIT(_exit(tamperedModuleFailsIntegrityCheck() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
