/*
 * Checks the Utils interface listing and lookup helpers against what getifaddrs, if_nametoindex
 * and the files under /sys/class/net report when read directly, so each expectation is computed
 * without the code under test. Tests that read the live system depend on the host's interfaces.
 * The lookup and on-link tests instead build NicDescriptor lists by hand with makeNic, plus a
 * per-test lambda that sets prefix length and index. The NicAddressCache tests cover the on-link
 * decision for a received source address, and how often the cache calls its reader, driven by a
 * millisecond clock passed to each isOnLink call.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "shared/NicAddressCache.h"
#include "shared/UtilsNet.h"

namespace {

// What the system lists, read here without the code under test.
struct SystemAddress {
  std::string name;
  int family;
  // Numeric text from inet_ntop, the same form the descriptors' addresses are compared in.
  std::string address;
  // Raw IFF_* bits of the entry, tested bit by bit against the descriptor's booleans.
  unsigned flags;
};

// Returns one entry per IPv4 or IPv6 address, in getifaddrs order, and an empty list if getifaddrs
// fails. Entries without an address or of any other family are skipped.
std::vector<SystemAddress> systemAddresses() {
  std::vector<SystemAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // INET6_ADDRSTRLEN is large enough for the text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    inet_ntop(family, bytes, text, sizeof(text));
    result.push_back({entry->ifa_name, family, text, entry->ifa_flags});
  }
  // Freed only after the loop, because every name and address has been copied into std::string by
  // then.
  freeifaddrs(list);
  return result;
}

std::string readSysFile(const std::string& name, const char* file) {
  std::ifstream in("/sys/class/net/" + name + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Compared as multisets of (name, family, address), so order is ignored, but a duplicated or
// missing address still fails.
TEST(UtilsNetInterfaces, ListMatchesTheSystemAddresses) {
  const std::vector<Utils::NicDescriptor> nics = Utils::listNics();
  std::multiset<std::tuple<std::string, int, std::string>> listed;
  for (const auto& nic : nics) listed.insert({nic.name, nic.family, nic.address});
  std::multiset<std::tuple<std::string, int, std::string>> expected;
  for (const auto& a : systemAddresses()) expected.insert({a.name, a.family, a.address});
  EXPECT_EQ(listed, expected);
}

TEST(UtilsNetInterfaces, AddressesOfOneInterfaceAreGroupedTogether) {
  const std::vector<Utils::NicDescriptor> nics = Utils::listNics();
  std::set<std::string> finished;
  std::string current;
  for (const auto& nic : nics) {
    // Consecutive entries with the same name form one run. When the name changes, the previous run
    // is closed, and a name whose run is already closed must not start another. For the order lo,
    // eth0, lo, the last lo fails.
    if (nic.name == current) continue;
    EXPECT_EQ(finished.count(nic.name), 0u) << nic.name << " appears in two runs";
    if (!current.empty()) finished.insert(current);
    current = nic.name;
  }
}

TEST(UtilsNetInterfaces, DescriptorsCarryTheInterfaceFacts) {
  const auto system = systemAddresses();
  for (const auto& nic : Utils::listNics()) {
    SCOPED_TRACE(nic.name + " " + nic.address);
    auto found = std::find_if(system.begin(), system.end(), [&](const SystemAddress& a) {
      return a.name == nic.name && a.address == nic.address;
    });
    ASSERT_NE(found, system.end());
    // Available needs both UP and RUNNING, so an interface that is up but not running counts as
    // unavailable.
    EXPECT_EQ(nic.available, (found->flags & IFF_UP) && (found->flags & IFF_RUNNING));
    EXPECT_EQ(nic.loopBack, (found->flags & IFF_LOOPBACK) != 0);
    EXPECT_EQ(nic.supportsMulticast, (found->flags & IFF_MULTICAST) != 0);
    EXPECT_EQ(nic.index, if_nametoindex(nic.name.c_str()));
    const std::string alias = readSysFile(nic.name, "ifalias");
    // The friendly name falls back to the kernel name when ifalias is empty or unreadable.
    EXPECT_EQ(nic.friendlyName, alias.empty() ? nic.name : alias);

    std::string mac = readSysFile(nic.name, "address");
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
    // The sysfs file holds lowercase hex with colons. After upper-casing, an address made only of
    // '0' and ':' characters, such as 00:00:00:00:00:00, is expected as an empty MAC.
    if (mac.find_first_not_of("0:") == std::string::npos) mac.clear();
    EXPECT_EQ(nic.macAddress, mac);

    // The descriptor's own address must appear both in its address list and in the joined text.
    EXPECT_NE(std::find(nic.addresses.begin(), nic.addresses.end(), nic.address), nic.addresses.end());
    EXPECT_NE(nic.joinedAddresses().find(nic.address), std::string::npos);
  }
}

TEST(UtilsNetInterfaces, LoopbackIsFoundWithItsFlags) {
  Utils::NicDescriptor lo;
  ASSERT_TRUE(Utils::findNicByName("lo", AF_INET, lo));
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.family, AF_INET);
  EXPECT_EQ(lo.address, "127.0.0.1");
  EXPECT_TRUE(lo.loopBack);
  EXPECT_TRUE(lo.available);
  EXPECT_EQ(lo.macAddress, "");
  EXPECT_EQ(lo.index, if_nametoindex("lo"));
  EXPECT_EQ(lo.prefixLength, 8);

  // Preset so the failed lookup below can be shown to leave the output untouched.
  std::string address = "unchanged";
  EXPECT_TRUE(Utils::getFirstIpForNicByName("lo", AF_INET, address));
  EXPECT_EQ(address, "127.0.0.1");
  address = "unchanged";
  EXPECT_FALSE(Utils::getFirstIpForNicByName("no-such-nic0", AF_INET, address));
  EXPECT_EQ(address, "unchanged");

  // The loop-back interface is never the usable one.
  Utils::NicDescriptor usable;
  // May find nothing on a host without another usable IPv4 interface, so only the loop-back
  // exclusion is checked.
  if (Utils::getFirstUsableNic(usable, AF_INET, false)) {
    EXPECT_FALSE(usable.loopBack);
  }
}

// Fills only the fields the lookup tests read. The description copies the name, and prefix length
// and index keep their defaults unless a test sets them.
Utils::NicDescriptor makeNic(const char* name, const char* friendly, int family, const char* address,
                             bool available, bool loopBack, bool multicast) {
  Utils::NicDescriptor nic;
  nic.name = name;
  nic.friendlyName = friendly;
  nic.description = name;
  nic.family = family;
  nic.address = address;
  nic.available = available;
  nic.loopBack = loopBack;
  nic.supportsMulticast = multicast;
  return nic;
}

TEST(UtilsNetInterfaces, LookupsByNameFriendlyNameAndFamily) {
  const std::vector<Utils::NicDescriptor> nics = {
      makeNic("lo", "lo", AF_INET, "127.0.0.1", true, true, false),
      makeNic("enp1s0", "Uplink", AF_INET6, "fd00::1", true, false, true),
      makeNic("enp1s0", "Uplink", AF_INET, "", true, false, true),
      makeNic("enp1s0", "Uplink", AF_INET, "10.0.0.1", true, false, true),
      makeNic("wg0", "wg0", AF_INET, "10.9.0.1", true, false, false),
      makeNic("down0", "down0", AF_INET, "10.8.0.1", false, false, true),
      makeNic("eth1", "eth1", AF_INET, "192.0.2.9", true, false, true),
  };
  std::string address;
  ASSERT_TRUE(Utils::getFirstIpForNicByName(nics, "Uplink", AF_INET, address));
  EXPECT_EQ(address, "10.0.0.1");  // the empty address before it is skipped
  ASSERT_TRUE(Utils::getFirstIpForNicByName(nics, "enp1s0", AF_INET6, address));
  EXPECT_EQ(address, "fd00::1");
  // Matching is case-sensitive, so "uplink" matches neither the name enp1s0 nor the friendly name
  // "Uplink". A null name gives false.
  EXPECT_FALSE(Utils::getFirstIpForNicByName(nics, "uplink", AF_INET, address));
  EXPECT_FALSE(Utils::getFirstIpForNicByName(nics, nullptr, AF_INET, address));

  Utils::NicDescriptor found;
  ASSERT_TRUE(Utils::findNicByName(nics, "Uplink", AF_INET, found));
  // findNicByName takes the first IPv4 entry for the name even though its address is empty, unlike
  // getFirstIpForNicByName above.
  EXPECT_EQ(found.address, "");  // whatever its address
  EXPECT_FALSE(Utils::findNicByName(nics, "wg0", AF_INET6, found));

  // lo comes first and is available but is passed over as loop-back.
  ASSERT_TRUE(Utils::getFirstUsableNic(nics, found, AF_INET, false));
  EXPECT_EQ(found.name, "enp1s0");
  ASSERT_TRUE(Utils::getFirstUsableNic(nics, found, AF_INET6, true));
  EXPECT_EQ(found.address, "fd00::1");
  const std::vector<Utils::NicDescriptor> noMulticast(nics.begin(), nics.begin() + 1);
  // The slice holds only the lo entry, so with no non-loop-back entry nothing is usable.
  EXPECT_FALSE(Utils::getFirstUsableNic(noMulticast, found, AF_INET, false));
  const std::vector<Utils::NicDescriptor> tail(nics.begin() + 4, nics.end());
  // With the third argument true, entries without multicast are skipped, and so are unavailable
  // ones.
  ASSERT_TRUE(Utils::getFirstUsableNic(tail, found, AF_INET, true));
  EXPECT_EQ(found.name, "eth1");  // wg0 lacks multicast, down0 is not available
}

// Builds an address with port 0. The scope id is set only for IPv6, so link-local cases can name
// an interface index.
sockaddr_storage socketAddress(int family, const char* text, uint32_t scope = 0) {
  sockaddr_storage address{};
  address.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    inet_pton(family, text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  } else {
    inet_pton(family, text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_scope_id = scope;
  }
  return address;
}

TEST(UtilsNetInterfaces, SourceIsOnLinkOnlyInsideTheSubnetsOfTheNamedInterface) {
  auto nic = [](const char* name, int family, const char* address, int prefix, bool loopBack, uint32_t index) {
    Utils::NicDescriptor d = makeNic(name, name, family, address, true, loopBack, true);
    d.prefixLength = prefix;
    d.index = index;
    return d;
  };
  const std::vector<Utils::NicDescriptor> nics = {
      nic("lo", AF_INET, "127.0.0.1", 8, true, 1),        nic("lo", AF_INET6, "::1", 128, true, 1),
      nic("eth0", AF_INET, "192.168.1.20", 24, false, 2), nic("eth0", AF_INET, "10.1.2.3", 30, false, 2),
      nic("eth0", AF_INET6, "fd00:1::5", 64, false, 2),   nic("wg0", AF_INET, "10.9.0.1", 32, false, 3),
  };
  struct Case {
    const char* nicName;
    int family;
    const char* source;
    uint32_t scope;
    bool onLink;
  };
  const Case cases[] = {
      {"eth0", AF_INET, "192.168.1.77", 0, true},   {"eth0", AF_INET, "192.168.2.77", 0, false},
      {"eth0", AF_INET, "10.1.2.2", 0, true},       {"eth0", AF_INET, "10.1.2.4", 0, false},
      {"eth0", AF_INET, "192.0.2.55", 0, false},    {"eth0", AF_INET, "127.0.0.1", 0, false},
      {"eth0", AF_INET6, "fd00:1::99", 0, true},    {"eth0", AF_INET6, "fd00:2::99", 0, false},
      {"eth0", AF_INET6, "fe80::1", 2, true},       {"eth0", AF_INET6, "fe80::1", 3, false},
      {"lo", AF_INET, "127.3.4.5", 0, true},        {"lo", AF_INET, "192.168.1.77", 0, false},
      {"lo", AF_INET6, "::1", 0, true},             {"wg0", AF_INET, "10.9.0.1", 0, true},
      {"wg0", AF_INET, "10.9.0.2", 0, false},       {"no-such-nic0", AF_INET, "192.168.1.77", 0, false},
  };
  for (const Case& c : cases) {
    const sockaddr_storage source = socketAddress(c.family, c.source, c.scope);
    EXPECT_EQ(Utils::isAddressOnNicLink(nics, c.nicName, reinterpret_cast<const sockaddr*>(&source)), c.onLink)
        << c.nicName << " " << c.source << "%" << c.scope;
  }
  // A non-IP family gives false, and so does a null name.
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(Utils::isAddressOnNicLink(nics, "lo", reinterpret_cast<const sockaddr*>(&other)));
  EXPECT_FALSE(Utils::isAddressOnNicLink(nics, nullptr, reinterpret_cast<const sockaddr*>(&other)));
}

// The check behind taking an SSDP announcement only from a host on the receiving link.
TEST(UtilsNetInterfaces, OnLinkOfNicByTheInterfaceSubnets) {
  struct Case {
    const char* nic;
    int family;
    const char* address;
    bool onLink;
  };
  const Case cases[] = {
      {"lo", AF_INET, "127.0.0.1", true},
      {"lo", AF_INET, "127.200.3.4", true},  // the loop-back subnet is 127/8
      {"lo", AF_INET, "10.1.2.3", false},
      {"lo", AF_INET, "192.0.2.1", false},
      {"no-such-nic0", AF_INET, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nic) + " " + c.address);
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = static_cast<sa_family_t>(c.family);
    // Every case in the table is AF_INET, so the text is always parsed as IPv4.
    ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
    NicAddressCache links;
    links.setInterfaces({c.nic});
    // A fresh cache per case, queried at clock time 0.
    EXPECT_EQ(links.isOnLink(reinterpret_cast<const sockaddr*>(&address), 0), c.onLink);
  }
  NicAddressCache links;
  links.setInterfaces({"lo"});
  EXPECT_FALSE(links.isOnLink(nullptr, 0));
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(links.isOnLink(reinterpret_cast<const sockaddr*>(&other), 0));
}

// What an on-link check on a datagram's path reads: the listed interfaces' addresses
// with their subnets and index, and nothing of any other interface.
TEST(UtilsNetInterfaces, NicAddressesOfTheListedInterfacesOnly) {
  // A name with no interface is ignored rather than failing the whole list.
  const std::vector<Utils::NicDescriptor> nics = Utils::listNicAddresses({"lo", "no-such-nic0"});
  std::set<std::string> v4;
  for (const Utils::NicDescriptor& nic : nics) {
    EXPECT_EQ(nic.name, "lo");
    EXPECT_EQ(nic.friendlyName, "lo");
    EXPECT_EQ(nic.index, if_nametoindex("lo"));
    EXPECT_TRUE(nic.loopBack);
    if (nic.family == AF_INET) v4.insert(nic.address + "/" + std::to_string(nic.prefixLength));
  }
  std::set<std::string> expected;
  for (const SystemAddress& a : systemAddresses()) {
    if (a.name == "lo" && a.family == AF_INET) expected.insert(a.address);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(v4.count("127.0.0.1/8"), expected.count("127.0.0.1"));
  EXPECT_EQ(v4.size(), expected.size());
  // An empty name list yields no descriptors.
  EXPECT_TRUE(Utils::listNicAddresses({}).empty());
  EXPECT_TRUE(Utils::listNicAddresses({"no-such-nic0"}).empty());
}

// The list is read at most once a second; what the interface gains or loses counts from
// the next read.
TEST(NicAddressCache, ReadsTheAddressesAtMostOnceASecond) {
  // The reader counts its calls, checks that it receives exactly the names set on the cache, and
  // returns current by value. A later change to current is therefore seen only on the next read.
  auto nic = [](const char* address) {
    Utils::NicDescriptor d = makeNic("eth0", "eth0", AF_INET, address, true, false, true);
    d.prefixLength = 24;
    d.index = 2;
    return d;
  };
  std::vector<Utils::NicDescriptor> current = {nic("10.0.0.1")};
  int reads = 0;
  NicAddressCache cache([&](const std::vector<std::string>& names) {
    ++reads;
    EXPECT_EQ(names, std::vector<std::string>{"eth0"});
    return current;
  });
  const sockaddr_storage first = socketAddress(AF_INET, "10.0.0.7");
  const sockaddr_storage second = socketAddress(AF_INET, "10.0.1.7");
  const auto onLink = [&cache](const sockaddr_storage& source, int64_t nowMs) {
    return cache.isOnLink(reinterpret_cast<const sockaddr*>(&source), nowMs);
  };
  // Before setInterfaces the answer is false, and the reader is never called.
  EXPECT_FALSE(onLink(first, 5000)) << "no interface set";
  EXPECT_EQ(reads, 0);

  cache.setInterfaces({"eth0"});
  EXPECT_TRUE(onLink(first, 5000));
  EXPECT_FALSE(onLink(second, 5000));
  current = {nic("10.0.1.1")};  // the interface is given another address
  // Queries from 5000 to 5990 ms reuse the first read, so the new address is not seen yet.
  for (int64_t ms = 5000; ms < 6000; ms += 10) EXPECT_FALSE(onLink(second, ms));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(onLink(second, 6000));
  EXPECT_FALSE(onLink(first, 6000));
  EXPECT_EQ(reads, 2);
  // A null source is answered without reading, even though the list is due for a refresh.
  EXPECT_FALSE(cache.isOnLink(nullptr, 9000));
  EXPECT_EQ(reads, 2);

  cache.setInterfaces({"eth0"});  // what was read is forgotten
  // At 6001 ms, only 1 ms after the last read, a read still happens because setInterfaces dropped
  // the stored list.
  EXPECT_TRUE(onLink(second, 6001));
  EXPECT_EQ(reads, 3);
}

TEST(UtilsNetInterfaces, JoinedAddresses) {
  Utils::NicDescriptor nic;
  // Separated by ", ", with no separator for zero or one address.
  EXPECT_EQ(nic.joinedAddresses(), "");
  nic.addresses = {"10.0.0.1"};
  EXPECT_EQ(nic.joinedAddresses(), "10.0.0.1");
  nic.addresses = {"fd00::1", "fe80::1"};
  EXPECT_EQ(nic.joinedAddresses(), "fd00::1, fe80::1");
}

// Whether a datagram socket can be bound to the address, asked without the code under test.
bool canBind(int family, const char* text) {
  // Binds port 0, so the probe does not depend on a free port. Any family other than AF_INET is
  // treated as IPv6, and the socket is closed before returning.
  const int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4->sin_addr);
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &v6->sin6_addr);
    length = sizeof(*v6);
  }
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(s);
  return bound;
}

TEST(UtilsNetInterfaces, FamilyAvailability) {
  EXPECT_TRUE(Utils::isFamilyAvailable(AF_INET, nullptr));
  EXPECT_TRUE(Utils::isFamilyAvailable(AF_INET, ""));
  EXPECT_TRUE(Utils::isFamilyAvailable(AF_INET, "lo"));
  EXPECT_FALSE(Utils::isFamilyAvailable(AF_INET, "no-such-nic0"));
  // IPv6 without a name must agree with whether ::1 itself can be bound, so the test holds on
  // hosts with IPv6 disabled.
  EXPECT_EQ(Utils::isFamilyAvailable(AF_INET6, nullptr), canBind(AF_INET6, "::1"));
  std::string v6;
  // For lo, IPv6 counts as available only if lo has an IPv6 address and that address can be bound.
  EXPECT_EQ(Utils::isFamilyAvailable(AF_INET6, "lo"),
            Utils::getFirstIpForNicByName("lo", AF_INET6, v6) && canBind(AF_INET6, v6.c_str()));
  EXPECT_FALSE(Utils::isFamilyAvailable(AF_UNIX, nullptr));
}

}  // namespace
