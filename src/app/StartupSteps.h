#pragma once

#include "config/ConfigurationObjects.h"

class CertStore;
class ILogger;

// The start-up steps between loading the configuration and building the router:
// logging from the environment and the file, trusted root locations, FIPS mode, the
// certificate store, the identities and CA certificates taken from it, the address
// family, and the interface lines. Each runs once on the main thread, before any
// router thread exists, in the order the process entry calls them. Every line is
// logged with the tag "main".
//
// A step answering false has logged its fatal cause; the process entry then ends the
// process with exit code 1. Steps that treat their failure as corruption call
// Platform::abortProcess first; when that returns (debug-on-abort) they still answer
// false, so start-up never carries on without the value it was missing.
namespace StartupSteps {

// "OMBREL_LOG_LEVEL": a value from 0 to 4 becomes the logger's maximum level, any
// other value leaves it. Then "OMBREL_LOG_SYSLOG" as applySyslogEnvironment.
void applyEnvironmentLogging(ILogger& logger);

// "OMBREL_LOG_SYSLOG", when set: system logging on when its first character is 'Y'
// or 'y', off otherwise (an empty value too).
void applySyslogEnvironment(ILogger& logger);

// Unless -nosyslog forced it off: system logging as "logging"."enableSyslog" says,
// then "OMBREL_LOG_SYSLOG" again, so the environment wins over the file.
void applyConfiguredSyslog(ILogger& logger, const ConfigurationObjects::ZentrailServer& configuration);

// The default trusted root store, then, when "OMBREL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS"
// is set and not empty, its ';'-separated non-empty pieces in order instead.
void applyTrustedRootLocations();

// "fipsCrypto": loads the FIPS provider when enabled, then checks that FIPS mode is on
// exactly when the configuration asks for it.
bool applyFipsMode(const ConfigurationObjects::FipsCryptoSettings& fips);

// Loads "certStoreFileName" (with "certStorePasswordHex") into store when the name is
// not empty; without a name the store stays empty.
bool openCertificateStore(const ConfigurationObjects::ZentrailServer& configuration, CertStore& store);

// Fills a missing WebSocket identity (tag "-ztwsdefault"), a missing router identity
// (tag "-ztdefault") and, with peer verification on and no CA list, the CA list (tags
// "-ca" and "-cadefault") with "@certstore://" references from the store. A router
// identity still missing, or a WebSocket identity still missing while WebSocket
// requires TLS, aborts.
bool settleIdentities(ConfigurationObjects::ZentrailServer& configuration, const CertStore& store);

// "ipFamily" 0 becomes 4 or 6, whichever family the unicast interface (or the
// loop-back address) can bind first; 4 and 6 stay; no usable family or any other value
// aborts.
bool settleAddressFamily(ConfigurationObjects::ZentrailServer& configuration);

// The info lines describing the unicast and multicast interfaces.
void logInterfaceSelection(const ConfigurationObjects::ZentrailServer& configuration);

// Orders "peerRtBehaviors" by descending threshold and warns when loop detection is
// off.
void prepareForRouter(ConfigurationObjects::ZentrailServer& configuration);

}  // namespace StartupSteps
