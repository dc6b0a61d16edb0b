#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/Crypto/CertificateTypes.h"

// Certificate and key texts turned into OpenSSL objects, and the facts the router logs
// and compares. Every certificate or key text may be PEM or a reference:
//   "@certstore://<id>"  the PEM stored under id (lookup callbacks of initialize())
//   "@file://<path>"     the whole file
//   "@<path>"            the whole file, when the text holds no "://"
// anything else is the PEM itself. Each CR LF of the result becomes LF.
//
// These functions work on the caller's objects only and may run on any thread. They
// report failures through their result and error text and log nothing.
namespace Crypto {

// Apply the reference forms above in place (certificate, respectively private-key
// lookup). An unresolvable reference leaves an empty text.
void resolveCertificateReference(std::string& text);
void resolvePrivateKeyReference(std::string& text);

// The first certificate of the resolved text, or null.
X509Ptr loadCertificateFromPem(const std::string& text);

// Every certificate block of the resolved text that parses, in text order; damaged
// blocks are skipped. Empty when none parsed.
CertificateCollection loadCertificatesFromPemBundle(const std::string& text);

enum KeyRequest : unsigned { krNone = 0, krPublicKey = 1, krPrivateKey = 2 };

struct CertificateAndKey {
  X509Ptr certificate;
  EvpPkeyPtr publicKey;   // when krPublicKey was asked for
  EvpPkeyPtr privateKey;  // when krPrivateKey was asked for and a key text was given
};

// Loads the first certificate of `certificateText` and the keys `keyRequest` asks for.
// Empty on failure, with "PEM_read_bio_X509() failed", "X509_get_pubkey() failed" or
// "PEM_read_bio_PrivateKey() failed" in `error` (when given); an empty certificate
// text fails with no error text.
std::optional<CertificateAndKey> loadCertificateAndKey(const std::string& certificateText,
                                                       const std::string& privateKeyText, unsigned keyRequest,
                                                       std::string* error);

// Frees every certificate and empties the collection.
void freeCertificates(CertificateCollection& collection);

// The certificate as PEM text, "" on failure.
std::string certificateToPem(X509* certificate);

}  // namespace Crypto
