// The machine's network interfaces (getifaddrs) and lookups in that list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "shared/UtilsNet.h"

namespace Utils {

namespace {

// Lets unique_ptr free a getifaddrs list with freeifaddrs on every return path.
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// The interface's alias when one is set, else "".
std::string readInterfaceAlias(const std::string& name) {
  // A name with a '/' or a dot-name would leave the folder; the system never gives one.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return "";
  // A missing or unreadable file yields "" below.
  std::ifstream file("/sys/class/net/" + name + "/ifalias");
  std::string alias;
  if (!file || !std::getline(file, alias)) return "";
  // Trailing CR and spaces are dropped so the alias compares cleanly with names passed to the
  // lookups.
  while (!alias.empty() && (alias.back() == '\n' || alias.back() == '\r' || alias.back() == ' ')) {
    alias.pop_back();
  }
  return alias;
}

// "AA:BB:CC:DD:EE:FF"; "" for no address or an all-zero one (the loop-back device).
std::string macText(const sockaddr_ll* link) {
  // sll_halen comes from the system; clamping it to the size of sll_addr keeps both loops inside
  // the array.
  const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
  bool allZero = true;
  for (size_t i = 0; i < length; i++) allZero = allZero && link->sll_addr[i] == 0;
  if (length == 0 || allZero) return "";
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; i++) {
    // The first byte gets no leading colon; each piece needs three characters plus the terminator,
    // hence pair[4].
    std::snprintf(pair, sizeof(pair), i == 0 ? "%02X" : ":%02X", link->sll_addr[i]);
    text += pair;
  }
  return text;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Only AF_INET or AF_INET6 entries reach here, so any address that is not IPv4 is read as IPv6.
  const void* bytes = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (inet_ntop(address->sa_family, bytes, text, sizeof(text)) == nullptr) return "";
  return text;
}

// The number of leading one bits of a netmask; the full length without one.
int prefixLengthOf(const sockaddr* mask, int family) {
  const size_t length = family == AF_INET ? 4 : 16;
  // A missing mask, or one of another family, counts as a full-length prefix (32 for IPv4, 128 for
  // IPv6), which is a single host.
  if (mask == nullptr || mask->sa_family != family) return static_cast<int>(length * 8);
  const auto* bytes = family == AF_INET
                          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int bits = 0;
  for (size_t i = 0; i < length; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      if ((bytes[i] & (1u << bit)) == 0) return bits;
      bits++;
    }
  }
  return bits;
}

// The first `bits` bits of a and b are equal.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  for (int i = 0; bits > 0; i++, bits -= 8) {
    // Whole bytes are compared under 0xFF and the last partial byte under its top bits. With bits
    // 20, bytes 0 and 1 are compared fully and byte 2 under 0xF0; with bits 0 the loop never runs
    // and the answer is true.
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if (((a[i] ^ b[i]) & mask) != 0) return false;
  }
  return true;
}

bool nameMatches(const NicDescriptor& nic, const char* name) {
  return nic.name == name || nic.friendlyName == name;
}

// One IPv4 or IPv6 address of an interface, without what the whole interface gives (its
// index, alias, link-layer address and address lists); nothing for other entries.
std::optional<NicDescriptor> addressEntryOf(const ifaddrs& entry) {
  // Callers have already skipped entries without an address, so ifa_addr is not null here.
  const int family = entry.ifa_addr->sa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  NicDescriptor nic;
  nic.address = addressText(entry.ifa_addr);
  // An address that inet_ntop cannot write out is left out rather than listed as "".
  if (nic.address.empty()) return std::nullopt;
  nic.name = entry.ifa_name;
  nic.family = family;
  nic.prefixLength = prefixLengthOf(entry.ifa_netmask, family);
  // Available needs both flags, so an interface that is up but not running is not available.
  nic.available = (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_RUNNING) != 0;
  nic.loopBack = (entry.ifa_flags & IFF_LOOPBACK) != 0;
  nic.supportsMulticast = (entry.ifa_flags & IFF_MULTICAST) != 0;
  return nic;
}

}  // namespace

std::string NicDescriptor::joinedAddresses() const {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ", ";
    joined += address;
  }
  return joined;
}

std::vector<NicDescriptor> listNics() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  IfAddrsList list(raw);

  // The system lists link-layer entries of all interfaces first, then their IPv4 and
  // then their IPv6 addresses; group them per interface in order of first appearance.
  struct Interface {
    std::string macAddress;
    std::vector<NicDescriptor> nics;
  };
  std::vector<std::string> order;
  std::map<std::string, Interface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    // The name gets its place in the order before the address checks, so an interface seen only
    // through link-layer entries still records its MAC; it is dropped below if it has no IP
    // address.
    auto [it, added] = interfaces.try_emplace(name);
    if (added) order.push_back(name);
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    // A link-layer entry supplies only the MAC and never becomes a descriptor.
    if (family == AF_PACKET) {
      it->second.macAddress = macText(reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr));
      continue;
    }
    std::optional<NicDescriptor> nic = addressEntryOf(*entry);
    if (nic) it->second.nics.push_back(std::move(*nic));
  }

  std::vector<NicDescriptor> result;
  for (const std::string& name : order) {
    // operator[] finds an existing entry, because every name in order was also added to the map.
    Interface& interface = interfaces[name];
    if (interface.nics.empty()) continue;
    // Alias and index are read once per interface and shared by all of its descriptors.
    const std::string alias = readInterfaceAlias(name);
    const uint32_t index = if_nametoindex(name.c_str());
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    for (const NicDescriptor& nic : interface.nics) {
      (nic.family == AF_INET ? v4 : v6).push_back(nic.address);
    }
    for (NicDescriptor& nic : interface.nics) {
      // Without an alias the friendly name repeats the system name, so a lookup by either one
      // matches.
      nic.friendlyName = alias.empty() ? name : alias;
      nic.description = name;
      nic.index = index;
      nic.macAddress = interface.macAddress;
      nic.addresses = nic.family == AF_INET ? v4 : v6;
      result.push_back(std::move(nic));
    }
  }
  return result;
}

bool getFirstIpForNicByName(const std::vector<NicDescriptor>& nics, const char* nicName, int family,
                            std::string& out) {
  // A null name matches nothing; nameMatches compares through std::string ==, which needs a
  // non-null text.
  if (nicName == nullptr) return false;
  for (const NicDescriptor& nic : nics) {
    // Descriptors come in interface order, so the first address of the first matching interface
    // wins.
    if (nic.family == family && nameMatches(nic, nicName) && !nic.address.empty()) {
      out = nic.address;
      return true;
    }
  }
  return false;
}

bool getFirstIpForNicByName(const char* nicName, int family, std::string& out) {
  return getFirstIpForNicByName(listNics(), nicName, family, out);
}

bool findNicByName(const std::vector<NicDescriptor>& nics, const char* name, int family,
                   NicDescriptor& out) {
  if (name == nullptr) return false;
  for (const NicDescriptor& nic : nics) {
    // Unlike getFirstIpForNicByName, a descriptor with an empty address still matches here.
    if (nic.family == family && nameMatches(nic, name)) {
      out = nic;
      return true;
    }
  }
  return false;
}

bool findNicByName(const char* name, int family, NicDescriptor& out) {
  return findNicByName(listNics(), name, family, out);
}

bool getFirstUsableNic(const std::vector<NicDescriptor>& nics, NicDescriptor& out, int family,
                       bool requireMulticast) {
  for (const NicDescriptor& nic : nics) {
    if (nic.family != family || !nic.available || nic.loopBack) continue;
    if (requireMulticast && !nic.supportsMulticast) continue;
    out = nic;
    return true;
  }
  return false;
}

bool getFirstUsableNic(NicDescriptor& out, int family, bool requireMulticast) {
  return getFirstUsableNic(listNics(), out, family, requireMulticast);
}

bool isAddressOnNicLink(const std::vector<NicDescriptor>& nics, const char* nicName, const sockaddr* source) {
  if (nicName == nullptr || source == nullptr) return false;
  const int family = source->sa_family;
  if (family != AF_INET && family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(source);
  // bytes points at the raw address in network order: 4 bytes for IPv4, 16 for IPv6.
  const auto* bytes = family == AF_INET
                          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(source)->sin_addr)
                          : reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
  // Any 127.x.x.x address counts as loop-back for IPv4, but only ::1 does for IPv6.
  const bool loopBackSource = family == AF_INET ? bytes[0] == 127 : IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  const int maxBits = family == AF_INET ? 32 : 128;
  for (const NicDescriptor& nic : nics) {
    if (nic.family != family || !nameMatches(nic, nicName)) continue;
    // A loop-back source matches any loop-back descriptor of that name, with no subnet check.
    if (nic.loopBack && loopBackSource) return true;
    // A link-local source matches by scope instead of by prefix; requiring a non-zero index means
    // a descriptor whose index is unknown never matches a source with scope 0.
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && v6->sin6_scope_id == nic.index &&
        nic.index != 0) {
      return true;
    }
    uint8_t own[16] = {};
    // A descriptor whose address text does not parse is skipped, not treated as a failure.
    if (inet_pton(family, nic.address.c_str(), own) != 1) continue;
    if (samePrefix(bytes, own, std::clamp(nic.prefixLength, 0, maxBits))) return true;
  }
  return false;
}

std::vector<NicDescriptor> listNicAddresses(const std::vector<std::string>& names) {
  std::vector<NicDescriptor> nics;
  ifaddrs* raw = nullptr;
  // An empty name list returns at once, without asking the system.
  if (names.empty() || getifaddrs(&raw) != 0) return nics;
  IfAddrsList list(raw);
  // Names are compared as system names only; aliases are never read here.
  const auto listed = [&names](const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The link-layer entries (listed first) carry each interface's index: no lookup by name.
  std::map<std::string, uint32_t> indexes;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // Entries of interfaces not listed are skipped before any work is done on them.
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || !listed(entry->ifa_name)) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      indexes[entry->ifa_name] = static_cast<uint32_t>(link->sll_ifindex);
      continue;
    }
    std::optional<NicDescriptor> nic = addressEntryOf(*entry);
    if (!nic) continue;
    // Only the system name is known here, so friendly name and description repeat it, as listNics
    // does when no alias is set.
    nic->friendlyName = nic->name;
    nic->description = nic->name;
    nics.push_back(std::move(*nic));
  }
  for (NicDescriptor& nic : nics) {
    auto index = indexes.find(nic.name);
    // A name without a link-layer entry falls back to if_nametoindex once; emplace stores the
    // answer, so later descriptors of that name reuse it.
    if (index == indexes.end()) index = indexes.emplace(nic.name, if_nametoindex(nic.name.c_str())).first;
    nic.index = index->second;
  }
  return nics;
}

bool isFamilyAvailable(int family, const char* nicName) {
  // Any other family is refused before a socket is opened.
  if (family != AF_INET && family != AF_INET6) return false;
  sockaddr_storage address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    length = sizeof(*v6);
  }
  // bytes points into address, so inet_pton below writes the chosen address straight into the
  // socket address, and the port stays 0.
  void* bytes = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);

  // A named interface uses the first descriptor of the family that has an address, taken from a
  // fresh listNics, by the same test as getFirstIpForNicByName.
  if (nicName != nullptr && nicName[0] != '\0') {
    const std::vector<NicDescriptor> nics = listNics();
    const NicDescriptor* found = nullptr;
    for (const NicDescriptor& nic : nics) {
      if (nic.family == family && nameMatches(nic, nicName) && !nic.address.empty()) {
        found = &nic;
        break;
      }
    }
    // An unknown name, no address of that family, or a text that does not parse all answer false
    // without binding.
    if (found == nullptr || inet_pton(family, found->address.c_str(), bytes) != 1) return false;
    // A link-local IPv6 address can only be bound with its interface as scope.
    if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&address)->sin6_scope_id = found->index;
  } else if (inet_pton(family, family == AF_INET ? "127.0.0.1" : "::1", bytes) != 1) {
    return false;
  }

  // SocketHandle closes the probe on return, whether bind succeeds or not.
  SocketHandle probe(openSocket(family, SOCK_DGRAM));
  if (!probe.isValid()) return false;
  // Port 0 lets the system pick any free port, so only whether the address itself can be bound
  // decides the answer.
  return bind(probe.handle, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace Utils
