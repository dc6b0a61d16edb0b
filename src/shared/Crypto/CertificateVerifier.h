#pragma once

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/Crypto/CertificateTypes.h"

// Verification of a certificate against a caller's trusted collection, and the
// process-wide cache of the system's trusted root certificates.
//
// Trust model: the collection given here is what the caller trusts (configured CA
// certificates); every certificate of it that is a CA or issued by itself becomes a
// trust anchor, the others are only candidate intermediates. Certificates a far end
// sends are never anchors: pass them as `farEndChain`, where they can only link a
// leaf to an anchor. The cached system roots are anchors of every store built here.
// A chain that ends at a self-signed certificate which is not an anchor fails; whether
// a self-signed far-end certificate is acceptable is the caller's setting, decided
// before verification.
//
// Thread safety: the root cache is guarded by its own mutex; every other function
// works on the caller's objects, and a built VerifyStore may be shared by several
// threads for verification once built.
namespace Crypto {

// ---- Root-certificate cache ----------------------------------------------------

// Replaces the list of system store names with a copy of `names`; null gives the
// single name "ROOT" (the system's trusted roots).
void setSystemCertificateStores(const std::vector<std::string>* names);

// Adds every cached root certificate to `store` (null: nothing). Rebuilds the cache
// from the system stores when it is older than 60000 ms or missing. Does nothing until
// initialize() has enabled the cache.
void appendCachedCaCertificates(X509_STORE* store);

// Appends an independent copy of every cached root certificate to `collection`.
void copyCachedCaCertificates(CertificateCollection& collection);

// Empties and enables the cache and empties the store-name list (initialize() only).
void resetRootCertificateCache();

// ---- Verification -------------------------------------------------------------

// A trust store and its candidate intermediates, both owned.
struct VerifyStore {
  X509StorePtr store;      // anchors: collection CAs, self-issued ones, cached roots
  X509StackPtr untrusted;  // the collection's other certificates
};

// Builds the store for `collection` with collectionVerifyCallback installed. Null
// with the reason in `error` (when given) on failure.
std::optional<VerifyStore> buildVerifyStore(const CertificateCollection& collection, std::string* error);

// True when `certificate` chains to an anchor of `collection` (or of `prepared`, which
// is used as it is when given, so the collection may then be null), possibly through
// the collection's intermediates and the certificates of `farEndChain`, which are
// never trusted themselves. On failure `error` (when given) holds
// "X509_verify_cert returned %d, errorCode=%d, msg=<library text>" or the failing step.
bool isCertVerifiedByCollection(X509* certificate, const CertificateCollection* collection, std::string* error,
                                const VerifyStore* prepared = nullptr, STACK_OF(X509) * farEndChain = nullptr);

// The verification callback of every store built here: overlooks the tolerated errors
// (for example an expired certificate, which callers check on their own) and fails on
// every other one.
int collectionVerifyCallback(int preverify, X509_STORE_CTX* context);

// True when collectionVerifyCallback overlooks the X.509 verification error `code`.
bool isToleratedVerifyError(int code);

}  // namespace Crypto
