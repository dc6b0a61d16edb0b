#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

// Owning handles for the OpenSSL certificate objects the certificate code passes
// around. Every one frees (or drops one reference of) its object, so each failure path
// releases what it made.
namespace Crypto {

struct X509Deleter {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
struct X509StoreCtxDeleter {
  void operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
};
// The stack holds one reference of each certificate in it and drops them all.
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const noexcept { OSSL_STACK_OF_X509_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// A list of certificates owned by whoever holds the vector.
using CertificateCollection = std::vector<X509Ptr>;

// A second owner of `certificate` (one more reference); null for null.
inline X509Ptr shareCertificate(X509* certificate) {
  if (certificate == nullptr || X509_up_ref(certificate) != 1) return X509Ptr();
  return X509Ptr(certificate);
}

}  // namespace Crypto
