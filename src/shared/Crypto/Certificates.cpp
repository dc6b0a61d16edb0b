#include "shared/Crypto/Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "shared/Crypto/CryptoInit.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace Crypto {
namespace {

constexpr const char* kCertStorePrefix = "@certstore://";
constexpr const char* kFilePrefix = "@file://";
constexpr const char* kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndCertificate = "-----END CERTIFICATE-----";

using BioPtr = OpenSslPtr<BIO, BIO_free>;

// Key texts are never protected by a password here; refusing one keeps OpenSSL from
// asking for it on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

// The BIO reads the string's buffer without copying, so the string must outlive the BIO, as it
// does in every caller here.
BioPtr memoryReader(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// At most `limit` bytes of what the memory BIO holds; empty when it holds nothing.
std::string drainMemoryBio(BIO* bio, size_t limit) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return std::string();
  return std::string(data, std::min(static_cast<size_t>(length), limit));
}

// rfind at position 0 tests only for a match at the start.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void resolveReference(std::string& text, bool (*lookup)(const std::string&, std::string&)) {
  if (startsWith(text, kCertStorePrefix)) {
    const std::string id = text.substr(std::char_traits<char>::length(kCertStorePrefix));
    std::string pem;
    if (lookup(id, pem)) {
      text = std::move(pem);
    } else {
      text.clear();
    }
  } else if (startsWith(text, "@") && (text.find("://") == std::string::npos || startsWith(text, kFilePrefix))) {
    const std::string path =
        startsWith(text, kFilePrefix) ? text.substr(std::char_traits<char>::length(kFilePrefix)) : text.substr(1);
    text = Utils::readFileToString(path.c_str());
  }
  // Runs on every outcome, including plain PEM and empty results.
  Utils::crlfToLf(text);
}

}  // namespace

void resolveCertificateReference(std::string& text) { resolveReference(text, &lookupCertificatePem); }

void resolvePrivateKeyReference(std::string& text) { resolveReference(text, &lookupPrivateKeyPem); }

X509Ptr loadCertificateFromPem(const std::string& text) {
  std::string resolved = text;
  resolveCertificateReference(resolved);
  // An unresolvable reference ends here, before the PEM reader is called.
  if (resolved.empty()) return X509Ptr();
  BioPtr bio = memoryReader(resolved);
  if (!bio) return X509Ptr();
  // Reads only the first certificate block; any later ones are ignored.
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
  if (!certificate) ERR_clear_error();
  return certificate;
}

CertificateCollection loadCertificatesFromPemBundle(const std::string& text) {
  CertificateCollection collection;
  if (text.empty()) return collection;
  std::string resolved = text;
  resolveCertificateReference(resolved);
  size_t at = 0;
  while (true) {
    const size_t begin = resolved.find(kBeginCertificate, at);
    if (begin == std::string::npos) break;
    // Searching from `begin` pairs each BEGIN with the next END, and a BEGIN without an END stops
    // the scan. Example: of two blocks with a damaged first body, the first parse fails, `at`
    // moves past its END, and the second is loaded.
    const size_t end = resolved.find(kEndCertificate, begin);
    if (end == std::string::npos) break;
    const size_t blockEnd = end + std::char_traits<char>::length(kEndCertificate);
    const std::string block = resolved.substr(begin, blockEnd - begin);
    BioPtr bio = memoryReader(block);
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr) : nullptr);
    if (certificate) collection.push_back(std::move(certificate));
    at = blockEnd;
  }
  // Cleared once after the loop, which also removes the errors left by skipped blocks.
  ERR_clear_error();
  return collection;
}

std::optional<CertificateAndKey> loadCertificateAndKey(const std::string& certificateText,
                                                       const std::string& privateKeyText, unsigned keyRequest,
                                                       std::string* error) {
  // Returns before touching `error`, so the caller's text stays as it was.
  if (certificateText.empty()) return std::nullopt;
  auto fail = [error](const char* text) {
    if (error != nullptr) *error = text;
    ERR_clear_error();
    return std::nullopt;
  };
  CertificateAndKey result;
  result.certificate = loadCertificateFromPem(certificateText);
  if (!result.certificate) return fail("PEM_read_bio_X509() failed");
  if ((keyRequest & krPublicKey) != 0) {
    result.publicKey.reset(X509_get_pubkey(result.certificate.get()));
    if (!result.publicKey) return fail("X509_get_pubkey() failed");
  }
  // A private key is read only when it is both requested and given; a request with an empty key
  // text succeeds without one.
  if ((keyRequest & krPrivateKey) != 0 && !privateKeyText.empty()) {
    std::string resolved = privateKeyText;
    resolvePrivateKeyReference(resolved);
    BioPtr bio = memoryReader(resolved);
    if (bio) result.privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    if (!result.privateKey) return fail("PEM_read_bio_PrivateKey() failed");
  }
  return result;
}

void freeCertificates(CertificateCollection& collection) { collection.clear(); }

std::string certificateToPem(X509* certificate) {
  if (certificate == nullptr) return std::string();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    ERR_clear_error();
    return std::string();
  }
  return drainMemoryBio(bio.get(), SIZE_MAX);
}

}  // namespace Crypto
