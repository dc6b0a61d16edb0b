/*
 * Checks chain verification through isCertVerifiedByCollection and buildVerifyStore against the
 * suite PKI plus three identities made once per suite: a leaf issued by the leaf, a self-signed CA
 * copying the root's name, and a leaf issued by that CA. A table of trusted anchors, far-end
 * chains and expected verify error codes runs twice, once with a store built per call and once
 * with a prepared store. Both runs must give the same verdict and error text. Other tests cover
 * far-end certificates never acting as anchors, concurrent use of one prepared store, the
 * tolerated error set, null arguments and the cached system roots.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/Platform.h"
#include "support/CapturingLogger.h"
#include "support/TestPki.h"
#include "support/TestPkiSuite.h"

namespace {

class CertificateVerificationTest : public TestPkiSuite {
 protected:
  // Runs after the base setup because issuing needs pki_.
  static void SetUpTestSuite() {
    TestPkiSuite::SetUpTestSuite();
    TestCertificateOptions options;
    options.commonName = "leaf-of-leaf.test";
    // Heap allocation keeps the identities alive across the whole suite. TearDownTestSuite deletes
    // them in reverse order before the base teardown.
    leafOfLeaf_ = new TestIdentity(pki_->issue("leaf-of-leaf", options, pki_->leaf()));
    // A self-made CA that copies the name of the trusted root.
    options.commonName = "Test Root CA";
    options.isCa = true;
    impostorRoot_ = new TestIdentity(pki_->makeSelfSigned("impostor-root", options));
    options.commonName = "leaf.test";
    // The options are reused, so isCa is reset before the impostor leaf is issued.
    options.isCa = false;
    impostorLeaf_ = new TestIdentity(pki_->issue("impostor-leaf", options, *impostorRoot_));
  }
  static void TearDownTestSuite() {
    delete impostorLeaf_;
    delete impostorRoot_;
    delete leafOfLeaf_;
    TestPkiSuite::TearDownTestSuite();
  }

  // Loads each identity's PEM into an owned certificate, keeping the input order.
  static Crypto::CertificateCollection load(const std::vector<const TestIdentity*>& identities) {
    Crypto::CertificateCollection collection;
    for (const TestIdentity* identity : identities)
      collection.push_back(Crypto::loadCertificateFromPem(identity->certificatePem));
    return collection;
  }

  static TestIdentity* leafOfLeaf_;
  static TestIdentity* impostorRoot_;
  static TestIdentity* impostorLeaf_;
};
TestIdentity* CertificateVerificationTest::leafOfLeaf_ = nullptr;
TestIdentity* CertificateVerificationTest::impostorRoot_ = nullptr;
TestIdentity* CertificateVerificationTest::impostorLeaf_ = nullptr;

// One row: what the caller trusts, what the far end sent along, and the verdict.
struct VerifyCase {
  const char* name;
  std::vector<const TestIdentity*> trusted;
  const TestIdentity* certificate;
  std::vector<const TestIdentity*> farEndChain;
  int expectedError;  // X509_V_OK when accepted
};

TEST_F(CertificateVerificationTest, VerificationTable) {
  const TestPki& p = *pki_;
  // Some rows need care. An expired leaf is accepted. A far end that sends the root while nothing
  // is trusted still fails, because far-end certificates are never anchors.
  const std::vector<VerifyCase> cases = {
      {"leaf under root and intermediate", {&p.root(), &p.intermediate()}, &p.leaf(), {}, X509_V_OK},
      {"intermediate alone is an anchor", {&p.intermediate()}, &p.leaf(), {}, X509_V_OK},
      {"far end supplies the intermediate", {&p.root()}, &p.leaf(), {&p.intermediate()}, X509_V_OK},
      {"far end sends leaf and intermediate", {&p.root()}, &p.leaf(), {&p.leaf(), &p.intermediate()}, X509_V_OK},
      {"missing intermediate", {&p.root()}, &p.leaf(), {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired leaf is tolerated", {&p.root(), &p.intermediate()}, &p.expiredLeaf(), {}, X509_V_OK},
      {"not yet valid leaf", {&p.root(), &p.intermediate()}, &p.notYetValidLeaf(), {}, X509_V_ERR_CERT_NOT_YET_VALID},
      {"leaf plus a self-made CA",
       {&p.root(), &p.intermediate()},
       &p.rogueLeaf(),
       {&p.rogueCa()},
       X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
      {"leaf of an unknown CA",
       {&p.root(), &p.intermediate()},
       &p.rogueLeaf(),
       {},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"self-made CA named like the root",
       {&p.root(), &p.intermediate()},
       impostorLeaf_,
       {impostorRoot_},
       X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
      {"self-signed far end",
       {&p.root(), &p.intermediate()},
       &p.selfSigned(),
       {},
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"end entity acting as issuer", {&p.root(), &p.intermediate()}, leafOfLeaf_, {&p.leaf()}, X509_V_ERR_INVALID_CA},
      {"configured self-made CA is trusted", {&p.rogueCa()}, &p.rogueLeaf(), {}, X509_V_OK},
      {"configured self-signed certificate is trusted", {&p.selfSigned()}, &p.selfSigned(), {}, X509_V_OK},
      {"nothing trusted", {}, &p.leaf(), {&p.intermediate(), &p.root()}, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto::CertificateCollection trusted = load(c.trusted);
    Crypto::CertificateCollection chain = load(c.farEndChain);
    // release() passes the shared handle's reference into the stack, while chain keeps its own.
    Crypto::X509StackPtr farEnd(sk_X509_new_null());
    for (const Crypto::X509Ptr& certificate : chain)
      sk_X509_push(farEnd.get(), Crypto::shareCertificate(certificate.get()).release());
    Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(c.certificate->certificatePem);
    ASSERT_TRUE(certificate);

    // Once with a store built for the call, once with a prepared store.
    std::string error;
    // The first run passes the collection and no prepared store, so a store is built for this
    // call.
    const bool accepted =
        Crypto::isCertVerifiedByCollection(certificate.get(), &trusted, &error, nullptr, farEnd.get());
    std::optional<Crypto::VerifyStore> prepared = Crypto::buildVerifyStore(trusted, nullptr);
    ASSERT_TRUE(prepared.has_value());
    std::string preparedError;
    // The second run passes no collection, so its verdict rests on the prepared store alone.
    const bool preparedAccepted =
        Crypto::isCertVerifiedByCollection(certificate.get(), nullptr, &preparedError, &*prepared, farEnd.get());
    EXPECT_EQ(preparedAccepted, accepted);
    EXPECT_EQ(preparedError, error);

    if (c.expectedError == X509_V_OK) {
      EXPECT_TRUE(accepted) << error;
      EXPECT_EQ(error, "");
    } else {
      EXPECT_FALSE(accepted);
      // A rejection must produce exactly "X509_verify_cert returned 0, errorCode=<code>,
      // msg=<library text for that code>".
      const std::string expected = "X509_verify_cert returned 0, errorCode=" + std::to_string(c.expectedError) +
                                   ", msg=" + X509_verify_cert_error_string(c.expectedError);
      EXPECT_EQ(error, expected);
    }
  }
}

TEST_F(CertificateVerificationTest, FarEndChainNeverBecomesAnAnchor) {
  // The far end's own CA, sent along, must not make its leaf acceptable: only what the
  // caller trusts ends a chain.
  Crypto::CertificateCollection trusted = load({&pki_->root()});
  Crypto::X509StackPtr farEnd(sk_X509_new_null());
  Crypto::X509Ptr rogueCa = Crypto::loadCertificateFromPem(pki_->rogueCa().certificatePem);
  sk_X509_push(farEnd.get(), Crypto::shareCertificate(rogueCa.get()).release());
  Crypto::X509Ptr rogueLeaf = Crypto::loadCertificateFromPem(pki_->rogueLeaf().certificatePem);
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(rogueLeaf.get(), &trusted, nullptr, nullptr, farEnd.get()));
  // Nor does a later verification with the same prepared store remember it.
  std::optional<Crypto::VerifyStore> prepared = Crypto::buildVerifyStore(trusted, nullptr);
  ASSERT_TRUE(prepared);
  // Reusing the prepared store with the same far-end chain still rejects the rogue leaf.
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(rogueLeaf.get(), nullptr, nullptr, &*prepared, farEnd.get()));
  // The rogue CA alone, with no chain, is also rejected, so the earlier call left nothing behind
  // in the store.
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(rogueCa.get(), nullptr, nullptr, &*prepared, nullptr));
}

TEST_F(CertificateVerificationTest, ConcurrentVerificationsShareOneStoreAndTheRootCache) {
  // Handshakes on several i/o threads verify at once against one kept store, while
  // others build their own stores from the shared root cache.
  Crypto::setSystemCertificateStores(nullptr);
  Crypto::CertificateCollection trusted = load({&pki_->root()});
  std::optional<Crypto::VerifyStore> shared = Crypto::buildVerifyStore(trusted, nullptr);
  ASSERT_TRUE(shared);
  // The far-end chain mixes the real intermediate and the rogue CA, so from the same chain the
  // leaf must pass and the rogue leaf must fail.
  Crypto::CertificateCollection chain = load({&pki_->intermediate(), &pki_->rogueCa()});
  Crypto::X509StackPtr farEnd(sk_X509_new_null());
  for (const Crypto::X509Ptr& certificate : chain)
    sk_X509_push(farEnd.get(), Crypto::shareCertificate(certificate.get()).release());
  Crypto::X509Ptr leaf = Crypto::loadCertificateFromPem(pki_->leaf().certificatePem);
  Crypto::X509Ptr rogueLeaf = Crypto::loadCertificateFromPem(pki_->rogueLeaf().certificatePem);

  std::atomic<int> wrongVerdicts{0};
  std::vector<std::thread> threads;
  // 8 threads times 40 rounds times 2 checks gives 640 verifications. Even threads share the
  // prepared store and odd threads build a store per call.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Crypto::VerifyStore* prepared = (t % 2 == 0) ? &*shared : nullptr;
        // Each wrong verdict bumps an atomic counter, which must stay 0 after all threads join.
        if (!Crypto::isCertVerifiedByCollection(leaf.get(), &trusted, nullptr, prepared, farEnd.get())) ++wrongVerdicts;
        if (Crypto::isCertVerifiedByCollection(rogueLeaf.get(), &trusted, nullptr, prepared, farEnd.get()))
          ++wrongVerdicts;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongVerdicts.load(), 0);
}

TEST_F(CertificateVerificationTest, ToleratedErrorsExcludeInvalidCaAndSelfSigned) {
  for (int code :
       {X509_V_ERR_INVALID_CA, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
        X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_SIGNATURE_FAILURE, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
        X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_REVOKED}) {
    EXPECT_FALSE(Crypto::isToleratedVerifyError(code)) << code;
  }
  // These raw codes must all be tolerated.
  for (int code : {10, 11, 12, 25, 26, 34, 37, 43, 78, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93}) {
    EXPECT_TRUE(Crypto::isToleratedVerifyError(code)) << code;
  }
}

TEST_F(CertificateVerificationTest, NullArgumentsFail) {
  std::string error = "stale";
  Crypto::X509Ptr leaf = Crypto::loadCertificateFromPem(pki_->leaf().certificatePem);
  // A null collection with no prepared store fails and overwrites "stale" with an empty error.
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(leaf.get(), nullptr, &error));
  EXPECT_EQ(error, "");
  Crypto::CertificateCollection trusted = load({&pki_->root()});
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(nullptr, &trusted, &error));
}

TEST_F(CertificateVerificationTest, SystemRootsAreCachedAndCopied) {
  Crypto::setSystemCertificateStores(nullptr);
  CapturingLogger log;
  Crypto::CertificateCollection roots;
  Crypto::copyCachedCaCertificates(roots);
  Crypto::CertificateCollection again;
  Crypto::copyCachedCaCertificates(again);
  if (roots.empty()) GTEST_SKIP() << "no system CA bundle on this machine";
  EXPECT_EQ(again.size(), roots.size());
  // Different pointers show that each call hands out its own copies.
  EXPECT_NE(roots[0].get(), again[0].get());  // independent copies
  EXPECT_GE(log.count("appendCachedCaCertificates using cached store"), 1u);
  // A store built for a collection also holds the system roots as anchors.
  std::optional<Crypto::VerifyStore> store = Crypto::buildVerifyStore(Crypto::CertificateCollection(), nullptr);
  ASSERT_TRUE(store);
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(store->store.get());
  EXPECT_EQ(static_cast<size_t>(sk_X509_num(all)), roots.size());
  // get1 returns a stack holding its own references, which are freed along with it.
  OSSL_STACK_OF_X509_free(all);
}

// Runs in a child process, so the cache starts empty.
bool failedRootImportIsRetriedOnNextUse() {
  CapturingLogger log;
  // Starts with no lookup callbacks.
  Crypto::initialize(nullptr, nullptr);
  Crypto::CertificateCollection roots;
  Crypto::copyCachedCaCertificates(roots);  // no store names yet: nothing to read
  bool ok = roots.empty() && log.count("appendCachedCaCertificates failed to cache any root CA certificates") == 1;
  const std::vector<std::string> names = {"/nonexistent/zt-ca-bundle.pem"};
  // A missing bundle also caches nothing. The failure is logged a second time, so a failed import
  // is retried and not remembered.
  Crypto::setSystemCertificateStores(&names);
  Crypto::copyCachedCaCertificates(roots);
  ok = ok && roots.empty() && log.count("appendCachedCaCertificates failed to cache any root CA certificates") == 2;
  Crypto::setSystemCertificateStores(nullptr);  // "ROOT"
  Crypto::copyCachedCaCertificates(roots);
  // Without a readable system bundle no roots can be expected, so the result so far is returned.
  if (access(Platform::kSystemCaBundlePath, R_OK) != 0) return ok;
  return ok && !roots.empty() && log.contains("root CA certificates/bundles");
}

TEST(RootCertificateCacheTest, FailedImportIsRetriedOnNextUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process starts with an empty root cache, and exit code 0 means every check held.
  EXPECT_EXIT(_exit(failedRootImportIsRetriedOnNextUse() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
