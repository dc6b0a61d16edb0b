#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shared/Crypto/OpenSslPtr.h"

// Process-wide preparation of OpenSSL and the one factory of TLS contexts.
//
// Calling order: initialize() once on the main thread before any other cryptographic
// call; then, when the configuration asks for it, initializeFips() (still before any
// context is made, so every context gets the FIPS settings); then any number of
// contexts from any thread. Neither initialisation is ever undone.
namespace Crypto {

// Writes the PEM text stored under `id` into `pem`; false when there is no such entry.
// Called on the thread that resolves the reference; the store guards itself.
using PemLookupCallback = std::function<bool(const std::string& id, std::string& pem)>;

using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;

// The FIPS provider module's file name inside the configured module folder.
inline constexpr const char* kFipsModuleFileName = "qvx-fips.so";
// Longest module folder accepted; a longer one is refused, never cut short.
inline constexpr size_t kMaxFipsModuleDirectoryLength = 260;
inline constexpr const char* kDefaultFipsCurves = "secp521r1:secp384r1:secp256r1";
inline constexpr const char* kDefaultFipsCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// Empties the environment variables through which OpenSSL would read outside settings,
// starts the library without a configuration file, enables the root-certificate cache
// and keeps the two "@certstore://" lookup callbacks (either may be empty). Only the
// first call does anything; later calls return the first call's result and keep the
// first callbacks.
bool initialize(PemLookupCallback certificateLookup, PemLookupCallback privateKeyLookup);

// Loads the FIPS provider (the module "qvx-fips.so" in `moduleDirectory`, checked
// against the integrity value compiled into this program) and the base provider from
// an in-memory configuration and makes FIPS the default property. Attempted at most
// once per process and only after initialize(); every failure is logged at fatal
// level. Null or empty lists take the defaults above; `debug` has no effect. True when
// FIPS mode is now on.
bool initializeFips(const char* moduleDirectory, bool debug, const char* curves, const char* cipherSuites);

bool isFipsMode();

// The library's version text, or "unknown".
std::string openSslVersion();

// A new context for `method` owned by the caller, or null (logged). In FIPS mode the
// context accepts TLS 1.3 only, with the FIPS curve and cipher-suite lists.
SslCtxPtr createSslCtx(const SSL_METHOD* method);

// The installed lookups; false when none is installed or the id is unknown.
bool lookupCertificatePem(const std::string& id, std::string& pem);
bool lookupPrivateKeyPem(const std::string& id, std::string& pem);

// The module path for a folder: every '\' becomes '/', then "/qvx-fips.so" is added.
std::string fipsModulePath(const std::string& moduleDirectory);
// The in-memory configuration that loads the module at `modulePath` with `moduleMac`.
std::string fipsConfigurationText(const std::string& modulePath, const std::string& moduleMac);

}  // namespace Crypto
