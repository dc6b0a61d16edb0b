#pragma once

#include <string>
#include <vector>

#include "app/CommandLineOptions.h"
#include "config/ConfigurationObjects.h"
#include "shared/UtilsNet.h"

// Turns the configuration file into the server configuration the router is built
// from, and checks the network interfaces it names. Called once by the process entry
// on the main thread, before any other thread reads the configuration. Every line is
// logged with the tag "main".

// Resets configuration to its defaults, then reads the file at path (empty: no file)
// and makes the result ready for the router: command-line overrides, an id when the
// file has none, the id made safe for file names, the placeholders "${id}",
// "${instance}" (instanceId) and "$@{NAME}" in the export file names and upload
// address (the upload key takes environment references only), then
// validateNetworkInterfaces.
//
// Every value the reader could not use is logged: under a key that restricts access
// as an error, elsewhere as a warning. Such a value under a restricting key refuses
// the whole file (an unreadable access list must never mean "no restriction"), as do
// an unreadable file and text that is not JSON (comments included).
//
// True when the file was read and the interface checks passed. On false the
// configuration is at its defaults unless the interface checks failed (the cause is
// logged either way).
bool loadConfiguration(const std::string& path, ConfigurationObjects::ZentrailServer& configuration,
                       const ConfigurationOverrides& overrides, const std::string& instanceId);

// True when every interface the configuration names exists among the machine's IPv4
// addresses (by interface name, or else by friendly name) and a multicast-capable
// interface is settled when multicast forwarding is on; fills "multicastInterfaceName"
// when it is empty and one is needed, and a non-positive "ioPools" with the number
// of hardware threads (4 when that is unknown). Each failure is logged at fatal level
// followed by logAvailableNics. The overload without a list asks the system.
bool validateNetworkInterfaces(ConfigurationObjects::ZentrailServer& configuration);
bool validateNetworkInterfaces(ConfigurationObjects::ZentrailServer& configuration,
                               const std::vector<Utils::NicDescriptor>& nics);

// One fatal-level line per address in the list (the system's list for the overload
// without one), when fatal-level logging is enabled.
void logAvailableNics();
void logAvailableNics(const std::vector<Utils::NicDescriptor>& nics);
