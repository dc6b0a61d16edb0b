#include "app/StartupSteps.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shared/CertStore.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

using ConfigurationObjects::SecurityCertificate;
using ConfigurationObjects::ZentrailServer;

namespace StartupSteps {
namespace {

constexpr const char* kTag = "main";
constexpr const char* kCertStoreScheme = "@certstore://";
constexpr size_t kLogLevelBufferBytes = 1024;

// Only the first character counts: "yes" and "Y" are true, while "no", "1" and "" are false.
bool isYes(const char* value) { return value != nullptr && (value[0] == 'Y' || value[0] == 'y'); }

bool isIncomplete(const SecurityCertificate& identity) {
  return identity.certificate.empty() || identity.key.empty();
}

// Points a missing identity at the first store entry carrying the tag.
void fillIdentityFromStore(SecurityCertificate& identity, const CertStore& store, const char* tag) {
  // A complete identity stays as configured. An incomplete one, even with only the key set, has
  // both fields replaced when a tagged entry exists.
  if (!isIncomplete(identity)) return;
  std::string id;
  // With no tagged entry the identity is left unchanged, and the caller's isIncomplete check then
  // decides whether start-up aborts.
  if (!store.findIdByTag(tag, id) || id.empty()) return;
  identity.certificate = kCertStoreScheme + id;
  identity.key = kCertStoreScheme + id;
  ZT_LOG_I(kTag, "using certstore identity with tag '%s' : '%s'", tag, id.c_str());
}

// The fatal end of a start-up step: abort, and fail when the abort returned.
bool abortStartup() {
  Platform::abortProcess();
  return false;
}

// One interface line; the configured name stands in when the family has no entry.
void logInterfaceLine(const char* label, const std::string& name, int family) {
  Utils::NicDescriptor nic;
  // When the lookup fails, only the name is set; every other field keeps the descriptor's default.
  if (!Utils::findNicByName(name.c_str(), family, nic)) nic.name = name;
  ZT_LOG_I(kTag, "%s nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
           label, nic.name.c_str(), nic.family, nic.joinedAddresses().c_str(), nic.available ? 1 : 0,
           nic.loopBack ? 1 : 0, nic.supportsMulticast ? 1 : 0);
}

}  // namespace

void applyEnvironmentLogging(ILogger& logger) {
  char value[kLogLevelBufferBytes];
  if (Utils::getEnv("OMBREL_LOG_LEVEL", value, sizeof value) && value[0] != '\0') {
    const int32_t level = Utils::toInt(value, 0);
    // A value outside kFatal..kDebug, such as "7", leaves the logger's current maximum level
    // unchanged.
    if (level >= ILogger::kFatal && level <= ILogger::kDebug) logger.setMaxLevel(level);
  }
  applySyslogEnvironment(logger);
}

void applySyslogEnvironment(ILogger& logger) {
  const char* value = std::getenv("OMBREL_LOG_SYSLOG");
  // An unset variable leaves the syslog setting untouched, but an empty one turns it off.
  if (value != nullptr) logger.setSyslog(isYes(value));
}

void applyConfiguredSyslog(ILogger& logger, const ZentrailServer& configuration) {
  // Once -nosyslog forces syslog off, neither the file nor the environment can turn it back on.
  if (logger.isSyslogForcedOff()) return;
  logger.setSyslog(configuration.logging.enableSyslog);
  applySyslogEnvironment(logger);
}

void applyTrustedRootLocations() {
  // The stores are reset to the default first, so a call without the variable leaves no earlier
  // list in place.
  Crypto::setSystemCertificateStores(nullptr);
  const std::string locations = Utils::getEnvString("OMBREL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
  if (locations.empty()) return;
  const std::vector<std::string> names = Utils::split(locations, ";");
  Crypto::setSystemCertificateStores(&names);
}

bool applyFipsMode(const ConfigurationObjects::FipsCryptoSettings& fips) {
  // initializeFips runs only when FIPS is enabled. A failure there ends the step before the mode
  // check below.
  if (fips.enabled &&
      !Crypto::initializeFips(fips.path.c_str(), fips.debug, fips.curves.c_str(), fips.ciphers.c_str())) {
    ZT_LOG_F(kTag, "failed to set FIPS crypto");
    return false;
  }
  // The actual mode must match the request. For example, enabled false with an active module
  // fails, as does enabled true with an inactive one.
  const bool fipsMode = Crypto::isFipsMode();
  if (fipsMode && fips.enabled) {
    ZT_LOG_I(kTag, "operating in fips mode");
  } else if (fipsMode) {
    ZT_LOG_F(kTag, "fips operation is not specified but, yet, fips module is active - this is invalid!");
    return false;
  } else if (fips.enabled) {
    ZT_LOG_F(kTag, "fips operation is required but fips module has not been validated");
    return false;
  } else {
    ZT_LOG_I(kTag, "NOT operating in fips mode");
  }
  return true;
}

bool openCertificateStore(const ZentrailServer& configuration, CertStore& store) {
  // A missing file name is not an error, but the empty store then supplies no identities or CA
  // certificates.
  if (configuration.certStoreFileName.empty()) return true;
  if (!store.load(configuration.certStoreFileName.c_str(), configuration.certStorePasswordHex.c_str())) {
    ZT_LOG_F(kTag, "failed to open certificate store '%s'", configuration.certStoreFileName.c_str());
    return false;
  }
  return true;
}

bool settleIdentities(ZentrailServer& configuration, const CertStore& store) {
  // The WebSocket identity is checked only when WebSocket is enabled. A missing one is tolerated
  // unless requireTls is set.
  if (configuration.websocket.enabled) {
    fillIdentityFromStore(configuration.websocket.certificate, store, "-ztwsdefault");
    if (isIncomplete(configuration.websocket.certificate) && configuration.websocket.requireTls) {
      ZT_LOG_F(kTag, "no security certificate and/or key provided for websocket - aborting");
      return abortStartup();
    }
  }

  // The router identity is required in every configuration.
  fillIdentityFromStore(configuration.certificate, store, "-ztdefault");
  if (isIncomplete(configuration.certificate)) {
    ZT_LOG_F(kTag, "no security certificate and/or key provided - aborting");
    return abortStartup();
  }

  auto& tls = configuration.tls;
  // A configured CA list is kept as it is; the store fills the list only when peer verification is
  // on and the list is empty.
  if (tls.verifyPeers && tls.caCertificates.empty()) {
    for (const std::string& id : store.idsForTags({"-ca", "-cadefault"})) {
      tls.caCertificates.push_back(kCertStoreScheme + id);
      ZT_LOG_I(kTag, "added CA certificate from certstore '%s'", id.c_str());
    }
    // An empty CA list with verification on is logged as an error only, and start-up carries on.
    if (tls.caCertificates.empty()) {
      ZT_LOG_E(kTag, "tls peer verification is enabled but not CA certificates available");
    }
  }
  return true;
}

bool settleAddressFamily(ZentrailServer& configuration) {
  const char* nic = configuration.interfaceName.c_str();
  switch (configuration.ipFamily) {
    case ConfigurationObjects::ipfAuto:
      // IPv4 is tried first, so an interface that offers both families gets IPv4.
      if (Utils::isFamilyAvailable(AF_INET, nic)) {
        configuration.ipFamily = ConfigurationObjects::ipfIpv4;
        ZT_LOG_I(kTag, "ipFamily not specified - auto-selected ipv4");
      } else if (Utils::isFamilyAvailable(AF_INET6, nic)) {
        configuration.ipFamily = ConfigurationObjects::ipfIpv6;
        ZT_LOG_I(kTag, "ipFamily not specified - auto-selected ipv6");
      } else {
        ZT_LOG_F(kTag, "cannot determine availability of ipv4 or ipv6 - aborting");
        return abortStartup();
      }
      return true;
    case ConfigurationObjects::ipfIpv4:
    case ConfigurationObjects::ipfIpv6:
      return true;
  }
  // Reached for any ipFamily value that is not one of the three cases above.
  ZT_LOG_F(kTag, "invalid 'ipFamily'");
  return abortStartup();
}

void logInterfaceSelection(const ZentrailServer& configuration) {
  // Any value other than ipv6 is looked up as AF_INET; after settleAddressFamily only 4 or 6
  // remain.
  const int family = configuration.ipFamily == ConfigurationObjects::ipfIpv6 ? AF_INET6 : AF_INET;
  if (!configuration.interfaceName.empty()) {
    logInterfaceLine("unicast", configuration.interfaceName, family);
  } else {
    ZT_LOG_I(kTag, "unicast nic: ALL");
  }
  if (!configuration.multicastInterfaceName.empty()) {
    logInterfaceLine("multicast", configuration.multicastInterfaceName, family);
  } else {
    ZT_LOG_I(kTag, "multicast nic: N/A");
  }
}

void prepareForRouter(ZentrailServer& configuration) {
  // Sorting happens here because the router keeps a copy of the configuration when it is built.
  ConfigurationObjects::sortPeerRtBehaviors(configuration.peerRtBehaviors);
  if (configuration.disableLoopDetection) {
    ZT_LOG_W(kTag, "loop detection has been disabled - this is not advised except for troubleshooting purposes");
  }
}

}  // namespace StartupSteps
