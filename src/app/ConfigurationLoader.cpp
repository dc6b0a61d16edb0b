/*
 * Turns a configuration file into a ready ZentrailServer: it clears the configuration, reads the
 * file, logs every unusable value, then applies the command-line overrides, settles and sanitizes
 * the id, fills the placeholders, applies the certificate-store overrides and finally checks the
 * network interfaces. A refused file or any exception clears the configuration again, so nothing
 * half-read survives; a failed interface check instead leaves the loaded values in place. The
 * interface checks take the NIC list as a parameter, so they can run against a given list as well
 * as the system's, and every failure ends by listing the NICs.
 */
#include "app/ConfigurationLoader.h"

#include <exception>

#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

using ConfigurationObjects::ZentrailServer;

namespace {

constexpr const char* kTag = "main";
// A port override above this becomes 0: "70000" parses but exceeds it, and "abc" does not parse,
// so both give listenPort 0.
constexpr uint32_t kMaxPort = 65535;
constexpr int kFallbackIoPools = 4;

// The fields whose placeholders are filled at load time, in this order. The commands
// in "runCmd" and the configuration-check signal name keep theirs for the router.
struct PlaceholderField {
  // Returns a reference so the loop edits the configuration in place; captureless lambdas convert
  // to plain function pointers, which lets the table be constexpr.
  std::string& (*field)(ZentrailServer& c);
  bool idAndInstance;  // false: environment references only
};

// The API key entry has idAndInstance false, so a literal "${id}" in it is left as written and
// only environment references are expanded.
constexpr PlaceholderField kPlaceholderFields[] = {
    {[](ZentrailServer& c) -> std::string& { return c.statusReport.fileName; }, true},
    {[](ZentrailServer& c) -> std::string& { return c.statusUpload.baseUrl; }, true},
    {[](ZentrailServer& c) -> std::string& { return c.statusUpload.apiKey; }, false},
    {[](ZentrailServer& c) -> std::string& { return c.linkGraph.fileName; }, true},
    {[](ZentrailServer& c) -> std::string& { return c.routeMap.fileName; }, true},
    {[](ZentrailServer& c) -> std::string& { return c.streamStatsExport.fileName; }, true},
};

void logReadIssues(const std::vector<ConfigurationObjects::ReadIssue>& issues) {
  for (const auto& issue : issues) {
    if (issue.fatal) {
      ZT_LOG_E(kTag, "unusable value in an access restriction - %s", issue.text().c_str());
    } else {
      ZT_LOG_W(kTag, "unusable value ignored - %s", issue.text().c_str());
    }
  }
}

// Runs before settleId, so an -id: override is sanitized and used for "${id}" just like an id from
// the file.
void applyOverrides(ZentrailServer& configuration, const ConfigurationOverrides& overrides) {
  if (overrides.id) configuration.id = *overrides.id;
  if (overrides.port) {
    uint32_t port = 0;
    const bool parsed = Utils::parseUnsigned(overrides.port->c_str(), &port);
    configuration.listenPort = parsed && port <= kMaxPort ? static_cast<int32_t>(port) : 0;
  }
}

void settleId(ZentrailServer& configuration) {
  if (configuration.id.empty()) {
    const std::string host = Utils::getHostName();
    // With host "gw1" the id becomes "gw1." followed by a new UUID; with no host name it is the
    // UUID alone.
    configuration.id = (host.empty() ? std::string() : host + ".") + Utils::newUuidText();
    ZT_LOG_W(kTag, "configuration did not specify an id - generated '%s'", configuration.id.c_str());
  }
  // Sanitizes file-supplied ids as well as generated ones, before fillPlaceholders, so "${id}"
  // always receives the sanitized text.
  configuration.id = Utils::sanitizeName(configuration.id.c_str());
}

void fillPlaceholders(ZentrailServer& configuration, const std::string& instanceId) {
  for (const PlaceholderField& entry : kPlaceholderFields) {
    std::string& value = entry.field(configuration);
    if (entry.idAndInstance) {
      // Substitution happens before environment expansion, so a "${id}" that appears inside an
      // environment variable's value is not replaced.
      value = Utils::replaceAll(value, "${id}", configuration.id);
      value = Utils::replaceAll(value, "${instance}", instanceId);
    }
    value = Utils::expandEnvironmentVariables(value.c_str());
  }
}

bool failInterfaceCheck(const std::vector<Utils::NicDescriptor>& nics) {
  logAvailableNics(nics);
  return false;
}

}  // namespace

bool loadConfiguration(const std::string& path, ZentrailServer& configuration, const ConfigurationOverrides& overrides,
                       const std::string& instanceId) {
  // Cleared first so nothing from an earlier load remains, including on the early return for an
  // empty path.
  configuration.clear();
  if (path.empty()) {
    ZT_LOG_F(kTag, "no configuration file - aborting");
    return false;
  }
  try {
    ZT_LOG_I(kTag, "loading configuration from '%s'", path.c_str());
    const ConfigurationObjects::ServerReadResult read = ConfigurationObjects::readZentrailServerFile(path, configuration);
    logReadIssues(read.issues);
    if (!read.ok) {
      // A fatal issue means the file was refused over an access restriction; any other failure is
      // logged as a load exception.
      if (ConfigurationObjects::hasFatalIssue(read.issues)) {
        ZT_LOG_E(kTag, "refusing configuration from '%s' - %s", path.c_str(), read.error.c_str());
      } else {
        ZT_LOG_E(kTag, "exception while loading configuration from '%s'", path.c_str());
        ZT_LOG_E(kTag, "%s", read.error.c_str());
      }
      // Nothing of a refused file may reach the router.
      configuration.clear();
      return false;
    }
    applyOverrides(configuration, overrides);
    settleId(configuration);
    fillPlaceholders(configuration, instanceId);
    // Applied after fillPlaceholders, so these override texts reach the configuration without
    // placeholder or environment expansion.
    if (overrides.certStoreFileName) configuration.certStoreFileName = *overrides.certStoreFileName;
    if (overrides.certStorePasswordHex) configuration.certStorePasswordHex = *overrides.certStorePasswordHex;
    // The interface check decides the result; on its failure the configuration is not cleared.
    return validateNetworkInterfaces(configuration);
  } catch (const std::exception& e) {
    ZT_LOG_E(kTag, "exception while loading configuration from '%s'", path.c_str());
    ZT_LOG_E(kTag, "%s", e.what());
  } catch (...) {
    ZT_LOG_E(kTag, "exception while loading configuration from '%s'", path.c_str());
  }
  // Reached only through an exception.
  configuration.clear();
  return false;
}

bool validateNetworkInterfaces(ZentrailServer& configuration) {
  return validateNetworkInterfaces(configuration, Utils::listNics());
}

bool validateNetworkInterfaces(ZentrailServer& configuration, const std::vector<Utils::NicDescriptor>& nics) {
  // Shared by every check below: the branch that reuses the unicast interface relies on the lookup
  // made on this variable just below.
  Utils::NicDescriptor nic;
  const bool hasInterface = !configuration.interfaceName.empty();
  // Only IPv4 entries are searched, so an interface with only IPv6 addresses counts as not found.
  if (hasInterface && !Utils::findNicByName(nics, configuration.interfaceName.c_str(), AF_INET, nic)) {
    ZT_LOG_F(kTag, "interface '%s' not found found - the following nics are present:",
             configuration.interfaceName.c_str());
    return failInterfaceCheck(nics);
  }

  // Three cases: a named multicast interface must exist and support multicast; otherwise the
  // unicast interface is reused if it supports multicast; otherwise the first usable NIC from the
  // list is taken.
  if (configuration.allowMulticastForwarding) {
    if (!configuration.multicastInterfaceName.empty()) {
      const char* name = configuration.multicastInterfaceName.c_str();
      if (!Utils::findNicByName(nics, name, AF_INET, nic)) {
        ZT_LOG_F(kTag, "multicast interface '%s' not found found - the following nics are present:", name);
        return failInterfaceCheck(nics);
      }
      if (!nic.supportsMulticast) {
        ZT_LOG_F(kTag, "multicast interface '%s' does not support multicast - the following nics are present:", name);
        return failInterfaceCheck(nics);
      }
    } else if (hasInterface) {
      // Found above, so nic describes the unicast interface.
      if (!nic.supportsMulticast) {
        ZT_LOG_F(kTag, "multicast interface '%s' does not support multicast - the following nics are present:",
                 configuration.interfaceName.c_str());
        return failInterfaceCheck(nics);
      }
      configuration.multicastInterfaceName = configuration.interfaceName;
    } else {
      if (!Utils::getFirstUsableNic(nics, nic, AF_INET, true)) {
        ZT_LOG_F(kTag, "no multicast-capable NIC found - the following nics are present:");
        return failInterfaceCheck(nics);
      }
      configuration.multicastInterfaceName = nic.name;
    }
  }

  // With ioPools 0 and 8 hardware threads this gives 8; when the thread count is reported as 0 it
  // gives 4.
  if (configuration.ioPools <= 0) {
    const int threads = Utils::hardwareConcurrency();
    configuration.ioPools = threads > 0 ? threads : kFallbackIoPools;
  }
  return true;
}

void logAvailableNics() { logAvailableNics(Utils::listNics()); }

void logAvailableNics(const std::vector<Utils::NicDescriptor>& nics) {
  // Returns early when fatal lines would be dropped anyway, so no line is formatted for nothing.
  if (processLogger == nullptr || !processLogger->isLevelEnabled(ILogger::kFatal)) return;
  for (const Utils::NicDescriptor& nic : nics) {
    ZT_LOG_F(kTag,
             "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
             "supportsMulticast=%d",
             nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
             nic.joinedAddresses().c_str(), nic.available ? 1 : 0, nic.loopBack ? 1 : 0,
             nic.supportsMulticast ? 1 : 0);
  }
}
