#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "shared/Crypto/OpenSslPtr.h"

// Owning handles for the OpenSSL certificate objects the certificate code passes
// around. Every one frees (or drops one reference of) its object, so each failure path
// releases what it made.
namespace Crypto {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// The stack holds one reference of each certificate in it and drops them all.
using X509StackPtr = OpenSslPtr<STACK_OF(X509), OSSL_STACK_OF_X509_free>;

// A list of certificates owned by whoever holds the vector.
using CertificateCollection = std::vector<X509Ptr>;

// A second owner of `certificate` (one more reference); null for null.
inline X509Ptr shareCertificate(X509* certificate) {
  if (certificate == nullptr || X509_up_ref(certificate) != 1) return X509Ptr();
  return X509Ptr(certificate);
}

}  // namespace Crypto
