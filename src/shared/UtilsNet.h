#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// Addresses, network interfaces and socket options below the level of links.
//
// Address families are the system's own constants: AF_INET (2) and AF_INET6 (10 on
// Linux). A socket is a plain descriptor; -1 is the only invalid one (0 is a valid
// descriptor). Every function may run on any thread and holds no state; failures are
// reported by the answer ("", -1, 0 or false) as documented per function. Only
// resolveAddress (tag "IP"), setSocketTtl (tag "TTL") and setSocketTransmitPriority
// (tag "QOS") log.
namespace Utils {

inline constexpr int kInvalidSocket = -1;

// ---- Address texts and classification (UtilsNetAddress.cpp) ---------------------

// "a.b.c.d:port" for AF_INET, "<ipv6 text>.port" for AF_INET6 (ports converted from
// network byte order). "" for a null address or any other family: the area behind
// an address of another family may be shorter than an IPv6 address.
std::string socketAddressToText(const sockaddr* address);

// The far end's address of a connected socket in the same two forms; "" when the
// system cannot tell it.
std::string getPeerAddressText(int s);

// The length of a socket address of `family`: sizeof(sockaddr_in) for AF_INET,
// sizeof(sockaddr_in6) for AF_INET6, 0 for any other family.
inline socklen_t socketAddressLength(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

// The family of the socket's local address (AF_INET or AF_INET6); 0 for any other
// family or on failure.
int getSocketFamily(int s);

// AF_INET for an IPv4 literal (dotted quad), AF_INET6 for an IPv6 literal, -1 for
// anything else (host names, null, IPv6 text with a "%scope" suffix included).
int addressFamilyOf(const char* text);

// What classifyAddress answers.
enum AddressClass : int {
  acNotAnAddress = 0,
  acIpv4Unicast = 1,
  acIpv4Multicast = 2,     // 224.0.0.0/4
  acIpv6NotMulticast = 3,
  acIpv6Multicast = 4,     // ff00::/8
};
int classifyAddress(const char* text);

// Host names longer than this are refused by resolveAddress: no DNS name is longer,
// and an IPv6 literal is far shorter.
inline constexpr size_t kMaxHostTextLength = 253;

// Fills *out with the socket address of host and port and answers its length
// (sizeof(sockaddr_in) or sizeof(sockaddr_in6)), or -1.
//
// A literal is used unchanged, whatever wantedFamily says. A name is resolved with an
// AsyncAddressResolver for AF_INET and AF_INET6 (only wantedFamily when it is not 0,
// "any"), polled every 10 ms for at most 2.5 seconds: the first address of the
// resolver's order is taken. The host text is never shortened: a null, empty or
// over-long text (kMaxHostTextLength), a text that lies inside *out, or a port outside
// 0..65535 is refused. Every failure logs "failed to resolve address '%s'" (tag "IP")
// and answers -1. Blocks the caller for up to 2.5 seconds on a name: never call it on
// "ztMainQ" or an i/o thread.
int resolveAddress(const char* host, int port, sockaddr_storage* out, int wantedFamily);

// The machine's host name (at most 255 characters); "" when the system cannot tell it.
std::string getHostName();

// ---- Network interfaces (UtilsNetInterfaces.cpp) --------------------------------

// One address of one network interface, as listed by listNics.
struct NicDescriptor {
  std::string name;          // the interface name ("eth0")
  std::string friendlyName;  // its alias (/sys/class/net/<if>/ifalias) when set, else its name
  std::string description;   // the interface name: Linux has no separate description
  uint32_t index = 0;        // if_nametoindex; the scope of its IPv6 link-local addresses
  int family = 0;            // AF_INET or AF_INET6
  std::string address;       // the address as text
  int prefixLength = 0;      // the bits of its netmask: the subnet on its link (full without a mask)
  bool available = false;    // up and running
  bool loopBack = false;
  bool supportsMulticast = false;
  std::string macAddress;    // "AA:BB:..." from the link-layer entry; "" when it has none
  // Every address of this interface and family, in list order (so the log lines that
  // print the joined list show what the interface carries).
  std::vector<std::string> addresses;

  // The addresses joined by ", ".
  std::string joinedAddresses() const;
};

// Every AF_INET and AF_INET6 address of the machine, one descriptor each, grouped per
// interface (interfaces in the system's order; within one, addresses in the system's
// order). Asks the system afresh on every call; empty when it cannot answer.
std::vector<NicDescriptor> listNics();

// Lookups over a list (the overloads without one use listNics()). A descriptor matches
// a name when its name, or else its friendly name, equals the name exactly.
//
// The first matching descriptor of the family with a non-empty address: out := its
// address, true; otherwise false and out unchanged.
bool getFirstIpForNicByName(const std::vector<NicDescriptor>& nics, const char* nicName, int family,
                            std::string& out);
bool getFirstIpForNicByName(const char* nicName, int family, std::string& out);

// The first matching descriptor of the family (whatever its address), copied to out.
bool findNicByName(const std::vector<NicDescriptor>& nics, const char* name, int family,
                   NicDescriptor& out);
bool findNicByName(const char* name, int family, NicDescriptor& out);

// The first descriptor of the family that is available, not loop-back and, when
// requireMulticast, supports multicast, copied to out.
bool getFirstUsableNic(const std::vector<NicDescriptor>& nics, NicDescriptor& out, int family,
                       bool requireMulticast);
bool getFirstUsableNic(NicDescriptor& out, int family, bool requireMulticast);

// Whether `source` (AF_INET or AF_INET6) is on a link of the named interface: inside the
// subnet (address and prefixLength) of one of its descriptors of that family, a loop-back
// address when the interface is the loop-back one, or an IPv6 link-local address whose
// scope is the interface. False for any other family or name.
bool isAddressOnNicLink(const std::vector<NicDescriptor>& nics, const char* nicName, const sockaddr* source);

// The AF_INET and AF_INET6 addresses that the interfaces whose system names (not their
// aliases) are listed have now, one descriptor each, with what an on-link check needs:
// name (friendlyName and description the same), index, family, address, prefix length
// and flags; no alias, link-layer address or address list. Asks the system
// (getifaddrs) afresh and reads no file: one read costs tens of microseconds, so a
// caller on a datagram's path keeps the answer for a while (NicAddressCache).
std::vector<NicDescriptor> listNicAddresses(const std::vector<std::string>& names);

// Whether a datagram socket of the family can be bound (port 0) to the first address
// of the named interface, or to the loop-back address of the family when nicName is
// null or empty. False at once when the named interface has no address of the family.
bool isFamilyAvailable(int family, const char* nicName);

// ---- Sockets (UtilsNetSocket.cpp) -----------------------------------------------

// Owns one socket descriptor and caches its local port. Not thread-safe: one owner.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int s) : handle(s) {}
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SocketHandle(SocketHandle&& other) noexcept;
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  ~SocketHandle() { close(); }

  // Closes the socket when it is valid (any descriptor but -1); then handle := -1 and
  // the cached port := 0.
  void close();

  // Closes the held socket and takes s.
  void reset(int s);

  bool isValid() const { return handle != kInvalidSocket; }

  // The local port in network byte order: the cached one when not 0; otherwise read
  // from the socket (either family) and cached when the system answers with a port;
  // 0 when it does not (an unbound socket is asked again on the next call).
  uint16_t localPort();

  int handle = kInvalidSocket;

 private:
  uint16_t cachedLocalPort_ = 0;  // network byte order
};

// A new close-on-exec socket. An AF_INET6 socket gets IPV6_V6ONLY set explicitly: on
// (IPv6 only) unless dualStack. -1 on failure (errno tells why).
int openSocket(int family, int type, int protocol = 0, bool dualStack = false);

// SO_REUSEADDR to 1 or 0; true when that succeeded.
bool setReuseAddress(int s, bool on);

// IP_TTL (AF_INET) or IPV6_UNICAST_HOPS (AF_INET6). ttl below 1: nothing set, 0.
// Otherwise 0 on success, the setsockopt result on failure (logged as a warning, tag
// "TTL", except for IPv6 stream sockets), -1 for a socket of another family.
int setSocketTtl(int s, int ttl);

// The traffic-class byte of a transmit priority: 0 -> 0; 1 -> 0x98 (DSCP 38);
// any other -> 0xB8 (DSCP 46).
int transmitPriorityTos(int priority);

// Marks the socket's outgoing packets with transmitPriorityTos(priority): IP_TOS on an
// AF_INET socket; IPV6_TCLASS and IPV6_RECVTCLASS on any other. Outcomes are logged
// at debug level (tag "QOS"); the answer is always 0.
int setSocketTransmitPriority(int s, int priority);

// Asks the system to report each datagram's destination address (IP_PKTINFO or
// IPV6_RECVPKTINFO by the socket's family); true when that succeeded.
bool enablePacketInfo(int s);

// Asks the system to report each datagram's IP TTL or IPv6 hop limit as it arrived
// (IP_RECVTTL or IPV6_RECVHOPLIMIT by the socket's family); true when that succeeded.
bool enableHopLimitInfo(int s);

// Receives one datagram (recvmsg) into buffer. from (when not null) := the source
// address (AF_INET or AF_INET6; unchanged for another family). to (when not null) :=
// the destination address from the first packet-information control message (port
// 0), unchanged without one. hopLimit (when not null) := the TTL or hop limit the
// datagram arrived with (enableHopLimitInfo), -1 without one. Answers the bytes received
// or -1 (errno tells why).
int receiveWithPacketInfo(int s, void* buffer, int length, int flags, sockaddr_storage* from,
                          sockaddr_storage* to, int* hopLimit = nullptr);

// Sends one datagram to `to` (AF_INET or AF_INET6) straight over the interface with
// index `interfaceIndex` (IP_PKTINFO or IPV6_PKTINFO; none when 0) and never through a
// gateway (MSG_DONTROUTE): a destination without a route of its own is taken to be on
// that link. `flags` are added to MSG_DONTROUTE. Answers what sendmsg answers (errno set
// on -1); -1 with EAFNOSUPPORT for another family.
ssize_t sendOnLink(int s, const void* data, size_t length, int flags, const sockaddr* to, uint32_t interfaceIndex);

// The calling thread's last socket error (errno).
int lastSocketError();

}  // namespace Utils
