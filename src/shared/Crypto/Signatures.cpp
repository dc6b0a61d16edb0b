/*
 * Makes and checks SHA-256 digital signatures through the EVP digest-sign and digest-verify
 * interfaces. Both functions clear their outputs first. Each failing step records a fixed message
 * naming that step and empties the OpenSSL error queue, so stale entries do not show up in a later
 * caller's log.
 */
#include "shared/Crypto/Signatures.h"

#include <openssl/err.h>

#include <vector>

#include "shared/Crypto/OpenSslPtr.h"

namespace Crypto {
namespace {

// This helper always answers false, so each failing step can return through it in a single
// statement.
bool failWith(std::string& error, const char* text) {
  error = text;
  ERR_clear_error();
  return false;
}

}  // namespace

bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          ByteArray& signature, std::string& error) {
  // The outputs are cleared first, so every failure path leaves an empty signature.
  signature.clear();
  error.clear();
  if (certificate == nullptr || privateKey == nullptr)
    return failWith(error, "signUsingCertificate(): cert or privateKey is nullptr");
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return failWith(error, "EVP_MD_CTX_new() failed");
  const EVP_MD* digest = EVP_get_digestbyname("SHA256");
  if (digest == nullptr) return failWith(error, "EVP_get_digestbyname() failed");
  if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) return failWith(error, "EVP_DigestInit_ex() failed");
  if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, privateKey) != 1)
    return failWith(error, "EVP_DigestSignInit() failed");
  if (EVP_DigestSignUpdate(context.get(), data, length) != 1) return failWith(error, "EVP_DigestSignUpdate() failed");
  size_t signatureLength = 0;
  // The first call, with a null buffer, only asks for the largest possible signature length. The
  // buffer is then sized from that length.
  if (EVP_DigestSignFinal(context.get(), nullptr, &signatureLength) != 1)
    return failWith(error, "EVP_DigestSignFinal()[1] failed");
  if (signatureLength == 0) return failWith(error, "EVP_DigestSignFinal()[2] failed");
  std::vector<uint8_t> produced(signatureLength);
  if (EVP_DigestSignFinal(context.get(), produced.data(), &signatureLength) != 1)
    return failWith(error, "EVP_DigestSignFinal()[3] failed");
  // ECDSA signatures may come out shorter than the maximum asked for above.
  signature = ByteArray(produced.data(), signatureLength);
  return true;
}

bool verifySignature(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string& error) {
  error.clear();
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return failWith(error, "EVP_MD_CTX_new() failed");
  const EVP_MD* digest = EVP_get_digestbyname("SHA256");
  if (digest == nullptr) return failWith(error, "EVP_get_digestbyname() failed");
  // A null key is reported with the same message as a failed initialisation.
  if (publicKey == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, publicKey) != 1)
    return failWith(error, "EVP_DigestVerifyInit() failed");
  if (EVP_DigestVerifyUpdate(context.get(), data, length) != 1)
    return failWith(error, "EVP_DigestVerifyUpdate() failed");
  // A null signature answers false and leaves error empty, just like a mismatch.
  if (signature == nullptr) return false;
  const int verdict = EVP_DigestVerifyFinal(context.get(), signature, signatureLength);
  // A mismatch (0) and a library error (negative) both answer false. The queue is emptied so
  // neither leaves entries behind.
  ERR_clear_error();
  return verdict == 1;
}

}  // namespace Crypto
