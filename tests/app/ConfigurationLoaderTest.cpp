/*
 * Tests loading the server configuration from JSON files and the network-interface check that
 * follows. A load reads the file, applies overrides, makes the id safe and expands placeholders
 * and environment references. On failure it leaves the server at its defaults with an empty id.
 * The interface check resolves names against descriptors, settles the multicast interface and i/o
 * pool count, and lists every descriptor when it fails. CapturingLogger records the lines each
 * test inspects.
 */
#include "app/ConfigurationLoader.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/Utils.h"
#include "shared/UtilsProcess.h"
#include "support/CapturingLogger.h"

namespace {

using ConfigurationObjects::ZentrailServer;

const std::string kData = ZT_TEST_DATA_DIR;
// A fixed instance id passed to every load, so names built from it compare exactly.
const std::string kInstance = "0123456789abcdef0123456789abcdef";

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // The old value is saved first, so the destructor can restore it or unset a name that had none.
  // A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// "{" 8-4-4-4-12 lower-case hexadecimal digits "}".
bool isBracedLowerCaseUuid(const std::string& text) {
  // Each x must be a lower-case hex digit and every other character must match exactly, the form
  // formatUuid writes.
  const std::string shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (shape[i] == 'x' ? !hex : c != shape[i]) return false;
  }
  return true;
}

int hardwareThreads() {
  const int n = Utils::hardwareConcurrency();
  // Uses 4 when the thread count is unknown, which the tests expect the loader to use for ioPools
  // too.
  return n > 0 ? n : 4;
}

TEST(LoadConfiguration, GoodFileIsReadOverriddenAndExpanded) {
  CapturingLogger log;
  ScopedEnv value("ZT_LOADER_TEST_VALUE", "envval");
  // One variable set and one unset show both a substituted value and an empty substitution.
  ScopedEnv unset("ZT_LOADER_TEST_UNSET", nullptr);
  ZentrailServer server;
  ASSERT_TRUE(loadConfiguration(kData + "/good.json", server, {}, kInstance));
  EXPECT_TRUE(log.contains("I/main: loading configuration from '" + kData + "/good.json'"));
  EXPECT_EQ(server.id, "router_one_two");  // slash and blank made safe, case kept
  EXPECT_EQ(server.listenPort, 7443);
  EXPECT_EQ(server.ioPools, 3);
  EXPECT_EQ(server.interfaceName, "lo");
  EXPECT_EQ(server.certStoreFileName, "/etc/rirozavur/file.cs");
  // This name combines the safe id, the instance id and an environment value, so all kinds of
  // substitution meet in one value.
  EXPECT_EQ(server.statusReport.fileName, "/var/tmp/zt-router_one_two-" + kInstance + "-envval.json");
  EXPECT_EQ(server.statusUpload.baseUrl, "https://reports.test/router_one_two/x");  // unset: nothing
  EXPECT_EQ(server.statusUpload.apiKey, "${id}:envval");  // environment only
  EXPECT_EQ(server.linkGraph.fileName, "graph-router_one_two.dot");
  EXPECT_EQ(server.routeMap.fileName, "routes-" + kInstance + ".json");
  // Placeholders the loader does not know, such as file_num, stay as written.
  EXPECT_EQ(server.streamStatsExport.fileName, "stats-router_one_two-${file_num}.csv");
  // Left for the router.
  EXPECT_EQ(server.streamStatsExport.runCmd, "echo ${id}");
  EXPECT_EQ(server.configurationCheckSignalName, "check.${id}");
  // The value the reader could not use is named, as a warning: the load goes on.
  EXPECT_TRUE(log.contains("W/main: unusable value ignored - allowedDomains[1]: not a string"))
      << testing::PrintToString(log.lines());
  // The list with an unusable element ends up empty, not partly filled.
  EXPECT_EQ(server.allowedDomains, (std::vector<std::string>{}));
}

TEST(LoadConfiguration, OverridesReplaceTheFilesValues) {
  CapturingLogger log;
  struct Case {
    const char* port;
    int32_t listenPort;
  } cases[] = {{"8443", 8443}, {"0", 0}, {"65535", 65535}, {"65536", 0}, {"70000", 0},
               {"abc", 0},     {"-1", 0}, {"", 0},          {" 81", 81}};
  // Ports must be decimal within 0 to 65535. Out of range, negative, non-numeric or empty values
  // give 0, while a leading blank is accepted.
  for (const Case& c : cases) {
    ConfigurationOverrides overrides;
    overrides.id = "Over Ride";
    overrides.port = c.port;
    overrides.certStoreFileName = "/other.cs";
    overrides.certStorePasswordHex = "0a0b";
    ZentrailServer server;
    ASSERT_TRUE(loadConfiguration(kData + "/good.json", server, overrides, kInstance)) << c.port;
    EXPECT_EQ(server.listenPort, c.listenPort) << c.port;
    // The override id is made safe like one from the file, and derived names such as the graph
    // file then use it.
    EXPECT_EQ(server.id, "Over_Ride");
    EXPECT_EQ(server.linkGraph.fileName, "graph-Over_Ride.dot");  // placeholders use the override
    EXPECT_EQ(server.certStoreFileName, "/other.cs");
    EXPECT_EQ(server.certStorePasswordHex, "0a0b");
  }
}

TEST(LoadConfiguration, MissingIdIsGeneratedFromHostNameAndUuid) {
  CapturingLogger log;
  ZentrailServer server;
  ASSERT_TRUE(loadConfiguration(kData + "/no-id.json", server, {}, kInstance));
  // The prefix is the safe host name and a dot, or nothing for an empty host name; the rest must
  // be a braced UUID.
  const std::string host = Utils::sanitizeName(Utils::getHostName().c_str());
  const std::string prefix = host.empty() ? "" : host + ".";
  ASSERT_EQ(server.id.rfind(prefix, 0), 0u) << server.id;
  EXPECT_TRUE(isBracedLowerCaseUuid(server.id.substr(prefix.size()))) << server.id;
  EXPECT_EQ(server.listenPort, 7000);
  // Without an ioPools entry the count follows the hardware, and the generated id is warned about
  // exactly once.
  EXPECT_EQ(server.ioPools, hardwareThreads());
  EXPECT_EQ(log.count("W/main: configuration did not specify an id - generated '"), 1u);
}

TEST(LoadConfiguration, NoPathAborts) {
  CapturingLogger log;
  ZentrailServer server;
  // The value set before the call shows that a failed load still resets the server to its
  // defaults.
  server.listenPort = 1;
  EXPECT_FALSE(loadConfiguration("", server, {}, kInstance));
  EXPECT_TRUE(log.contains("F/main: no configuration file - aborting"));
  EXPECT_EQ(server.listenPort, 7443);  // back at the defaults
}

TEST(LoadConfiguration, UnreadableOrInvalidFilesFail) {
  const std::string missing = kData + "/does-not-exist.json";
  char dir[] = "/tmp/zt-loader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty.json";
  const std::string truncated = std::string(dir) + "/truncated.json";
  std::ofstream(empty).flush();
  std::ofstream(truncated) << R"({"id": "r1", "listenPort": 70)";
  // Nested so deep that any later copy or dump of the value would overflow the stack.
  const std::string deep = std::string(dir) + "/deep.json";
  std::ofstream(deep) << R"({"id": "r1", "x": )" << std::string(30000, '[') << std::string(30000, ']') << "}";
  // Each path fails differently: missing, with a comment, empty, cut short, nested 30000 deep, and
  // a directory. Each must log the exception and clear the id set before.
  for (const std::string& path : {missing, kData + "/comment.json", empty, truncated, deep, std::string(dir)}) {
    CapturingLogger log;
    ZentrailServer server;
    server.id = "left over";
    EXPECT_FALSE(loadConfiguration(path, server, {}, kInstance)) << path;
    EXPECT_TRUE(log.contains("E/main: exception while loading configuration from '" + path + "'")) << path;
    EXPECT_EQ(server.id, "") << path;
  }
  ::unlink(empty.c_str());
  ::unlink(truncated.c_str());
  ::unlink(deep.c_str());
  ::rmdir(dir);
}

// An access list that cannot be read must not load as "no restriction".
TEST(LoadConfiguration, UnreadableAccessListFailsClosedAndNamesTheKey) {
  CapturingLogger log;
  ZentrailServer server;
  // A bad element in an access list fails the whole load instead of being dropped with a warning
  // as elsewhere.
  EXPECT_FALSE(loadConfiguration(kData + "/restriction-unreadable.json", server, {}, kInstance));
  EXPECT_TRUE(log.contains("E/main: unusable value in an access restriction - groupRestrictions.elements[1]: "
                           "not a string"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("E/main: refusing configuration from '" + kData + "/restriction-unreadable.json'"));
  // Nothing of the refused file is left behind.
  EXPECT_EQ(server.id, "");
  EXPECT_EQ(server.listenPort, 7443);
  EXPECT_TRUE(server.groupRestrictions.elements.empty());
}

TEST(LoadConfiguration, UnknownInterfaceFailsAndListsTheNics) {
  CapturingLogger log;
  ZentrailServer server;
  EXPECT_FALSE(loadConfiguration(kData + "/unknown-interface.json", server, {}, kInstance));
  EXPECT_TRUE(log.contains("F/main: interface 'zt-no-such-nic0' not found found - the following nics are present:"));
  EXPECT_TRUE(log.contains("F/main: name='lo' (lo), description=lo, family=2, addresses='127.0.0.1"))
      << testing::PrintToString(log.lines());
}

// One descriptor per address; the friendly name defaults to the name, and the description mirrors
// it.
Utils::NicDescriptor nic(const char* name, int family, const char* address, bool loopBack, bool multicast,
                         const char* friendlyName = nullptr) {
  Utils::NicDescriptor d;
  d.name = name;
  d.friendlyName = friendlyName != nullptr ? friendlyName : name;
  d.description = name;
  d.family = family;
  d.address = address;
  d.addresses = {address};
  d.available = true;
  d.loopBack = loopBack;
  d.supportsMulticast = multicast;
  return d;
}

// eth0 appears once per address family, so a name with two descriptors is both matched and listed
// twice.
const std::vector<Utils::NicDescriptor> kNics = {
    nic("lo", AF_INET, "127.0.0.1", true, false),
    nic("eth0", AF_INET, "192.0.2.2", false, true, "uplink"),
    nic("eth0", AF_INET6, "fd00::2", false, true, "uplink"),
    nic("v6only", AF_INET6, "fd00::3", false, true),
    nic("tun0", AF_INET, "10.0.0.1", false, false),
};

TEST(ValidateNetworkInterfaces, Table) {
  struct Case {
    const char* name;
    const char* interfaceName;
    const char* multicastInterfaceName;
    bool multicast;
    bool ok;
    const char* settledMulticast;  // on success
    const char* fatal;             // on failure
  } cases[] = {
      {"no names, no multicast", "", "", false, true, "", nullptr},
      {"friendly name", "uplink", "", false, true, "", nullptr},
      {"unknown interface", "eth9", "", false, false, nullptr, "interface 'eth9' not found found"},
      {"ipv6-only interface", "v6only", "", false, false, nullptr, "interface 'v6only' not found found"},
      {"multicast name unchecked without forwarding", "lo", "nothing", false, true, "nothing", nullptr},
      {"multicast interface given", "lo", "eth0", true, true, "eth0", nullptr},
      {"unknown multicast interface", "", "eth9", true, false, nullptr,
       "multicast interface 'eth9' not found found"},
      {"multicast interface without multicast", "", "tun0", true, false, nullptr,
       "multicast interface 'tun0' does not support multicast"},
      {"interface doubles as multicast", "eth0", "", true, true, "eth0", nullptr},
      {"interface without multicast", "lo", "", true, false, nullptr,
       "multicast interface 'lo' does not support multicast"},
      {"first usable picked", "", "", true, true, "eth0", nullptr},
  };
  // A success must settle the multicast name and log nothing; a failure must log the reason and
  // one line per descriptor. The cases show that friendly names match and that an IPv6-only
  // interface counts as not found. With forwarding on, an empty multicast name falls back to the
  // interface or else the first multicast-capable descriptor, skipping lo.
  for (const Case& c : cases) {
    CapturingLogger log;
    ZentrailServer server;
    server.interfaceName = c.interfaceName;
    server.multicastInterfaceName = c.multicastInterfaceName;
    server.allowMulticastForwarding = c.multicast;
    EXPECT_EQ(validateNetworkInterfaces(server, kNics), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(server.multicastInterfaceName, c.settledMulticast) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      EXPECT_TRUE(log.contains(std::string("F/main: ") + c.fatal + " - the following nics are present:")) << c.name;
      EXPECT_EQ(log.count("F/main: name="), kNics.size()) << c.name;
    }
  }
}

TEST(ValidateNetworkInterfaces, NoMulticastCapableNicToPick) {
  CapturingLogger log;
  ZentrailServer server;
  server.allowMulticastForwarding = true;
  // Only lo and tun0 remain, neither supporting multicast, so nothing can be picked.
  const std::vector<Utils::NicDescriptor> nics = {kNics[0], kNics[4]};
  EXPECT_FALSE(validateNetworkInterfaces(server, nics));
  EXPECT_TRUE(log.contains("F/main: no multicast-capable NIC found - the following nics are present:"));
  EXPECT_TRUE(log.contains("F/main: name='tun0' (tun0), description=tun0, family=2, addresses='10.0.0.1', "
                           "available=1, loopBack=0, supportsMulticast=0"));
}

TEST(ValidateNetworkInterfaces, IoPoolsTable) {
  const struct {
    int32_t in, out;
  } cases[] = {{0, hardwareThreads()}, {-1, hardwareThreads()}, {-50, hardwareThreads()}, {3, 3}, {1, 1}};
  for (const auto& c : cases) {
    ZentrailServer server;
    server.ioPools = c.in;
    ASSERT_TRUE(validateNetworkInterfaces(server, kNics));
    EXPECT_EQ(server.ioPools, c.out) << c.in;
  }
}

TEST(ValidateNetworkInterfaces, LoopbackIsFoundOnThisMachine) {
  CapturingLogger log;
  ZentrailServer server;
  server.interfaceName = "lo";
  // Called without a list, the check is expected to find lo among this machine's interfaces.
  EXPECT_TRUE(validateNetworkInterfaces(server));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LogAvailableNics, WritesNothingWhenLoggingIsOff) {
  CapturingLogger log;
  // Disabled logging writes nothing; once enabled, one line per descriptor appears, the IPv6 eth0
  // entry under its friendly name.
  log.disable();
  logAvailableNics(kNics);
  EXPECT_TRUE(log.lines().empty());
  log.enable();
  logAvailableNics(kNics);
  EXPECT_EQ(log.count("F/main: name="), kNics.size());
  EXPECT_TRUE(log.contains("F/main: name='eth0' (uplink), description=eth0, family=10, addresses='fd00::2', "
                           "available=1, loopBack=0, supportsMulticast=1"));
}

}  // namespace
