#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/Crypto/ByteArray.h"

// SHA-256 signatures made with a certificate's private key and checked with its public
// key. Callers carry signatures on the wire as hexadecimal text. Any thread may call;
// the functions use only their arguments.
namespace Crypto {

// Signs `length` bytes at `data` with `privateKey`; `certificate` only has to be
// present. On success `signature` holds the signature; on failure it is empty and
// `error` names the failing step, e.g. "signUsingCertificate(): cert or privateKey is
// nullptr".
bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          ByteArray& signature, std::string& error);

// True when `signature` is a valid signature of the data under `publicKey`. A mismatch
// is false with an empty `error`; a failing step sets `error`.
bool verifySignature(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string& error);

}  // namespace Crypto
