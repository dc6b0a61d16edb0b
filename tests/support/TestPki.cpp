/*
 * Builds a small PKI in memory with OpenSSL and writes each piece into a private temporary
 * directory. Every certificate comes from make: a fresh P-256 key, the requested validity and
 * subject, extensions chosen by CA or end-entity role, and a signature made with the issuer's key
 * or its own. An issuer is passed as PEM text and parsed again for each signing. The constructor
 * builds a root, an intermediate, a separate rogue root, and leaves that are good, rogue-issued,
 * expired, not yet valid and self-signed. The destructor removes the directory and everything
 * written to it.
 */
#include "support/TestPki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// These deleters free each OpenSSL object on every path, including when fail throws an exception.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Puts the earliest queued OpenSSL error into the message. Every failure in this file ends in an
// exception, never in a partial result.
[[noreturn]] void fail(const std::string& what) {
  char buffer[256] = {0};
  ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
  throw std::runtime_error("TestPki: " + what + ": " + buffer);
}

template <typename T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}

// For OpenSSL calls whose success is exactly 1; 0 or a negative value both fail.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's buffer has no terminating zero, so the returned length bounds the copy.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

CertPtr parseCertificate(const std::string& pem) {
  // A read-only BIO over the PEM text; it is freed after parsing, and the parsed certificate or
  // key stands on its own.
  BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
  return CertPtr(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_X509"));
}

KeyPtr parseKey(const std::string& pem) {
  BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
  return KeyPtr(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_PrivateKey"));
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> extension(
      check(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()), "X509V3_EXT_conf_nid"));
  check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext");
}

void setSerial(X509* certificate, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> serial = bytes;
  // An empty serial means random: 12 bytes. Clearing the top bit keeps the DER integer positive,
  // and setting 0x10 keeps the first byte nonzero, so the length stays 12. For example, 0xFF
  // becomes 0x7F, and 0x00 becomes 0x10.
  if (serial.empty()) {
    serial.resize(12);
    check(RAND_bytes(serial.data(), static_cast<int>(serial.size())), "RAND_bytes");
    serial[0] &= 0x7F;
    serial[0] |= 0x10;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      check(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr), "BN_bin2bn"), BN_free);
  check(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)), "BN_to_ASN1_INTEGER");
}

}  // namespace

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zt-pki-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is passed.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("TestPki: mkdtemp failed");
  directory_ = pattern;

  TestCertificateOptions ca;
  ca.isCa = true;
  // ca is reused for all three CA certificates and only commonName changes, so they share the same
  // one-year notAfter.
  ca.notAfterOffsetSeconds = 365 * 86400;
  ca.commonName = "Test Root CA";
  root_ = makeSelfSigned("root", ca);
  ca.commonName = "Test Intermediate CA";
  intermediate_ = issue("intermediate", ca, root_);
  ca.commonName = "Rogue CA";
  // Self-signed and unrelated to root, so nothing it signs chains to the trusted root.
  rogueCa_ = makeSelfSigned("rogue-ca", ca);

  TestCertificateOptions leaf;
  leaf.commonName = "leaf.test";
  leaf_ = issue("leaf", leaf, intermediate_);
  // Has the same options as leaf_, and so the same name "leaf.test", but a foreign issuer: a
  // matching name alone must not pass verification.
  rogueLeaf_ = issue("rogue-leaf", leaf, rogueCa_);
  leaf.commonName = "expired.test";
  leaf.notBeforeOffsetSeconds = -10 * 86400;
  // Valid from ten days ago until one day ago; the next leaf is valid from one day ahead until ten
  // days ahead.
  leaf.notAfterOffsetSeconds = -86400;
  expiredLeaf_ = issue("expired-leaf", leaf, intermediate_);
  leaf.commonName = "notyet.test";
  leaf.notBeforeOffsetSeconds = 86400;
  leaf.notAfterOffsetSeconds = 10 * 86400;
  notYetValidLeaf_ = issue("notyet-leaf", leaf, intermediate_);
  TestCertificateOptions self;
  self.commonName = "selfsigned.test";
  selfSigned_ = makeSelfSigned("self-signed", self);
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(directory_, ignored);
}

TestIdentity TestPki::issue(const std::string& name, const TestCertificateOptions& options,
                            const TestIdentity& issuer) {
  return make(name, options, &issuer);
}

TestIdentity TestPki::makeSelfSigned(const std::string& name, const TestCertificateOptions& options) {
  return make(name, options, nullptr);
}

TestIdentity TestPki::make(const std::string& name, const TestCertificateOptions& options, const TestIdentity* issuer) {
  KeyPtr key(check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
  CertPtr certificate(check(X509_new(), "X509_new"));
  check(X509_set_version(certificate.get(), X509_VERSION_3), "X509_set_version");
  setSerial(certificate.get(), options.serial);
  // X509_gmtime_adj sets now plus the offset in seconds, so -86400 means one day ago.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), options.notBeforeOffsetSeconds), "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), options.notAfterOffsetSeconds), "notAfter");
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  auto addEntry = [subject](const char* field, const std::string& value) {
    // Empty fields are left out, so a name may carry only CN.
    if (value.empty()) return;
    check(X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
  };
  addEntry("O", options.organization);
  addEntry("CN", options.commonName);
  check(X509_set_pubkey(certificate.get(), key.get()), "X509_set_pubkey");

  CertPtr issuerCertificate;
  KeyPtr issuerKey;
  if (issuer != nullptr) {
    issuerCertificate = parseCertificate(issuer->certificatePem);
    issuerKey = parseKey(issuer->keyPem);
  }
  // Without an issuer the certificate signs itself, using its own key and its own subject as
  // issuer name. That subject was filled in above, so that step must come first.
  X509* signerCertificate = issuer != nullptr ? issuerCertificate.get() : certificate.get();
  EVP_PKEY* signerKey = issuer != nullptr ? issuerKey.get() : key.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signerCertificate)), "X509_set_issuer_name");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Gives the extension code both certificates, which "hash" and "keyid:always" below need to
  // compute their identifiers.
  X509V3_set_ctx(&context, signerCertificate, certificate.get(), nullptr, nullptr, 0);
  if (options.isCa) {
    // CA:TRUE and keyCertSign are what let a verifier accept this certificate as a signer of
    // others.
    addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    // A self-signed end entity carries no key usage, as `openssl req -x509` makes them,
    // so that it can serve as its own trust anchor where a caller configures it.
    if (issuer != nullptr)
      addExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature,keyAgreement");
    // Both serverAuth and clientAuth, so one leaf can serve either end of a TLS connection.
    addExtension(certificate.get(), &context, NID_ext_key_usage, "serverAuth,clientAuth");
    // The SAN comes from dnsName, or else from commonName: "leaf.test" becomes "DNS:leaf.test".
    // With both empty, there is no SAN.
    const std::string dns = options.dnsName.empty() ? options.commonName : options.dnsName;
    if (!dns.empty()) addExtension(certificate.get(), &context, NID_subject_alt_name, "DNS:" + dns);
  }
  // Every certificate gets a subject key identifier, so any of them can be an issuer that
  // "keyid:always" reads.
  addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
  // X509_sign returns the signature's size on success, not 1, so it is checked here rather than
  // through check.
  if (X509_sign(certificate.get(), signerKey, EVP_sha256()) <= 0) fail("X509_sign");

  TestIdentity identity;
  identity.name = name;
  BioPtr certBio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509(certBio.get(), certificate.get()), "PEM_write_bio_X509");
  identity.certificatePem = bioText(certBio.get());
  BioPtr keyBio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  identity.keyPem = bioText(keyBio.get());
  // Files are named after name, in directory_; reusing a name overwrites the earlier files.
  identity.certificatePath = writeFile(name + ".pem", identity.certificatePem);
  identity.keyPath = writeFile(name + ".key", identity.keyPem);
  return identity;
}

std::string TestPki::writeFile(const std::string& fileName, const std::string& content) const {
  const std::string path = directory_ + "/" + fileName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("TestPki: cannot write " + path);
  return path;
}

// Joins the certificates in the order given, so the caller puts the leaf first and its issuers
// after, as Options::certificateChainPem expects.
std::string TestPki::chainPem(const std::vector<const TestIdentity*>& identities) {
  std::string text;
  for (const TestIdentity* identity : identities) text += identity->certificatePem;
  return text;
}
