/*
 * Computes SHA-256 in pieces through a digest context that OpenSSL fetches by name, and also
 * offers a one-shot SHA-1. init() makes a new context_, update() feeds it and finalize() fills
 * digest_, digestLength_ and hexDigest_ from it. A failure at any step is logged with the thread's
 * OpenSSL error queue, which is emptied by the logging.
 */
#include "shared/Crypto/Digester.h"

#include <openssl/evp.h>

#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace Crypto {

// The context is made before the digest is fetched. If the digest cannot be fetched or
// initialised, the context is dropped again, so a later update() or finalize() refuses instead of
// using a half-set context.
bool Digester::init() {
  context_.reset(EVP_MD_CTX_new());
  if (!context_) {
    ZT_LOG_E("Crypto", "EVP_MD_CTX_new failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  EvpMdPtr sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!sha256 || EVP_DigestInit_ex2(context_.get(), sha256.get(), nullptr) != 1) {
    ZT_LOG_E("Crypto", "SHA-256 digest initialisation failed: %s", takeOpenSslErrors().c_str());
    context_.reset();
    return false;
  }
  return true;
}

bool Digester::update(const void* data, size_t length) {
  if (!context_) {
    ZT_LOG_E("Crypto", "digest update without an initialised digest");
    return false;
  }
  // An empty update succeeds even when data is null, so callers need not test for empty pieces.
  if (length == 0) return true;
  if (data == nullptr || EVP_DigestUpdate(context_.get(), data, length) != 1) {
    ZT_LOG_E("Crypto", "EVP_DigestUpdate failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  return true;
}

bool Digester::finalize() {
  if (!context_) {
    ZT_LOG_E("Crypto", "digest finalisation without an initialised digest");
    return false;
  }
  // The size is read from the context (32 for SHA-256), and the buffer is allocated from it.
  const int size = EVP_MD_CTX_get_size(context_.get());
  if (size <= 0) {
    ZT_LOG_E("Crypto", "EVP_MD_CTX_get_size failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(context_.get(), bytes.get(), &written) != 1) {
    ZT_LOG_E("Crypto", "EVP_DigestFinal_ex failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // The fields are replaced only after the library succeeds, which is why a failed finalize()
  // leaves the earlier digest and text in place.
  digest_ = std::move(bytes);
  digestLength_ = written;
  hexDigest_ = Utils::toHex(digest_.get(), digestLength_);
  return true;
}

void Digester::reset() {
  context_.reset();
  digest_.reset();
  digestLength_ = 0;
}

uint8_t* sha1(const void* data, size_t length, uint8_t* out) {
  // A null data pointer is accepted only with length 0. In that case the address of kNothing is
  // passed, so the library still gets a valid pointer.
  if (out == nullptr || (data == nullptr && length != 0)) return nullptr;
  static const uint8_t kNothing = 0;
  size_t written = 0;
  // Success also requires exactly kSha1Length (20) bytes written.
  if (EVP_Q_digest(nullptr, "SHA1", nullptr, data != nullptr ? data : &kNothing, length, out, &written) != 1 ||
      written != kSha1Length) {
    ZT_LOG_E("Crypto", "SHA-1 digest failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  return out;
}

}  // namespace Crypto
