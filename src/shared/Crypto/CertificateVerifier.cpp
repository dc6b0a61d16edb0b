/*
 * Keeps a process-wide, mutex-guarded store of system root certificates and builds verification
 * stores from a caller's collection on top of it. appendCachedCaCertificates rebuilds the cached
 * store when it is missing or too old, then copies its certificates into a target store.
 * buildVerifyStore calls it, sorts the collection into anchors (CA or self-issued) and a stack of
 * untrusted intermediates, and installs collectionVerifyCallback. isCertVerifiedByCollection
 * reuses a prepared VerifyStore or builds one, merges its intermediates with the far end's chain
 * in a fresh stack, and runs X509_verify_cert, turning a failure into error text. The cache adds
 * nothing until resetRootCertificateCache has enabled it.
 */
#include "shared/Crypto/CertificateVerifier.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsProcess.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
// Age in milliseconds, measured on Utils::steadyNowMs(), after which appendCachedCaCertificates
// drops the cached store and imports again.
constexpr int64_t kRootCacheMaxAgeMs = 60000;

// Verification errors that do not fail a chain. Absent on purpose: 18 and 19 (a chain
// ending at a self-signed certificate that is not an anchor: tolerating them would let
// anyone present a CA of their own making) and 79 (a certificate that is not a CA
// acting as an issuer). Self-signed far-end certificates are the caller's setting.
constexpr std::array<int, 23> kToleratedVerifyErrors = {
    X509_V_ERR_CERT_HAS_EXPIRED,                     // 10
    X509_V_ERR_CRL_NOT_YET_VALID,                    // 11
    X509_V_ERR_CRL_HAS_EXPIRED,                      // 12
    X509_V_ERR_PATH_LENGTH_EXCEEDED,                 // 25
    X509_V_ERR_INVALID_PURPOSE,                      // 26
    X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION,         // 34
    X509_V_ERR_INVALID_NON_CA,                       // 37
    X509_V_ERR_NO_EXPLICIT_POLICY,                   // 43
    X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY,    // 78
    X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA,           // 80
    X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN,     // 81
    X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA,  // 82
    X509_V_ERR_ISSUER_NAME_EMPTY,                    // 83
    X509_V_ERR_SUBJECT_NAME_EMPTY,                   // 84
    X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER,     // 85
    X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER,       // 86
    X509_V_ERR_EMPTY_SUBJECT_ALT_NAME,               // 87
    X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL,       // 88
    X509_V_ERR_CA_BCONS_NOT_CRITICAL,                // 89
    X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL,    // 90
    X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL,      // 91
    X509_V_ERR_CA_CERT_MISSING_KEY_USAGE,            // 92
    X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3,         // 93
};

// Shared state of the system-root cache, with a single instance in rootCache(); storeNames is
// handed to Platform::importSystemCaCertificates on each rebuild.
struct RootCache {
  std::mutex mutex;
  // State below is guarded by mutex.
  X509StorePtr store;
  int64_t builtAtMs = 0;
  // False until resetRootCertificateCache runs; while false, appendCachedCaCertificates returns
  // without adding anything.
  bool enabled = false;
  std::vector<std::string> storeNames;
};

RootCache& rootCache() {
  // A function-local static, so it is built on first use and its construction is thread-safe under
  // C++11.
  static RootCache instance;
  return instance;
}

// Error text is optional throughout; a null pointer discards it.
void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Uses X509_check_issued with the certificate as its own issuer; buildVerifyStore makes such
// certificates anchors even when they carry no CA flag.
bool isIssuedBySelf(X509* certificate) { return X509_check_issued(certificate, certificate) == X509_V_OK; }

}  // namespace

// ---- Root-certificate cache ----------------------------------------------------

void setSystemCertificateStores(const std::vector<std::string>* names) {
  RootCache& cache = rootCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (names != nullptr) {
    // A copy, so later changes to the caller's vector do not reach the cache; the names take
    // effect at the next rebuild, not on a store already cached.
    cache.storeNames = *names;
  } else {
    cache.storeNames.assign(1, "ROOT");
  }
}

void resetRootCertificateCache() {
  RootCache& cache = rootCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.store.reset();
  cache.builtAtMs = 0;
  cache.enabled = true;
  // The names are cleared too; the next rebuild uses whatever setSystemCertificateStores supplies
  // after this.
  cache.storeNames.clear();
}

void appendCachedCaCertificates(X509_STORE* store) {
  if (store == nullptr) return;
  RootCache& cache = rootCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.enabled) return;
  const int64_t now = Utils::steadyNowMs();
  // Example: built at 1000 ms and called at 62000 ms gives age 61000 > 60000, so the store is
  // dropped and rebuilt; called at 61000 ms, the age equals 60000 and the cached store is still
  // used.
  const int64_t age = now - cache.builtAtMs;
  if (cache.store && age > kRootCacheMaxAgeMs) {
    ZT_LOG_D(kTag, "appendCachedCaCertificates cache expired - will rebuild");
    cache.store.reset();
  } else if (cache.store) {
    ZT_LOG_D(kTag, "appendCachedCaCertificates using cached store");
  }
  if (!cache.store) {
    // Stamped before importing; if the import fails the store stays null, so the next call tries
    // again whatever this time says.
    cache.builtAtMs = now;
    ZT_LOG_D(kTag, "appendCachedCaCertificates rebuilding cache");
    X509StorePtr fresh(X509_STORE_new());
    if (!fresh) {
      ZT_LOG_E(kTag, "appendCachedCaCertificates: X509_STORE_new failed");
      return;
    }
    const int count = Platform::importSystemCaCertificates(fresh.get(), cache.storeNames);
    if (count <= 0) {
      ZT_LOG_W(kTag, "appendCachedCaCertificates failed to cache any root CA certificates");
      return;
    }
    ZT_LOG_D(kTag, "appendCachedCaCertificates cached %d root CA certificates/bundles", count);
    // Published only after the import succeeded, so a failed rebuild never leaves an empty store
    // cached.
    cache.store = std::move(fresh);
  }
  // get0: the objects stay owned by the cached store; the mutex is still held, so no rebuild can
  // free them during the loop.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(cache.store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A certificate the target already holds is refused as a duplicate: harmless.
    if (certificate != nullptr) X509_STORE_add_cert(store, certificate);
  }
  // Discards whatever the import and the additions left on the thread's OpenSSL error queue, so it
  // does not surface in a later, unrelated error report.
  ERR_clear_error();
}

// Goes through a throwaway store so the cache's enabled check and expiry apply. get1 returns a
// stack holding its own references, and each certificate is duplicated so the collection's entries
// do not depend on the cache.
void copyCachedCaCertificates(CertificateCollection& collection) {
  X509StorePtr temporary(X509_STORE_new());
  if (!temporary) return;
  appendCachedCaCertificates(temporary.get());
  STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(temporary.get());
  if (certificates == nullptr) return;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509Ptr copy(X509_dup(sk_X509_value(certificates, i)));
    if (copy) collection.push_back(std::move(copy));
  }
  // Frees the stack and the references it held; the duplicates pushed above keep their own.
  OSSL_STACK_OF_X509_free(certificates);
}

// ---- Verification -------------------------------------------------------------

bool isToleratedVerifyError(int code) {
  return std::find(kToleratedVerifyErrors.begin(), kToleratedVerifyErrors.end(), code) != kToleratedVerifyErrors.end();
}

int collectionVerifyCallback(int preverify, X509_STORE_CTX* context) {
  // preverify 0 means OpenSSL found an error at this step; returning 1 for a tolerated code lets
  // the chain build go on, while any other code passes through as 0 and stops verification.
  if (preverify == 0 && context != nullptr && isToleratedVerifyError(X509_STORE_CTX_get_error(context))) return 1;
  return preverify;
}

// Cached roots go in first, then the collection's entries. Null entries are skipped, and failures
// of X509_STORE_add_cert are ignored, with their errors cleared at the end.
std::optional<VerifyStore> buildVerifyStore(const CertificateCollection& collection, std::string* error) {
  VerifyStore result;
  result.store.reset(X509_STORE_new());
  if (!result.store) {
    setError(error, "X509_STORE_new failed");
    return std::nullopt;
  }
  result.untrusted.reset(sk_X509_new_null());
  if (!result.untrusted) {
    setError(error, "sk_X509_new_null failed");
    return std::nullopt;
  }
  X509_STORE_set_verify_cb(result.store.get(), collectionVerifyCallback);
  // Every certificate in the store is one the caller trusts, so a chain may end at a
  // trusted intermediate without reaching its root.
  X509_STORE_set_flags(result.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  appendCachedCaCertificates(result.store.get());
  for (const X509Ptr& certificate : collection) {
    if (!certificate) continue;
    if (X509_check_ca(certificate.get()) == 1 || isIssuedBySelf(certificate.get())) {
      X509_STORE_add_cert(result.store.get(), certificate.get());
    } else {
      X509Ptr shared = shareCertificate(certificate.get());
      // The stack takes over the extra reference only when the push succeeded; otherwise `shared`
      // drops it on scope exit.
      if (shared && sk_X509_push(result.untrusted.get(), shared.get()) > 0) shared.release();
    }
  }
  ERR_clear_error();
  // Returned even when some certificates could not be added; only the allocation failures above
  // give nullopt.
  return result;
}

// A prepared store is used only when both of its members are present. Otherwise the collection is
// required and a store is built for this call alone; a null collection then returns false with no
// error text.
bool isCertVerifiedByCollection(X509* certificate, const CertificateCollection* collection, std::string* error,
                                const VerifyStore* prepared, STACK_OF(X509) * farEndChain) {
  if (error != nullptr) error->clear();
  if (certificate == nullptr) {
    setError(error, "no certificate to verify");
    return false;
  }
  std::optional<VerifyStore> built;
  const VerifyStore* use = prepared;
  if (use != nullptr && use->store && use->untrusted) {
    ZT_LOG_D(kTag, "isCertVerifiedByCollection using provided store and stack");
  } else {
    if (collection == nullptr) return false;
    built = buildVerifyStore(*collection, error);
    if (!built) return false;
    use = &*built;
  }

  // The far end's certificates join the candidate intermediates, never the anchors.
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) {
    setError(error, "sk_X509_new_null failed");
    return false;
  }
  // Each certificate gets an extra reference, so the local stack owns what it holds and the
  // prepared stack is left unchanged; far-end certificates never enter a reused VerifyStore.
  auto addUntrusted = [&untrusted](STACK_OF(X509) * from) {
    for (int i = 0; from != nullptr && i < sk_X509_num(from); ++i) {
      X509Ptr shared = shareCertificate(sk_X509_value(from, i));
      if (shared && sk_X509_push(untrusted.get(), shared.get()) > 0) shared.release();
    }
  };
  addUntrusted(use->untrusted.get());
  addUntrusted(farEndChain);

  X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context) {
    setError(error, "X509_STORE_CTX_new failed");
    return false;
  }
  // The context borrows the store, the certificate and the stack, all of which outlive
  // X509_verify_cert as locals or caller objects.
  if (X509_STORE_CTX_init(context.get(), use->store.get(), certificate, untrusted.get()) != 1) {
    setError(error, "X509_STORE_CTX_init failed");
    return false;
  }
  const int result = X509_verify_cert(context.get());
  if (result != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    char text[160];
    // 160 bytes fits the fixed prefix with two ints; the library message is appended as a
    // std::string, so its length is not limited. Example: "X509_verify_cert returned 0,
    // errorCode=<code>, msg=" followed by the library's text for that code.
    snprintf(text, sizeof(text), "X509_verify_cert returned %d, errorCode=%d, msg=", result, code);
    setError(error, std::string(text) + X509_verify_cert_error_string(code));
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace Crypto
