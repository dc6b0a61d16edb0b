#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/Signatures.h"
#include "support/TestPki.h"
#include "support/TestPkiSuite.h"

namespace {

// Returns the whole file from the test data directory. Binary mode keeps every byte, so golden
// text compares exactly. A file that cannot be opened yields an empty string, so the later
// comparison fails instead of crashing.
std::string readDataFile(const std::string& name) {
  std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n". Existing CRs are kept, so running it
// twice adds a second CR before each LF.
std::string withCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The subject CN is the value every loading check compares against, for example "leaf.test".
std::string subjectOf(X509* certificate) { return Crypto::certificateSubjectValue(certificate, "CN"); }

class CertificateLoadingTest : public TestPkiSuite {};

// Every accepted form of the same leaf must load to a certificate whose CN is "leaf.test". Every
// rejected form must give null.
TEST_F(CertificateLoadingTest, ReferenceFormsReadTheSameCertificate) {
  const TestIdentity& leaf = pki_->leaf();
  // The CRLF copy on disk makes the file reference path normalise line endings, not just the
  // inline path.
  const std::string crlfPath = pki_->writeFile("leaf-crlf.pem", withCrLf(leaf.certificatePem));
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {leaf.certificatePem, true},
      {withCrLf(leaf.certificatePem), true},
      {"@" + leaf.certificatePath, true},
      {"@file://" + leaf.certificatePath, true},
      {"@" + crlfPath, true},
      {"@" + pki_->directory() + "/missing.pem", false},
      {"@store://" + leaf.certificatePath, false},  // another scheme stays as text
      {"not a certificate", false},
      {"", false},
  };
  // The input text is streamed as the failure message, so a wrong row names itself.
  for (const auto& c : cases) {
    Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(c.text);
    EXPECT_EQ(certificate != nullptr, c.loads) << c.text;
    if (certificate) {
      EXPECT_EQ(subjectOf(certificate.get()), "leaf.test");
    }
  }
  // resolveCertificateReference rewrites the string in place. After the call it holds the file
  // contents with CR LF reduced to LF.
  std::string resolved = "@file://" + crlfPath;
  Crypto::resolveCertificateReference(resolved);
  EXPECT_EQ(resolved, leaf.certificatePem);  // CR LF became LF
  std::string other = "@store://x";
  Crypto::resolveCertificateReference(other);
  EXPECT_EQ(other, "@store://x");
}

TEST_F(CertificateLoadingTest, BundleSkipsDamagedBlockAndKeepsOrder) {
  std::string damaged = pki_->intermediate().certificatePem;
  // Flips the middle character to a different letter. The ternary makes sure it really changes,
  // even when it was already 'A'.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // Inserts "!!!!" just after the BEGIN line, so this block cannot decode at all.
  damaged.insert(damaged.find('\n') + 1, "!!!!");
  // The order is leaf, damaged intermediate, root. The expected collection keeps leaf then root,
  // so the damaged block is skipped without reordering.
  const std::string bundle = pki_->leaf().certificatePem + damaged + pki_->root().certificatePem;
  const std::string path = pki_->writeFile("bundle.pem", withCrLf(bundle));
  // Both the inline text and a CRLF file reference must give the same two certificates.
  for (const std::string& text : {bundle, "@" + path}) {
    Crypto::CertificateCollection collection = Crypto::loadCertificatesFromPemBundle(text);
    ASSERT_EQ(collection.size(), 2u);
    EXPECT_EQ(subjectOf(collection[0].get()), "leaf.test");
    EXPECT_EQ(subjectOf(collection[1].get()), "Test Root CA");
    // freeCertificates releases the certificates and leaves the collection empty.
    Crypto::freeCertificates(collection);
    EXPECT_TRUE(collection.empty());
  }
  EXPECT_TRUE(Crypto::loadCertificatesFromPemBundle("").empty());
  // A BEGIN line with no END yields nothing rather than a partial certificate.
  EXPECT_TRUE(Crypto::loadCertificatesFromPemBundle("-----BEGIN CERTIFICATE-----\nAAAA\n").empty());
}

TEST_F(CertificateLoadingTest, LoadCertificateAndKeyReportsTheFailingStep) {
  const TestIdentity& leaf = pki_->leaf();
  std::string error;
  // The request flags are ORed together, and the key is passed as a file reference.
  auto both = Crypto::loadCertificateAndKey(leaf.certificatePem, "@" + leaf.keyPath,
                                            Crypto::krPublicKey | Crypto::krPrivateKey, &error);
  ASSERT_TRUE(both.has_value()) << error;
  EXPECT_TRUE(both->certificate && both->publicKey && both->privateKey);
  // EVP_PKEY_eq returns 1 only when the two keys match, so the certificate's public key pairs with
  // the loaded private key.
  EXPECT_EQ(EVP_PKEY_eq(both->publicKey.get(), both->privateKey.get()), 1);

  // An empty key text with krPrivateKey still succeeds and leaves privateKey null, so an absent
  // key is not a failure.
  auto noKey = Crypto::loadCertificateAndKey(leaf.certificatePem, "", Crypto::krPrivateKey, &error);
  ASSERT_TRUE(noKey.has_value());
  EXPECT_FALSE(noKey->privateKey);

  // Each row gives inputs and the exact error text. An empty certificate fails without any
  // message. A missing key file reports the same error as garbage key text.
  const struct {
    std::string certificate, key, error;
  } failures[] = {
      {"", leaf.keyPem, ""},
      {"garbage", leaf.keyPem, "PEM_read_bio_X509() failed"},
      {leaf.certificatePem, "garbage", "PEM_read_bio_PrivateKey() failed"},
      {leaf.certificatePem, "@" + pki_->directory() + "/nope.key", "PEM_read_bio_PrivateKey() failed"},
  };
  for (const auto& f : failures) {
    // Presetting "stale" shows the function overwrites error on failure. Rows that expect no text
    // start cleared, so they only check that nothing is written.
    error = "stale";
    if (f.error.empty()) error.clear();
    EXPECT_FALSE(Crypto::loadCertificateAndKey(f.certificate, f.key, Crypto::krPrivateKey, &error).has_value());
    EXPECT_EQ(error, f.error);
  }
}

// The description of a fixed certificate must match the stored golden text byte for byte. A null
// certificate gives a fixed phrase.
TEST_F(CertificateLoadingTest, DescribeCertificateMatchesGoldenText) {
  Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(readDataFile("certificate-router1.pem"));
  ASSERT_TRUE(certificate);
  EXPECT_EQ(Crypto::describeCertificate(certificate.get()), readDataFile("certificate-router1.describe.txt"));
  EXPECT_EQ(Crypto::describeCertificate(nullptr), "null certificate");
}

TEST_F(CertificateLoadingTest, DescriptorHoldsElementsKeysAndPem) {
  Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(readDataFile("certificate-router1.pem"));
  ASSERT_TRUE(certificate);
  ConfigurationObjects::CertificateDescriptor d;
  ASSERT_TRUE(Crypto::fillCertificateDescriptor(certificate.get(), d));
  // The subject has four elements in certificate order, and index 1 is the O element.
  ASSERT_EQ(d.subjectElements.size(), 4u);
  EXPECT_EQ(d.subjectElements[1].key, "O");
  EXPECT_EQ(d.subjectElements[1].value, "Example Corp");
  EXPECT_EQ(Crypto::subjectElementValue(d.subjectElements, "CN"), "router1.example");
  EXPECT_EQ(Crypto::subjectElementValue(d.issuerElements, "OU"), "Routing");
  // The key lookup is case sensitive: "cn" finds nothing and returns an empty string, as an absent
  // key like "L" does.
  EXPECT_EQ(Crypto::subjectElementValue(d.subjectElements, "cn"), "");
  EXPECT_EQ(Crypto::certificateSubjectValue(certificate.get(), "OU"), "Routing");
  EXPECT_EQ(Crypto::certificateSubjectValue(certificate.get(), "L"), "");
  EXPECT_EQ(d.certificatePem, readDataFile("certificate-router1.pem"));
  // rfind(prefix, 0) == 0 is a prefix test: the public key is exported as PEM.
  EXPECT_EQ(d.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // A null certificate returns false.
  EXPECT_FALSE(Crypto::fillCertificateDescriptor(nullptr, d));

  ConfigurationObjects::CertificateDescriptor issued;
  Crypto::X509Ptr leaf = Crypto::loadCertificateFromPem(pki_->leaf().certificatePem);
  ASSERT_TRUE(Crypto::fillCertificateDescriptor(leaf.get(), issued));
  EXPECT_FALSE(issued.selfSigned);
  // The issuer of a leaf is written as slash-separated key=value pairs, and selfSigned is false.
  EXPECT_EQ(issued.issuer, "/O=Zentrail Test/CN=Test Intermediate CA");
}

TEST_F(CertificateLoadingTest, SerialHexWithAndWithoutSeparator) {
  TestCertificateOptions options;
  options.commonName = "serial.test";
  // The serial bytes 0x01 0xAB give "01:AB" with a ":" separator, and "01AB" with a null or empty
  // separator.
  options.serial = {0x01, 0xAB};
  TestIdentity identity = pki_->makeSelfSigned("serial", options);
  Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(identity.certificatePem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(Crypto::certificateSerialHex(certificate.get(), ":"), "01:AB");
  EXPECT_EQ(Crypto::certificateSerialHex(certificate.get(), nullptr), "01AB");
  EXPECT_EQ(Crypto::certificateSerialHex(certificate.get(), ""), "01AB");
  EXPECT_EQ(Crypto::certificateSerialHex(nullptr, ":"), "");
  // A zero serial produces an empty string, the same as a null certificate.
  options.serial = {0x00};
  identity = pki_->makeSelfSigned("serial-zero", options);
  certificate = Crypto::loadCertificateFromPem(identity.certificatePem);
  EXPECT_EQ(Crypto::certificateSerialHex(certificate.get(), ":"), "");
}

TEST_F(CertificateLoadingTest, CertificateDatesTable) {
  const struct {
    const TestIdentity* identity;
    Crypto::CertificateDates expected;
  } cases[] = {
      {&pki_->leaf(), Crypto::cdValid},
      {&pki_->expiredLeaf(), Crypto::cdExpired},
      {&pki_->notYetValidLeaf(), Crypto::cdNotYetValid},
  };
  for (const auto& c : cases) {
    Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(c.identity->certificatePem);
    // The identity name is streamed so a failing row is identifiable.
    EXPECT_EQ(Crypto::checkCertificateDates(certificate.get()), c.expected) << c.identity->name;
  }
}

TEST_F(CertificateLoadingTest, SignThenVerifyAndRefuseAFlippedByte) {
  const TestIdentity& leaf = pki_->leaf();
  // The key is given inline here, and the error pointer may be null.
  auto identity = Crypto::loadCertificateAndKey(leaf.certificatePem, leaf.keyPem,
                                                Crypto::krPublicKey | Crypto::krPrivateKey, nullptr);
  ASSERT_TRUE(identity.has_value());
  const std::string data = "client token 7, server token 9, keying material";
  ByteArray signature;
  std::string error;
  ASSERT_TRUE(Crypto::signUsingCertificate(data.data(), data.size(), identity->certificate.get(),
                                           identity->privateKey.get(), signature, error))
      << error;
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(Crypto::verifySignature(data.data(), data.size(), identity->publicKey.get(), signature.data(),
                                      signature.size(), error));
  // Success leaves the error text empty.
  EXPECT_EQ(error, "");

  std::string changed = data;
  // Flipping one bit of the data makes verification return false without setting error, which
  // separates a mismatch from a failure.
  changed[3] ^= 0x01;
  EXPECT_FALSE(Crypto::verifySignature(changed.data(), changed.size(), identity->publicKey.get(), signature.data(),
                                       signature.size(), error));
  EXPECT_EQ(error, "");  // a mismatch is not an error
  std::vector<uint8_t> flipped(signature.data(), signature.data() + signature.size());
  // Flips the top bit of a middle signature byte, so the signature itself is damaged.
  flipped[flipped.size() / 2] ^= 0x80;
  EXPECT_FALSE(Crypto::verifySignature(data.data(), data.size(), identity->publicKey.get(), flipped.data(),
                                       flipped.size(), error));

  // Another key does not verify it either.
  Crypto::X509Ptr other = Crypto::loadCertificateFromPem(pki_->rogueLeaf().certificatePem);
  // X509_get0_pubkey borrows the rogue leaf's key without taking ownership.
  EXPECT_FALSE(Crypto::verifySignature(data.data(), data.size(), X509_get0_pubkey(other.get()), signature.data(),
                                       signature.size(), error));
}

TEST_F(CertificateLoadingTest, SignWithoutKeyFailsWithNullSignature) {
  Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(pki_->leaf().certificatePem);
  // The signature is prefilled with "abc" to show that a failed sign empties it.
  ByteArray signature("abc", 3);
  std::string error;
  EXPECT_FALSE(Crypto::signUsingCertificate("x", 1, certificate.get(), nullptr, signature, error));
  EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
  EXPECT_TRUE(signature.empty());
  // A null public key fails at the digest-verify setup, and the error names that call.
  EXPECT_FALSE(Crypto::verifySignature("x", 1, nullptr, nullptr, 0, error));
  EXPECT_EQ(error, "EVP_DigestVerifyInit() failed");
}

// The lookup callbacks are fixed by the first initialize() of a process, so these run
// in a fresh process of their own.
// Runs in a child process: the callbacks of the first initialize() are the ones kept.
bool certStoreReferencesResolveThroughCallbacks() {
  // A local TestPki is used because this function runs outside any fixture.
  TestPki pki;
  // Points both variables at missing places. The loop below then expects initialize() to have set
  // each listed variable to an empty string.
  setenv("OPENSSL_CONF", "/nonexistent/openssl.cnf", 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  const std::map<std::string, std::string> certificates = {{"leaf-id", pki.leaf().certificatePem}};
  const std::map<std::string, std::string> keys = {{"leaf-id", pki.leaf().keyPem}};
  // Each callback captures its map by reference. The maps live until this function returns, and
  // the child exits right after.
  auto lookupIn = [](const std::map<std::string, std::string>& table) {
    return [&table](const std::string& id, std::string& pem) {
      auto found = table.find(id);
      if (found == table.end()) return false;
      pem = found->second;
      return true;
    };
  };
  bool ok = Crypto::initialize(lookupIn(certificates), lookupIn(keys));
  ok = ok && Crypto::initialize(nullptr, nullptr);  // keeps the first callbacks
  // Outside settings no longer reach the library.
  for (const char* name : {"OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                           "SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_ia32cap", "RANDFILE", "QLOGDIR", "OSSL_QFILTER"}) {
    const char* value = getenv(name);
    // Each variable must exist and be empty, not merely unset.
    ok = ok && value != nullptr && *value == '\0';
  }
  std::string text = "@certstore://leaf-id";
  Crypto::resolveCertificateReference(text);
  ok = ok && text == pki.leaf().certificatePem;
  std::string unknown = "@certstore://abc";
  // An unknown id makes the callback return false, which leaves the string empty and makes loading
  // fail.
  Crypto::resolveCertificateReference(unknown);
  ok = ok && unknown.empty() && !Crypto::loadCertificateFromPem("@certstore://abc");
  std::string key = "@certstore://leaf-id";
  // Key references go through the key callback, not the certificate one.
  Crypto::resolvePrivateKeyReference(key);
  ok = ok && key == pki.leaf().keyPem;
  auto loaded =
      Crypto::loadCertificateAndKey("@certstore://leaf-id", "@certstore://leaf-id", Crypto::krPrivateKey, nullptr);
  ok = ok && loaded.has_value() && loaded->privateKey;
  return ok;
}

TEST(CertificateStoreReferenceTest, CertStoreReferencesUseTheFirstInstalledCallbacks) {
  // The threadsafe death-test style re-runs the test binary for this statement, so no earlier
  // initialize() ran in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit skips destructors and exit handlers, and exit code 0 means every check in the child
  // held.
  EXPECT_EXIT(_exit(certStoreReferencesResolveThroughCallbacks() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
