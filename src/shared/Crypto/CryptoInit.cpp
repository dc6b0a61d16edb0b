/*
 * Sets up OpenSSL once for the process and holds the settings that later calls read. initialize
 * blanks OpenSSL's environment variables, starts the library without loading a configuration,
 * enables the root-certificate cache and stores the PEM lookup callbacks used by reference
 * resolution. initializeFips may follow once, after a successful initialize: it fills a provider
 * configuration from a template, loads the fips and base providers and makes FIPS the default
 * property. createSslCtx then restricts the contexts it makes to TLS 1.3 with the chosen curves
 * and cipher suites while FIPS mode is on.
 */
#include "shared/Crypto/CryptoInit.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

#include "BuildInfo.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";

// Variables through which OpenSSL would otherwise read configuration files, module
// and engine paths, certificate locations, CPU-feature overrides, seed files and QUIC
// logging from outside the program.
constexpr const char* kNeutralisedEnvironment[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

constexpr const char* kFipsConfigurationTemplate =
    "openssl_conf = openssl_init\n"
    "config_diagnostics = 1\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "[provider_sect]\n"
    "fips = fips_sect\n"
    "[fips_sect]\n"
    "activate = 1\n"
    "conditional-errors = 1\n"
    "security-checks = 1\n"
    "module = @QVX_FIPS_MODULE@\n"
    "module-mac = @QVX_FIPS_MODULE_MAC@\n";

using BioPtr = OpenSslPtr<BIO, BIO_free>;
using ConfPtr = OpenSslPtr<CONF, NCONF_free>;

// Written by initialize() and initializeFips() on the main thread before other
// threads use the library; read-only afterwards.
struct CryptoState {
  // Together with initResult, makes a repeated initialize return the first call's result without
  // redoing anything.
  bool initialised = false;
  bool initResult = false;
  // Set on the first initializeFips attempt, whether it succeeds or not, so a failed attempt
  // cannot be retried.
  bool fipsAttempted = false;
  bool fipsMode = false;
  std::string moduleDirectory;
  std::string curves;
  std::string cipherSuites;
  PemLookupCallback certificateLookup;
  PemLookupCallback privateKeyLookup;
};

CryptoState& state() {
  static CryptoState instance;
  return instance;
}

// Resumes after the inserted text, so a replacement that contains `from` is not rescanned.
// Example: replacing "a" with "aa" in "aa" gives "aaaa" and stops.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool initialize(PemLookupCallback certificateLookup, PemLookupCallback privateKeyLookup) {
  CryptoState& s = state();
  if (s.initialised) return s.initResult;
  // Done before OPENSSL_init_crypto, so the values are already empty when the library first looks
  // at them.
  for (const char* name : kNeutralisedEnvironment) setenv(name, "", 1);
  // The library's own answer is not examined: without it nothing else would work and
  // the first context creation reports the failure.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  s.initialised = true;
  s.initResult = false;
  s.fipsMode = false;
  // Enables the root cache; its store names stay empty until setSystemCertificateStores is called.
  resetRootCertificateCache();
  s.certificateLookup = std::move(certificateLookup);
  s.privateKeyLookup = std::move(privateKeyLookup);
  s.initResult = true;
  return true;
}

std::string fipsModulePath(const std::string& moduleDirectory) {
  // Backslashes, including any in the file name, become forward slashes. Example: directory
  // "C:\fips" gives "C:/fips/" followed by kFipsModuleFileName.
  std::string path = moduleDirectory + "/" + kFipsModuleFileName;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string fipsConfigurationText(const std::string& modulePath, const std::string& moduleMac) {
  std::string text = kFipsConfigurationTemplate;
  replaceAll(text, "@QVX_FIPS_MODULE@", modulePath);
  replaceAll(text, "@QVX_FIPS_MODULE_MAC@", moduleMac);
  return text;
}

bool initializeFips(const char* moduleDirectory, bool /*debug*/, const char* curves, const char* cipherSuites) {
  CryptoState& s = state();
  // At most one attempt per process, and only after initialize succeeded.
  if (!s.initialised || !s.initResult || s.fipsAttempted) return false;
  s.fipsAttempted = true;

  const std::string directory = moduleDirectory != nullptr ? moduleDirectory : "";
  if (directory.size() > kMaxFipsModuleDirectoryLength) {
    // A shortened path would name another file; refuse it instead.
    ZT_LOG_F(kTag, "fips module directory is longer than %zu characters: '%s'", kMaxFipsModuleDirectoryLength,
             directory.c_str());
    return false;
  }
  s.moduleDirectory = directory;
  for (char& c : s.moduleDirectory)
    if (c == '\\') c = '/';
  // A null or empty argument falls back to the compiled default.
  s.curves = (curves != nullptr && *curves != '\0') ? curves : kDefaultFipsCurves;
  s.cipherSuites = (cipherSuites != nullptr && *cipherSuites != '\0') ? cipherSuites : kDefaultFipsCipherSuites;

  const std::string modulePath = fipsModulePath(s.moduleDirectory);
  const std::string moduleMac = ZT_FIPS_MODULE_MAC;
  // The template's module-mac line needs this value; without it, loading stops before any provider
  // is touched.
  if (moduleMac.empty()) {
    ZT_LOG_F(kTag, "fips module integrity value was not compiled in; cannot load '%s'", modulePath.c_str());
    return false;
  }
  const std::string configuration = fipsConfigurationText(modulePath, moduleMac);
  // Logs the whole generated configuration at info level, including the module path and integrity
  // value.
  ZT_LOG_I(kTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    ZT_LOG_F(kTag, "BIO_new failed");
    return false;
  }
  // Loading "null" first keeps the default provider from loading itself later.
  OSSL_PROVIDER_load(nullptr, "null");
  if (BIO_puts(bio.get(), configuration.c_str()) <= 0) {
    ZT_LOG_F(kTag, "BIO_puts failed");
    return false;
  }
  ConfPtr conf(NCONF_new_ex(nullptr, nullptr));
  long errorLine = -1;
  if (!conf || NCONF_load_bio(conf.get(), bio.get(), &errorLine) <= 0) {
    ZT_LOG_F(kTag, "fips configuration could not be read (line %ld): %s", errorLine, takeOpenSslErrors().c_str());
    return false;
  }
  // Applies the parsed configuration; this is where the module path and integrity value reach the
  // library.
  if (CONF_modules_load(conf.get(), nullptr, 0) <= 0) {
    ZT_LOG_F(kTag, "CONF_modules_load failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // The configuration object is no longer needed once applied.
  conf.reset();
  if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr) {
    ZT_LOG_F(kTag, "OSSL_PROVIDER_load (fips) failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // base supplies the encoders and decoders used when loading keys and certificates.
  if (OSSL_PROVIDER_load(nullptr, "base") == nullptr) {
    ZT_LOG_F(kTag, "OSSL_PROVIDER_load (base) failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // Makes "fips=yes" the default property query, so algorithm fetches without properties of their
  // own resolve only to the fips provider.
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    ZT_LOG_F(kTag, "EVP_default_properties_enable_fips failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // Set only after every step succeeded; createSslCtx reads it for each new context.
  s.fipsMode = true;
  return true;
}

bool isFipsMode() { return state().fipsMode; }

std::string openSslVersion() {
  const char* text = OpenSSL_version(OPENSSL_VERSION);
  return (text != nullptr && *text != '\0') ? text : "unknown";
}

// Without FIPS mode the context is returned as created. With it, any failed restriction drops the
// context and returns null rather than a partly restricted one.
SslCtxPtr createSslCtx(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) {
    ZT_LOG_E(kTag, "SSL_CTX_new failed: %s", takeOpenSslErrors().c_str());
    return ctx;
  }
  const CryptoState& s = state();
  if (!s.fipsMode) return ctx;
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    ZT_LOG_E(kTag, "SSL_CTX_set_min_proto_version failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  if (SSL_CTX_set1_curves_list(ctx.get(), s.curves.c_str()) != 1) {
    ZT_LOG_E(kTag, "SSL_CTX_set1_curves_list failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  if (SSL_CTX_set_ciphersuites(ctx.get(), s.cipherSuites.c_str()) != 1) {
    ZT_LOG_E(kTag, "SSL_CTX_set_ciphersuites failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  return ctx;
}

// Reached through resolveCertificateReference; false when initialize was given no certificate
// callback.
bool lookupCertificatePem(const std::string& id, std::string& pem) {
  const CryptoState& s = state();
  return s.certificateLookup && s.certificateLookup(id, pem);
}

bool lookupPrivateKeyPem(const std::string& id, std::string& pem) {
  const CryptoState& s = state();
  return s.privateKeyLookup && s.privateKeyLookup(id, pem);
}

}  // namespace Crypto
